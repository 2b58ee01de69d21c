#!/usr/bin/env bash
# Benchmark: reading a disk through a 3-layer VMDK snapshot chain against reading the same disk
# state as one file, and against qemu-img converting the chain:
#   quillon-cli image top.vmdk        against  quillon-cli image single.vmdk
#   quillon-cli ls --recursive        through the chain and through the single file
#   qemu-img convert -O raw top.vmdk  (the peer reading the same chain)
# The disk is 2 GiB with an ext4 volume of COUNT files (mke2fs -d); the middle and top layers
# change scattered 64 KiB grains (qemu-io), so most reads fall through to the base.
# Usage: bench/chain_vs_single.sh [path/to/quillon-cli] [file count]
# Needs: e2fsprogs, qemu-utils, hyperfine, python3 (scripts/install-deps.sh dev).
set -euo pipefail
cli=$(realpath "${1:-build/default/quillon-cli}")
count=${2:-20000}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/quillon-chain-bench.XXXXXX)}
out=$(mktemp -d /dev/shm/quillon-chain-out.XXXXXX)
trap 'rm -rf "$work" "$out"' EXIT
cd "$work"

python3 - "$count" <<'PY'
import os, random, sys
count = int(sys.argv[1])
random.seed(7)
for d in range(100):
    folder = os.path.join("src", "dir%03d" % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(max(1, count // 100)):
        with open(os.path.join(folder, "file%05d.txt" % f), "wb") as o:
            o.write(os.urandom(random.choice([12, 300, 900, 3000, 9000])))
PY
truncate -s 2G base.raw
mke2fs -q -F -t ext4 -d src base.raw
rm -rf src
qemu-img convert -O vmdk base.raw base.vmdk
# Scattered grains in the second half of the disk change in each layer.
layer() { # layer PARENT CHILD SEED
  qemu-img create -q -f vmdk -b "$1" -F vmdk "$2"
  python3 - "$3" "$2" <<'PY'
import random, subprocess, sys
random.seed(int(sys.argv[1]))
cmds = []
for _ in range(400):
    at = random.randrange(16384, 32768) * 65536
    cmds += ["-c", "write -P %d %d 65536" % (random.randrange(1, 255), at)]
subprocess.run(["qemu-io", "-f", "vmdk"] + cmds + [sys.argv[2]], check=True,
               stdout=subprocess.DEVNULL)
PY
}
layer base.vmdk mid.vmdk 1
layer mid.vmdk top.vmdk 2
qemu-img convert -O vmdk top.vmdk single.vmdk
sectors=$(( 2 * 1024 * 1024 * 1024 / 512 ))
volume=(--start 0 --end $((sectors - 1)) --fs EXTX)

echo "== copy the disk =="
hyperfine --warmup 1 --runs 5 --prepare "rm -f $out/*.img $out/t.raw" \
  -n chain "$cli image top.vmdk --out $out" \
  -n single "$cli image single.vmdk --out $out" \
  -n qemu-img "qemu-img convert -O raw top.vmdk $out/t.raw" 2>&1 | grep -E "Time|±|faster|chain|single|qemu" || true
echo "== list the whole tree =="
hyperfine --warmup 1 --runs 5 -N \
  -n chain "$cli ls top.vmdk ${volume[*]} --recursive --json" \
  -n single "$cli ls single.vmdk ${volume[*]} --recursive --json" 2>&1 | grep -E "Time|±|faster|chain|single" || true
