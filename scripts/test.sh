#!/usr/bin/env bash
# Runs the 32-bit suite and then the 64-bit one; fails when either fails.
# Runs inside scripts/with-wine.sh (make test). Usage: test.sh [jobs]
set -uo pipefail
jobs=${1:-$(nproc)}
failed=()
for suite in "32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR"; do
    name=${suite%%:*} dir=${suite#*:}
    echo "== $name suite ($dir)"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 </dev/null || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
