#!/usr/bin/env bash
# The golden test: what quillon-cli shows and saves for every fixture must be what
# tests/golden/expected.tar.xz recorded, line for line.
#   check.sh CLI            compare (the test)
#   check.sh CLI --record   record anew, after a change that is meant to change what users see
set -euo pipefail
cli=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/run.sh" "$cli" "$work/expected"
if [ "${2:-}" = --record ]; then
  tar -C "$work" --sort=name --mtime=@0 --owner=0 --group=0 -cf - expected |
    xz -9e >"$here/expected.tar.xz"
  echo "recorded $(ls "$work/expected" | wc -l) cases into $here/expected.tar.xz"
  exit 0
fi
mv "$work/expected" "$work/actual"
tar -xJf "$here/expected.tar.xz" -C "$work"
if ! diff -ru "$work/expected" "$work/actual" >"$work/diff"; then
  head -n 300 "$work/diff"
  echo "golden: $(grep -c '^diff ' "$work/diff" || true) cases differ from what was recorded" >&2
  exit 1
fi
echo "golden: $(ls "$work/actual" | wc -l) cases as recorded"
