#!/usr/bin/env bash
# Benchmark: two builds of quillon-cli side by side on the same volumes, to show that a change
# made no job slower: listing the whole tree (ls --recursive --json) and saving everything
# (save --path /, into tmpfs) on an ext4 and an NTFS volume (made by mke2fs -d, and filled
# through ntfs-3g) with COUNT small files in 100 folders, and a FAT32 volume filled with mtools
# with FAT_COUNT files (mtools slows down badly with large folders).
# Usage: bench/compare_builds.sh OLD_CLI NEW_CLI [COUNT] [FAT_COUNT]
# Needs: e2fsprogs, dosfstools, mtools, ntfs-3g, hyperfine, python3 (scripts/install-deps.sh dev).
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
old=$(realpath "$1")
new=$(realpath "$2")
count=${3:-100000}
fatCount=${4:-20000}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/quillon-compare.XXXXXX)}
out=$(mktemp -d /dev/shm/quillon-compare-out.XXXXXX)
mkdir -p "$work"
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  rm -rf "$work" "$out"
}
trap cleanup EXIT
cd "$work"

# tree DIR COUNT: 100 folders of COUNT/100 small files.
tree() { python3 "$bench/small_files_tree.py" "$1" "$2"; }

tree src "$count"
truncate -s 3G ext4.raw
mke2fs -q -F -t ext4 -N $((count + count / 5 + 1024)) -d src ext4.raw
rm -rf src
tree src "$fatCount"
truncate -s 3G fat32.raw
mkfs.fat -F 32 -s 8 fat32.raw >/dev/null
mcopy -i fat32.raw -s src/* ::/
rm -rf src
truncate -s 3G ntfs.raw
mkntfs -F -Q -q ntfs.raw >/dev/null 2>&1
mkdir -p mnt
ntfs-3g ntfs.raw mnt
tree mnt "$count"
umount mnt

for fs in ext4:EXTX fat32:FAT32 ntfs:NTFS; do
  image=${fs%%:*}.raw
  sectors=$(($(stat -c %s "$image") / 512))
  volume="$image --start 0 --end $((sectors - 1)) --fs ${fs#*:}"
  echo "== ${fs%%:*}: list the whole tree =="
  hyperfine --warmup 1 --runs 5 -N \
    -n old "$old ls $volume --recursive --json" \
    -n new "$new ls $volume --recursive --json" 2>&1 | grep -E "Time|±|faster|old|new" || true
  echo "== ${fs%%:*}: save everything =="
  hyperfine --warmup 1 --runs 3 \
    --prepare "rm -rf $out/q" \
    -n old "$old save $volume --path / --out $out/q >/dev/null" \
    -n new "$new save $volume --path / --out $out/q >/dev/null" 2>&1 |
    grep -E "Time|±|faster|old|new" || true
  rm -rf "$out/q"
done
