#!/usr/bin/env python3
"""Writes the benchmarks' tree of small files: 100 folders of COUNT/100 files each, of a few
bytes to 16 KiB, with random contents (sizes from a fixed seed).

Usage: small_files_tree.py DIR COUNT
"""
import os
import random
import sys

root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
per = max(1, count // 100)
for d in range(100):
    folder = os.path.join(root, "dir%03d" % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(per):
        size = random.choice([12, 300, 900, 3000, 9000, 16000])
        with open(os.path.join(folder, "file%05d.txt" % f), "wb") as out:
            out.write(os.urandom(size))
