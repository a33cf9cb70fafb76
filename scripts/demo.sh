#!/usr/bin/env bash
# The library's main job, shown end to end against the stub device program.
# Runs inside scripts/with-wine.sh (make demo).
set -euo pipefail
source "$(dirname "$0")/stub-lib.sh"
trap stub_cleanup EXIT

start_stub --echo
if [ "$stub_host_added" = 1 ]; then
    echo "Added [Stub] IpAddress=. to $BUILD_DIR/bin/Tandrelo.ini: the stub device is on this machine."
else
    echo "$BUILD_DIR/bin/Tandrelo.ini names the stub host \"$(stub_host_in "$BUILD_DIR/bin/Tandrelo.ini")\"."
fi
echo "Started tandrelo-stub.exe --echo (it serves the stub device's pipes)."
echo

status=0
wine "$BUILD_DIR/bin/tandrelo-demo.exe" </dev/null || status=$?

stop_stub
echo
echo "What the stub device program printed (run it with --trace to see every packet):"
stub_log
exit "$status"
