#!/usr/bin/env bash
# Benchmark: files removed with rm from a 100,000-file ext4 volume made with mke2fs -d (as
# bench/peers.sh makes it), brought back through the journal, and what reading the journal costs
# a listing of the intact volume.
#   a) The volume as the ext benchmark makes it (mke2fs -d from a tree of 100 folders): the
#      files never went through the journal.
#   b) The same kind of tree written through the kernel on a loop mount, so the journal saw the
#      files made; its journal (64 MiB) wraps while they are written.
# For each: the intact volume listed (ls --recursive --json) by OLD_CLI (a build without the
# journal reader) and by CLI; then the volume mounted, REMOVED files removed with rm (every
# tenth file of each folder), unmounted; the listing timed again (now the journal is read), how
# many are listed as deleted, and how many are saved byte-identical (save --path /) against
# their SHA-256 taken before the removal, under their names or, nameless, under ORPHAN_ENTRY.
# Usage: bench/ext_journal.sh [CLI] [OLD_CLI] [COUNT] [REMOVED]
# Needs: root (mount -o loop), e2fsprogs, hyperfine, python3.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "${1:-build/default/quillon-cli}")
old=$(realpath "${2:-$cli}")
count=${3:-100000}
removed=${4:-10000}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/quillon-journal-bench.XXXXXX)}
mnt="$work/mnt"
mkdir -p "$work" "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# tree DIR COUNT: 100 folders of COUNT/100 small files.
tree() { python3 "$bench/small_files_tree.py" "$1" "$2"; }

# removeFiles IMAGE: on the mounted volume, notes the SHA-256 of the files to remove (every
# tenth of each folder, REMOVED in all) and removes them with rm.
removeFiles() {
  python3 - "$mnt" "$removed" >"$1.removed" <<'PY'
import hashlib, os, sys
root, wanted = sys.argv[1], int(sys.argv[2])
folders = sorted(d for d in os.listdir(root) if d.startswith("dir"))
names = [os.path.join(d, f) for d in folders for f in sorted(os.listdir(os.path.join(root, d)))]
step = max(1, len(names) // wanted)
for path in names[::step][:wanted]:
    print(hashlib.sha256(open(os.path.join(root, path), "rb").read()).hexdigest(), path)
PY
  (cd "$mnt" && cut -d' ' -f2- "$work/$1.removed" | xargs rm)
  sync
}

volumeOf() {
  local sectors=$(($(stat -c %s "$1") / 512))
  echo "$1 --start 0 --end $((sectors - 1)) --fs EXTX"
}

# timeIntact NAME IMAGE: the listing of the intact volume, without and with the journal reader.
timeIntact() {
  echo "== $1: list the intact volume =="
  hyperfine --warmup 1 --runs 5 \
    -n "without the journal reader" "$old ls $(volumeOf "$2") --recursive --json >/dev/null" \
    -n "with the journal reader" "$cli ls $(volumeOf "$2") --recursive --json >/dev/null"
}

# countBack NAME IMAGE: what comes back of the files removeFiles removed.
countBack() {
  local volume
  read -ra volume <<<"$(volumeOf "$2")"
  echo "== $1: $(wc -l <"$2.removed") files removed with rm =="
  hyperfine --warmup 1 --runs 5 \
    -n "list, without the journal reader" "$old ls ${volume[*]} --recursive --json >/dev/null" \
    -n "list, with the journal reader" "$cli ls ${volume[*]} --recursive --json >/dev/null"
  "$cli" ls "${volume[@]}" --recursive --json >"$2.ls"
  echo "listed as deleted files: $(grep -c '"type":"file","deleted":true' "$2.ls" || true)"
  rm -rf out
  local started
  started=$(date +%s%N)
  "$cli" save "${volume[@]}" --path / --out out >/dev/null 2>"$2.save.err" || true
  echo "save --path /: $((($(date +%s%N) - started) / 1000000)) ms"
  python3 - "$2.removed" out <<'PY'
import hashlib, os, sys
removed = dict(line.rstrip("\n").split(" ", 1)[::-1] for line in open(sys.argv[1]))
whole = partial = missing = 0
for path, digest in removed.items():
    saved = os.path.join(sys.argv[2], path)
    if not os.path.exists(saved):
        missing += 1
    elif hashlib.sha256(open(saved, "rb").read()).hexdigest() == digest:
        whole += 1
    else:
        partial += 1
# Files the journal kept without their names are saved under ORPHAN_ENTRY as inode_N.
digests = set(removed.values())
orphans = os.path.join(sys.argv[2], "ORPHAN_ENTRY")
nameless = sum(1 for f in (os.listdir(orphans) if os.path.isdir(orphans) else [])
               if hashlib.sha256(open(os.path.join(orphans, f), "rb").read()).hexdigest() in digests)
print(f"removed files back whole under their names: {whole}, under their names but not whole: "
      f"{partial}, whole under ORPHAN_ENTRY without a name: {nameless}, "
      f"not under their names: {missing}")
PY
  rm -rf out
}

# a) made by mke2fs -d, as the ext benchmark does; then mounted and the files removed.
tree tree "$count"
truncate -s 2G made.raw
mke2fs -q -F -t ext4 -N $((count + count / 5 + 1024)) -d tree made.raw
rm -rf tree
timeIntact "a (mke2fs -d)" made.raw
mount -o loop,noinit_itable made.raw "$mnt"
removeFiles made.raw
umount "$mnt"
countBack "a (mke2fs -d)" made.raw
rm -f made.raw

# b) written through the kernel: once to list it intact, once more to remove files in the same
# mount (a new mount would start the journal over at its first block).
for image in intact.raw written.raw; do
  truncate -s 2G "$image"
  mke2fs -q -F -t ext4 -N $((count + count / 5 + 1024)) "$image"
  mount -o loop,noinit_itable "$image" "$mnt"
  tree "$mnt" "$count"
  sync
  [ "$image" = intact.raw ] || removeFiles "$image"
  umount "$mnt"
done
timeIntact "b (written by the kernel)" intact.raw
rm -f intact.raw
countBack "b (written by the kernel)" written.raw
