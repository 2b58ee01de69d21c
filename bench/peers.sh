#!/usr/bin/env bash
# The peer benchmark: every job quillon-cli does, side by side with the peer tools, on the same
# three volumes, and a table of the times relative to the best peer (lower is better).
#   list the whole tree   quillon-cli ls --recursive --json   fls -r
#   save every file       quillon-cli save                    tsk_recover -a, 7zz x
#   copy the disk         quillon-cli image                   qemu-img convert -O raw
# The volumes are 3 GiB, made by the file systems' own tools and wrapped in sparse VMDKs (the
# peers read the raw form): NTFS (mkntfs, filled through ntfs-3g) and ext4 (mke2fs -d), each
# with 100,000 small files in 1,000 folders plus four 64 MiB files, and FAT32 (mkfs.fat, filled
# with mtools) with 20,000 files. They are made once and kept in the cache folder.
# Outputs go to tmpfs (/dev/shm), so that the host disk's writeback does not decide, and once
# to disk. The script checks that the outputs agree: the same file count, every peer file
# byte-identical in ours, and our disk copy byte-identical to qemu-img's.
# Usage: bench/peers.sh [path/to/quillon-cli] [cache folder]
#   QUICK=1 makes the volumes ten times smaller (a quick look, not the table of record);
#   MAKE_ONLY=1 only makes the volumes; MEMORY_ONLY=1 only measures how the peak memory of a
#   listing grows with the entry count.
# After the table, the peak memory of listing NTFS and ext4 volumes of a quarter, a half and
# all of the entries shows how it grows (the smaller volumes are made once and cached too).
# Needs root (FUSE), and: ntfs-3g, e2fsprogs, dosfstools, mtools, qemu-utils, sleuthkit, 7zip,
# hyperfine, python3, time (scripts/install-deps.sh dev, plus 7zip).
set -euo pipefail
cli=$(realpath "${1:-build/default/quillon-cli}")
cache=${2:-/var/tmp/quillon-peers}
scale=1
[ "${QUICK:-0}" = 1 ] && scale=10
files=$((100000 / scale))
fatFiles=$((20000 / scale))
big=$((64 / scale))
mkdir -p "$cache"
cache=$(realpath "$cache")
tmp=$(mktemp -d /dev/shm/quillon-peers.XXXXXX)
disk=$(mktemp -d /var/tmp/quillon-peers-out.XXXXXX)
cleanup() {
  mountpoint -q "$cache/mnt" && umount "$cache/mnt"
  rm -rf "$tmp" "$disk"
}
trap cleanup EXIT

# A tree of count small files in 1,000 folders (or fewer), plus bigCount files of bigMiB MiB.
fill() { # folder count bigCount bigMiB
  python3 - "$@" <<'PY'
import os, random, sys
root, count, bigs, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
random.seed(7)
folders = max(1, min(1000, count // 20))
for i in range(count):
    folder = os.path.join(root, "dir%04d" % (i % folders))
    os.makedirs(folder, exist_ok=True)
    size = random.choice([12, 300, 900, 3000, 9000, 16000])
    with open(os.path.join(folder, "file%06d.txt" % i), "wb") as out:
        out.write(random.randbytes(size))
for i in range(bigs):
    with open(os.path.join(root, "big%d.bin" % i), "wb") as out:
        for _ in range(big):
            out.write(random.randbytes(1 << 20))
PY
}

make_volumes() {
  cd "$cache"
  if [ ! -f ntfs.raw ]; then
    echo "making the NTFS volume (slow: $files files through ntfs-3g)" >&2
    truncate -s 3G ntfs.tmp
    mkntfs -F -Q -q ntfs.tmp >/dev/null 2>&1
    mkdir -p mnt
    ntfs-3g ntfs.tmp mnt
    fill mnt "$files" 4 "$big"
    umount mnt
    mv ntfs.tmp ntfs.raw
  fi
  if [ ! -f ext4.raw ]; then
    echo "making the ext4 volume" >&2
    rm -rf tree && mkdir tree && fill tree "$files" 4 "$big"
    truncate -s 3G ext4.tmp
    mke2fs -q -F -t ext4 -N $((files + files / 5 + 1024)) -d tree ext4.tmp
    rm -rf tree
    mv ext4.tmp ext4.raw
  fi
  if [ ! -f fat32.raw ]; then
    echo "making the FAT32 volume" >&2
    truncate -s 3G fat32.tmp
    mkfs.fat -F 32 fat32.tmp >/dev/null
    rm -rf tree && mkdir tree && fill tree "$fatFiles" 0 0
    mcopy -s -m -i fat32.tmp tree/* ::
    rm -rf tree
    mv fat32.tmp fat32.raw
  fi
  for fs in ntfs ext4 fat32; do
    [ -f "$fs.vmdk" ] || qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$fs.raw" "$fs.vmdk"
  done
  cd - >/dev/null
}

# The mean time (s) of each command of a hyperfine run, in order.
means() { python3 -c 'import json,sys; print(" ".join("%.3f" % r["mean"] for r in json.load(open(sys.argv[1]))["results"]))' "$1"; }
# Peak memory (MiB) of one run of a command.
peak() {
  /usr/bin/time -f %M -o "$tmp/peak" bash -c "$1" >/dev/null 2>&1 || true
  awk '{printf "%.0f", $1/1024}' "$tmp/peak"
}

rows=()
row() { # job ours best-peer peer-name ours-MiB peer-MiB
  rows+=("$(printf '%-28s %8s %8s %-13s %6s %9s %9s' "$1" "$2" "$3" "$4" \
    "$(python3 -c "print('%.2f' % ($2/$3))")" "$5" "$6")")
}

# Raw NTFS and ext4 volumes of count files in the cache (for the memory scaling).
make_scaled() { # count
  local n=$1
  cd "$cache"
  if [ ! -f "ntfs-$n.raw" ]; then
    echo "making an NTFS volume of $n files" >&2
    truncate -s 3G ntfs.tmp
    mkntfs -F -Q -q ntfs.tmp >/dev/null 2>&1
    mkdir -p mnt
    ntfs-3g ntfs.tmp mnt
    fill mnt "$n" 0 0
    umount mnt
    mv ntfs.tmp "ntfs-$n.raw"
  fi
  if [ ! -f "ext4-$n.raw" ]; then
    echo "making an ext4 volume of $n files" >&2
    rm -rf tree && mkdir tree && fill tree "$n" 0 0
    truncate -s 3G ext4.tmp
    mke2fs -q -F -t ext4 -N $((n + n / 5 + 1024)) -d tree ext4.tmp
    rm -rf tree
    mv ext4.tmp "ext4-$n.raw"
  fi
  cd - >/dev/null
}

# Peak memory of listing a quarter, a half and all of the entries, ours and fls's.
memory_scaling() {
  local quarter=$((files / 4)) half=$((files / 2)) lines=()
  make_scaled "$quarter"
  make_scaled "$half"
  cd "$cache"
  for fs in ntfs ext4; do
    local type=NTFS
    [ "$fs" = ext4 ] && type=EXTX
    for n in "$quarter" "$half" "$files"; do
      local raw="$fs-$n.raw"
      [ "$n" = "$files" ] && raw="$fs.raw"
      local end=$(($(stat -c %s "$raw") / 512 - 1))
      local count
      count=$("$cli" ls "$raw" --start 0 --end "$end" --fs "$type" --recursive --json | wc -l)
      lines+=("$(printf '%-6s %8s %10s %10s %10s' "$fs" "$n" "$count" \
        "$(peak "$cli ls $raw --start 0 --end $end --fs $type --recursive --json")" \
        "$(peak "fls -r $raw")")")
    done
  done
  printf '\n%-6s %8s %10s %10s %10s\n' fs files entries "ours MiB" "fls MiB"
  printf '%s\n' "${lines[@]}"
  cd - >/dev/null
}

make_volumes
[ "${MAKE_ONLY:-0}" = 1 ] && exit 0
if [ "${MEMORY_ONLY:-0}" = 1 ]; then
  memory_scaling
  exit 0
fi
cd "$cache"
for fs in ntfs ext4 fat32; do
  # The peers read the raw volume; quillon reads it through the VMDK, as a user's disk.
  case $fs in
    ntfs) vol=(--start 0 --end $(($(stat -c %s ntfs.raw) / 512 - 1)) --fs NTFS) ;;
    ext4) vol=(--start 0 --end $(($(stat -c %s ext4.raw) / 512 - 1)) --fs EXTX) ;;
    fat32) vol=(--start 0 --end $(($(stat -c %s fat32.raw) / 512 - 1)) --fs FAT32) ;;
  esac
  echo "== $fs: list ==" >&2
  hyperfine -N --warmup 1 --runs 5 --export-json "$tmp/ls.json" \
    -n quillon "$cli ls $fs.vmdk ${vol[*]} --recursive --json" \
    -n "fls -r" "fls -r $fs.raw" >&2
  read -r q f < <(means "$tmp/ls.json")
  row "list $fs" "$q" "$f" "fls" "$(peak "$cli ls $fs.vmdk ${vol[*]} --recursive --json")" \
    "$(peak "fls -r $fs.raw")"

  echo "== $fs: save everything (tmpfs) ==" >&2
  hyperfine --warmup 1 --runs 3 --export-json "$tmp/save.json" \
    --prepare "rm -rf $tmp/q $tmp/t $tmp/z" \
    -n quillon "$cli save $fs.vmdk ${vol[*]} --out $tmp/q >/dev/null" \
    -n "tsk_recover -a" "tsk_recover -a $fs.raw $tmp/t >/dev/null" \
    -n "7zz x" "7zz x -y -o$tmp/z $fs.raw >/dev/null" >&2
  read -r q t z < <(means "$tmp/save.json")
  best=$t name=tsk_recover
  if python3 -c "import sys; sys.exit(0 if $z < $t else 1)"; then best=$z name=7zz; fi
  row "save $fs (tmpfs)" "$q" "$best" "$name" \
    "$(peak "rm -rf $tmp/q; $cli save $fs.vmdk ${vol[*]} --out $tmp/q")" \
    "$(peak "rm -rf $tmp/t; tsk_recover -a $fs.raw $tmp/t")"
  # Agreement: the same files, every peer file byte-identical in ours.
  rm -rf "$tmp/q" "$tmp/t"
  "$cli" save "$fs.vmdk" "${vol[@]}" --out "$tmp/q" >/dev/null
  tsk_recover -a "$fs.raw" "$tmp/t" >/dev/null
  ours=$(find "$tmp/q" -type f | wc -l)
  theirs=$(find "$tmp/t" -type f | wc -l)
  differ=$( (cd "$tmp/t" && find . -type f -print0) | while IFS= read -r -d '' f; do
    cmp -s "$tmp/t/$f" "$tmp/q/$f" || echo "$f"
  done | wc -l)
  echo "agreement $fs: quillon $ours files, tsk_recover $theirs, differing or missing: $differ" >&2
  rm -rf "$tmp/q" "$tmp/t" "$tmp/z"

  echo "== $fs: save everything (disk) ==" >&2
  hyperfine --runs 2 --export-json "$tmp/saved.json" \
    --prepare "rm -rf $disk/q $disk/t; sync" \
    -n quillon "$cli save $fs.vmdk ${vol[*]} --out $disk/q >/dev/null; sync" \
    -n "tsk_recover -a" "tsk_recover -a $fs.raw $disk/t >/dev/null; sync" >&2
  read -r q t < <(means "$tmp/saved.json")
  row "save $fs (disk)" "$q" "$t" "tsk_recover" "-" "-"
  rm -rf "$disk/q" "$disk/t"

  echo "== $fs: copy the disk ==" >&2
  hyperfine --warmup 1 --runs 5 --export-json "$tmp/image.json" \
    --prepare "rm -rf $tmp/img $tmp/qemu.raw; mkdir -p $tmp/img" \
    -n quillon "$cli image $fs.vmdk --out $tmp/img >/dev/null" \
    -n "qemu-img convert" "qemu-img convert -O raw $fs.vmdk $tmp/qemu.raw" >&2
  read -r q r < <(means "$tmp/image.json")
  row "image $fs" "$q" "$r" "qemu-img" \
    "$(peak "rm -rf $tmp/img; mkdir -p $tmp/img; $cli image $fs.vmdk --out $tmp/img")" \
    "$(peak "rm -f $tmp/qemu.raw; qemu-img convert -O raw $fs.vmdk $tmp/qemu.raw")"
  rm -rf "$tmp/img" "$tmp/qemu.raw" && mkdir -p "$tmp/img"
  "$cli" image "$fs.vmdk" --out "$tmp/img" >/dev/null
  qemu-img convert -O raw "$fs.vmdk" "$tmp/qemu.raw"
  if cmp -s "$tmp/img/$fs.vmdk.img" "$tmp/qemu.raw"; then
    echo "agreement $fs: the disk copy equals qemu-img's" >&2
  else
    echo "agreement $fs: THE DISK COPY DIFFERS from qemu-img's" >&2
  fi
  rm -rf "$tmp/img" "$tmp/qemu.raw"
done

printf '\n%-28s %8s %8s %-13s %6s %9s %9s\n' job quillon peer "(peer)" ratio "ours MiB" "peer MiB"
printf '%s\n' "${rows[@]}"
memory_scaling
