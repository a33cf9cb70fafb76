#!/usr/bin/env bash
# Open, transfer and close cycles on every transport, checking that the
# process's handles, threads and private bytes stay flat; then the stress's
# long form, at least 100,000 calls by sixteen threads over every transport
# (tests/stress): the 32-bit build's, then the 64-bit build's. Runs inside
# scripts/with-wine.sh (make soak).
# Usage: soak.sh [cycles per transport]
# STRESS_MODE=rules runs the stress keeping the rules of a library without
# locks (a device to one thread, opens and closes apart).
set -euo pipefail
mode=${STRESS_MODE:-full}
# Keeping those rules is for trying the stress on a library that loses log
# lines under threads: they are counted, not failed.
log=check
[ "$mode" = full ] || log=report
for build in "32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR"; do
    echo "== ${build%%:*}"
    # The WinUSB cycles run on the test winusb.dll beside the program.
    TANDRELO_DLL_OVERRIDES=winusb=n "$(dirname "$0")/wine-run.sh" "${build#*:}/bench/soak.exe" "${1:-10000}" </dev/null
    TANDRELO_DLL_OVERRIDES=winusb=n "$(dirname "$0")/wine-run.sh" "${build#*:}/tests/stress.exe" \
        --mode "$mode" --iterations 16000 --min-calls 100000 --log "$log" </dev/null
    # Submitted transfers: 100,000 on each simulator and 10,000 on the stub
    # program (one request at a time there), random cancels, time-outs, closes.
    TANDRELO_DLL_OVERRIDES=winusb=n TANDRELO_RACE_TRANSFERS=100000 TANDRELO_RACE_STUB_TRANSFERS=10000 \
        "$(dirname "$0")/wine-run.sh" "${build#*:}/tests/submit_tests.exe" \
        --gtest_filter='*RaceEveryTransferEndsOnce*' </dev/null
done

# Plug and unplug cycles of a simulated device under a watch, with gaps of 0
# to 500 ms: events in order and in pairs, none lost where no gap was short,
# every arrival opened from inside the proc; latencies from the simulator's
# broadcast to the proc.
for build in "32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR"; do
    echo "== ${build%%:*} watch cycles"
    "$(dirname "$0")/wine-run.sh" "${build#*:}/tests/watch_cycles.exe" "${WATCH_CYCLES:-1000}" 500 8 </dev/null
done
