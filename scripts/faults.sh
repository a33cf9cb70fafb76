#!/usr/bin/env bash
# Runs the whole fault sweep of the 32-bit build and then of the 64-bit one,
# each printing its table; fails when a point of either does not hold. Runs
# inside scripts/with-wine.sh (make faults). Usage: faults.sh [scenario...]
set -uo pipefail
failed=()
for build in "32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR"; do
    name=${build%%:*} dir=${build#*:}
    echo "== $name fault sweep"
    # The WinUSB scenarios run on the test winusb.dll beside the sweep.
    TANDRELO_DLL_OVERRIDES=winusb=n scripts/wine-run.sh "$dir/tests/fault_sweep.exe" "$@" </dev/null || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
