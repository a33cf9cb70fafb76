#!/usr/bin/env bash
# Runs every benchmark of the 32-bit build and then of the 64-bit one, each
# against raw Win32 I/O of its own architecture. Runs inside
# scripts/with-wine.sh.
set -euo pipefail
shopt -s nullglob
found=0
for build in "32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR"; do
    name=${build%%:*} dir=${build#*:}
    for b in "$dir"/bench/*_bench.exe; do
        found=1
        echo "== $name $(basename "$b")"
        # The WinUSB benchmark runs on the test winusb.dll beside it.
        TANDRELO_DLL_OVERRIDES=winusb=n "$(dirname "$0")/wine-run.sh" "$b" </dev/null
    done
done
[ $found = 1 ] || echo "no benchmarks built"
