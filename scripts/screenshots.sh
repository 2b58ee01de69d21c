#!/usr/bin/env bash
# Takes the wizard's screenshots again (docs/screenshots/), from its walks under the offscreen
# platform with the sample image and generated volumes. Needs a build with the tests
# (scripts/run-tests.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=docs/screenshots
mkdir -p "$out"
for walk in ui_wizard_test ui_scan_page_test ui_raw_recovery_test ui_signature_editor_test; do
  QT_QPA_PLATFORM=offscreen QUILLON_SCREENSHOTS="$PWD/$out" TZ=UTC "build/default/tests/$walk" |
    grep -E '^(Totals|FAIL)'
done
ls "$out"
