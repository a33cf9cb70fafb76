#!/usr/bin/env bash
# The library's main job, shown end to end against the stub device program:
# the 32-bit demo with the 32-bit DLL, then the 64-bit demo with the 64-bit
# DLL, both against the one (32-bit) stub program, as applications of either
# architecture would use it. Runs inside scripts/with-wine.sh (make demo).
set -euo pipefail
source "$(dirname "$0")/stub-lib.sh"
trap stub_cleanup EXIT

start_stub --echo
ensure_stub_host "$BIN64_DIR/Tandrelo.ini"
for ini in "$BUILD_DIR/bin/Tandrelo.ini" "$BIN64_DIR/Tandrelo.ini"; do
    echo "$ini names the stub host \"$(stub_host_in "$ini")\"."
done
echo "Started the 32-bit tandrelo-stub.exe --echo (it serves the stub device's pipes)."

status=0
for build in "32-bit:$BUILD_DIR/bin" "64-bit:$BIN64_DIR"; do
    name=${build%%:*} bin=${build#*:}
    echo
    echo "==== $name: $bin/tandrelo-demo.exe, with the Tandrelo.dll beside it"
    echo
    wine "$bin/tandrelo-demo.exe" </dev/null || status=$?
done

stop_stub
echo
echo "What the stub device program printed (run it with --trace to see every packet):"
stub_log
exit "$status"
