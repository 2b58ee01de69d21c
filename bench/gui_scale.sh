#!/usr/bin/env bash
# Benchmark: the scan page on an NTFS volume of 100,000 files (made with mkntfs and filled
# through ntfs-3g, as bench/peers.sh does), one of whose folders holds 10,000 files:
# whether the window stays responsive during the scan, how fast that folder opens, and how fast
# checking everything and counting for Save is. Usage (as root, for the FUSE mount):
#   bench/gui_scale.sh [build folder] [file count]
# Needs: ntfs-3g, python3, a build with -DQUILLON_BENCH=ON.
set -euo pipefail
build=$(realpath "${1:-build/default}")
count=${2:-100000}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/quillon-gui-bench.XXXXXX)}
mkdir -p "$work"
cleanup() { mountpoint -q "$work/mnt" && umount "$work/mnt"; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

truncate -s 2G ntfs.raw
mkntfs -F -Q -q ntfs.raw >/dev/null 2>&1
mkdir -p mnt
ntfs-3g ntfs.raw mnt
# "big" holds 10,000 files; the rest are spread over 90 folders.
python3 - "$count" <<'PY'
import os, random, sys
count = int(sys.argv[1])
random.seed(7)
big = min(10000, count)
folders = [("big", big)] + [("dir%03d" % d, (count - big) // 90) for d in range(90)]
for name, n in folders:
    os.makedirs(os.path.join("mnt", name), exist_ok=True)
    for f in range(n):
        size = random.choice([12, 300, 900, 3000, 9000, 16000])
        with open(os.path.join("mnt", name, "file%05d.txt" % f), "wb") as out:
            out.write(os.urandom(size))
PY
umount mnt
for run in 1 2 3; do
  echo "== run $run =="
  "$build/bench/gui_scale" ntfs.raw big
done
