#!/usr/bin/env bash
# Runs quillon-cli over every committed fixture and the sample image and writes what a user
# sees into OUT, one file per case: the command's stdout, then its stderr and exit code. Saved
# trees are written as one line per file (path, size, modification time, SHA-256), and disk
# images as their SHA-256. The golden test compares a fresh run with tests/golden/expected.
#   run.sh CLI OUT            (record: tests/golden/run.sh build/default/quillon-cli
#                                      tests/golden/expected)
set -euo pipefail
cli=$(realpath "$1")
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
export TZ=UTC LC_ALL=C

for archive in "$root"/tests/fixtures/*.tar.xz; do
  name=$(basename "$archive" .tar.xz)
  mkdir -p "$work/$name"
  tar -xJf "$archive" -C "$work/$name"
done
mkdir -p "$work/samples"
cp "$root/samples/sample.vmdk" "$work/samples/"

# case NAME ARGS...: runs the CLI from the fixture folder so that paths stay relative.
case_() {
  local name=$1
  shift
  {
    (cd "$work" && "$cli" "$@" 2>"$work/.err") && rc=0 || rc=$?
    echo "--- stderr"
    cat "$work/.err"
    echo "--- exit $rc"
  } >"$out/$name.txt"
}

# save_ NAME ARGS...: saves into a fresh folder and lists what was written.
save_() {
  local name=$1
  shift
  local dest="$work/.saved"
  rm -rf "$dest"
  mkdir "$dest"
  local started
  started=$(date +%s)
  {
    (cd "$work" && "$cli" save "$@" --out "$dest" 2>"$work/.err" | sed "s|$dest|OUT|g") &&
      rc=0 || rc=$?
    echo "--- stderr"
    sed "s|$dest|OUT|g" "$work/.err"
    echo "--- exit $rc"
    echo "--- files"
    # A file the volume gives no time keeps the time it was written: shown as "now".
    (cd "$dest" && find . -type f -printf '%P\t%s\t%TY-%Tm-%Td %TH:%TM:%.2TS\t%Ts\n' | sort |
      while IFS=$'\t' read -r path size mtime epoch; do
        [ "$epoch" -lt "$started" ] || mtime=now
        printf '%s\t%s\t%s\t%s\n' "$path" "$size" "$mtime" "$(sha256sum "$path" | cut -c1-64)"
      done)
  } >"$out/$name.txt"
}

# image_ NAME ARGS...: copies the disk to a raw image and records its digest.
image_() {
  local name=$1
  shift
  local dest="$work/.image"
  rm -rf "$dest"
  mkdir "$dest"
  {
    (cd "$work" && "$cli" image "$@" --out "$dest" >/dev/null 2>&1) && rc=0 || rc=$?
    echo "--- exit $rc"
    (cd "$dest" && for f in *; do echo "$f $(sha256sum "$f" | cut -c1-64)"; done)
  } >"$out/$name.txt"
}

# Every way of opening a container, and what discovery finds on the one disk they all hold.
containers=(
  "sparse:containers/sparse.vmdk"
  "stream:containers/stream.vmdk"
  "flat:containers/flat.vmdk"
  "split-sparse:containers/split-sparse.vmdk"
  "split-flat:containers/split-flat.vmdk"
  "pieces:containers/pieces.vmdk --type vmdk --descriptor"
  "split-numbered:containers/split-sparse-s001.vmdk --type vmdk --split"
  "split-flat-numbered:containers/split-flat-f001.vmdk --split --extent-type FLAT"
  "dynamic-vhd:containers/dynamic.vhd --type vhd"
  "fixed-vhd:containers/fixed.vhd"
  "dynamic-vdi:containers/dynamic.vdi"
  "fixed-vdi:containers/fixed.vdi --type vdi"
  "raw:containers/disk.raw --type vmdk --extent-type FLAT"
)
for c in "${containers[@]}"; do
  n=${c%%:*}
  read -ra a <<<"${c#*:}"
  case_ "containers-$n-info" info "${a[@]}"
  case_ "containers-$n-volumes" volumes "${a[@]}"
  case_ "containers-$n-volumes-scan" volumes "${a[@]}" --scan --json
  image_ "containers-$n-image" "${a[@]}"
done
case_ containers-volumes-gpt volumes containers/sparse.vmdk --gpt
case_ containers-volumes-scan-no-skip volumes containers/sparse.vmdk --scan --no-skip
for v in 0 1; do # volume 2 is a Linux partition of text sectors, no file system
  case_ "containers-sparse-ls-$v" ls containers/sparse.vmdk --volume "$v" --recursive --json
  save_ "containers-sparse-save-$v" containers/sparse.vmdk --volume "$v"
done

# The sample image: both volumes in every mode they have.
s=samples/sample.vmdk
case_ sample-info info $s
case_ sample-volumes volumes $s
case_ sample-volumes-json volumes $s --json
case_ sample-volumes-scan volumes $s --scan
for v in 0 1; do
  case_ "sample-$v-ls" ls $s --volume $v --recursive --json
  case_ "sample-$v-ls-text" ls $s --volume $v --recursive
  case_ "sample-$v-search" search $s --volume $v '\.txt$' --json
  case_ "sample-$v-candidates" candidates $s --volume $v --max 5
  case_ "sample-$v-ls-advanced" ls $s --volume $v --mode advanced --recursive --json
  save_ "sample-$v-save" $s --volume $v
done
case_ sample-0-ls-deep ls $s --volume 0 --mode deep --recursive --json
save_ sample-0-save-deep $s --volume 0 --mode deep
save_ sample-0-save-docs $s --volume 0 --path Docs

# Volumes made by the file systems' own tools: every mode each one has.
vol() { # vol NAME IMAGE FS [START END]
  local name=$1 image=$2 fs=$3 start=${4:-0} end=${5:-}
  [ -n "$end" ] || end=$(($(stat -c %s "$work/$image") / 512 - 1))
  v=("$image" --start "$start" --end "$end" --fs "$fs")
}
standard() {
  case_ "$1-ls" ls "${v[@]}" --recursive --json
  case_ "$1-search" search "${v[@]}" '[0-9]' --json
  save_ "$1-save" "${v[@]}"
}
vol ntfs ntfs/ntfs-disk.raw NTFS 2048 34815
standard ntfs
case_ ntfs-volumes volumes ntfs/ntfs-disk.raw --scan
case_ ntfs-ls-deep ls "${v[@]}" --mode deep --recursive --json
case_ ntfs-candidates candidates "${v[@]}"
case_ ntfs-ls-advanced ls "${v[@]}" --mode advanced --recursive --json
for f in "fat/f16.img FAT16 2" "fat/f32.img FAT32 1" "exfat/exfat.img EXFAT 8"; do
  read -r image fs spc <<<"$f"
  n=$(basename "$image" .img)
  vol "$n" "$image" "$fs"
  standard "$n"
  case_ "$n-candidates" candidates "${v[@]}" --max 5
  case_ "$n-ls-advanced" ls "${v[@]}" --mode advanced --sectors-per-cluster "$spc" --recursive --json
  case_ "$n-ls-formatted" ls "${v[@]}" --formatted --recursive --json
done
for image in ext/ext2.img ext/ext3.img ext/ext4.img ext/ext4-64k.img ext_kernel/ext2.img \
  ext_kernel/ext3.img ext_kernel/ext4.img ext_kernel/ext4-4k.img ext_journal/ext4.img \
  ext_journal/ext3.img ext_journal/later.img ext_journal/reused.img; do
  n=$(dirname "$image")-$(basename "$image" .img)
  vol "$n" "$image" EXTX
  standard "$n"
done
vol hfsplus hfsplus/hfsplus.iso HFS+ 128 1787
standard hfsplus
case_ hfsplus-ls-deep ls "${v[@]}" --mode deep --recursive --json
save_ hfsplus-save-deep "${v[@]}" --mode deep
