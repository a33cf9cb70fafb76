#!/usr/bin/env bash
# Open, transfer and close cycles on every transport, checking that the
# process's handles, threads and private bytes stay flat. Runs inside
# scripts/with-wine.sh (make soak). Usage: soak.sh [cycles per transport]
set -euo pipefail
# The WinUSB cycles run on the test winusb.dll beside the program.
WINEDLLOVERRIDES="winusb=n" wine "$BUILD_DIR/bench/soak.exe" "${1:-10000}" </dev/null
