#!/usr/bin/env bash
# Damaged volumes, recovered by quillon-cli and by tsk_recover: how many of the files put on
# each volume come back byte-identical at their path. The volumes (256 MiB, 3,000 files in 60
# folders of files from 12 bytes to 200 KiB) are made by the file systems' own tools and kept
# in the cache folder: NTFS (mkntfs, filled through ntfs-3g), FAT16 and FAT32 (mkfs.fat, filled
# with mtools), ext4 (mke2fs -d). Each is damaged three ways:
#   sector 0      the first sector zeroed
#   8 KiB         the first 8 KiB zeroed
#   random        1 MiB of random bytes (fixed seed) every 16 MiB, from 8 MiB on
# quillon-cli saves in the standard mode, then in the advanced mode (NTFS and FAT; ext has one
# mode), with no geometry given; a file counts when either save has it. tsk_recover -a saves the
# allocated files of the damaged volume.
# Usage: bench/damage_vs_tsk.sh [path/to/quillon-cli] [cache folder]
# Needs root (FUSE), and: ntfs-3g, e2fsprogs, dosfstools, mtools, sleuthkit, python3.
set -euo pipefail
cli=$(realpath "${1:-build/default/quillon-cli}")
cache=${2:-/var/tmp/quillon-damage}
mkdir -p "$cache"
cache=$(realpath "$cache")
tmp=$(mktemp -d /var/tmp/quillon-damage-out.XXXXXX)
cleanup() {
  mountpoint -q "$cache/mnt" && umount "$cache/mnt"
  rm -rf "$tmp"
}
trap cleanup EXIT

make_tree() {
  [ -d "$cache/tree" ] && return
  python3 - "$cache/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(21)
for i in range(3000):
    folder = os.path.join(root, "dir%02d" % (i % 60))
    os.makedirs(folder, exist_ok=True)
    size = rng.choice([12, 700, 3000, 9000, 40000, 200000])
    with open(os.path.join(folder, "file%05d.bin" % i), "wb") as out:
        out.write(rng.randbytes(size))
PY
}

make_volumes() {
  make_tree
  cd "$cache"
  if [ ! -f ntfs.raw ]; then
    truncate -s 256M ntfs.tmp
    mkntfs -F -Q -q ntfs.tmp >/dev/null 2>&1
    mkdir -p mnt
    ntfs-3g ntfs.tmp mnt
    cp -r tree/. mnt/
    umount mnt
    mv ntfs.tmp ntfs.raw
  fi
  for kind in 16 32; do
    if [ ! -f fat$kind.raw ]; then
      truncate -s 256M fat$kind.tmp
      mkfs.fat -F $kind fat$kind.tmp >/dev/null
      MTOOLS_SKIP_CHECK=1 mcopy -s -m -i fat$kind.tmp tree/* ::
      mv fat$kind.tmp fat$kind.raw
    fi
  done
  if [ ! -f ext4.raw ]; then
    truncate -s 256M ext4.tmp
    mke2fs -q -F -t ext4 -d tree ext4.tmp
    mv ext4.tmp ext4.raw
  fi
  cd - >/dev/null
}

damage() { # volume kind out
  cp --sparse=always "$1" "$3"
  case $2 in
    sector0) dd if=/dev/zero of="$3" bs=512 count=1 conv=notrunc status=none ;;
    8KiB) dd if=/dev/zero of="$3" bs=8192 count=1 conv=notrunc status=none ;;
    random)
      python3 - "$3" <<'PY'
import os, random, sys
rng = random.Random(20261213)
size = os.path.getsize(sys.argv[1])
with open(sys.argv[1], "r+b") as f:
    for at in range(8 << 20, size - (1 << 20) + 1, 16 << 20):
        f.seek(at)
        f.write(rng.randbytes(1 << 20))
PY
      ;;
  esac
}

# Files of the tree found byte-identical at their path below any of the given folders.
identical() {
  python3 - "$cache/tree" "$@" <<'PY'
import filecmp, os, sys
tree, outs = sys.argv[1], sys.argv[2:]
n = 0
for dirpath, _, names in os.walk(tree):
    for name in names:
        rel = os.path.relpath(os.path.join(dirpath, name), tree)
        src = os.path.join(tree, rel)
        if any(os.path.isfile(os.path.join(o, rel)) and
               filecmp.cmp(src, os.path.join(o, rel), shallow=False) for o in outs):
            n += 1
print(n)
PY
}

make_volumes
total=$(find "$cache/tree" -type f | wc -l)
rows=()
for fs in ntfs fat16 fat32 ext4; do
  vol="$cache/$fs.raw"
  end=$(($(stat -c %s "$vol") / 512 - 1))
  case $fs in
    ntfs) type=NTFS modes="standard advanced" ;;
    fat16) type=FAT16 modes="standard advanced" ;;
    fat32) type=FAT32 modes="standard advanced" ;;
    ext4) type=EXTX modes="standard" ;;
  esac
  for kind in none sector0 8KiB random; do
    echo "== $fs: $kind" >&2
    damaged="$tmp/damaged.raw"
    if [ $kind = none ]; then cp --sparse=always "$vol" "$damaged"; else damage "$vol" $kind "$damaged"; fi
    outs=()
    for mode in $modes; do
      rm -rf "$tmp/q-$mode"
      "$cli" save "$damaged" --start 0 --end $end --fs $type --mode $mode --out "$tmp/q-$mode" \
        >/dev/null 2>"$tmp/err" || true
      outs+=("$tmp/q-$mode")
      tail -n 1 "$tmp/err" | cut -c1-150 >&2
    done
    ours=$(identical "${outs[@]}")
    rm -rf "$tmp/t"
    tsk_recover -a "$damaged" "$tmp/t" >/dev/null 2>&1 || true
    theirs=$(identical "$tmp/t")
    rows+=("$(printf '%-6s %-8s %8s %12s %7s' $fs $kind "$ours" "$theirs" "$total")")
    rm -rf "$tmp"/q-* "$tmp/t" "$damaged"
  done
done

printf '\n%-6s %-8s %8s %12s %7s\n' fs damage quillon tsk_recover files
printf '%s\n' "${rows[@]}"
