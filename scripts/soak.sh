#!/usr/bin/env bash
# Open, transfer and close cycles on every transport, checking that the
# process's handles, threads and private bytes stay flat: the 32-bit build's,
# then the 64-bit build's. Runs inside scripts/with-wine.sh (make soak).
# Usage: soak.sh [cycles per transport]
set -euo pipefail
for build in "32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR"; do
    echo "== ${build%%:*}"
    # The WinUSB cycles run on the test winusb.dll beside the program.
    TANDRELO_DLL_OVERRIDES=winusb=n "$(dirname "$0")/wine-run.sh" "${build#*:}/bench/soak.exe" "${1:-10000}" </dev/null
done

# Plug and unplug cycles of a simulated device under a watch, with gaps of 0
# to 500 ms: events in order and in pairs, none lost where no gap was short,
# every arrival opened from inside the proc; latencies from the simulator's
# broadcast to the proc.
for build in "32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR"; do
    echo "== ${build%%:*} watch cycles"
    "$(dirname "$0")/wine-run.sh" "${build#*:}/tests/watch_cycles.exe" "${WATCH_CYCLES:-1000}" 500 8 </dev/null
done
