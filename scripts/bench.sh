#!/usr/bin/env bash
# Runs every benchmark in build/bench. Runs inside scripts/with-wine.sh.
set -euo pipefail
shopt -s nullglob
benches=("$BUILD_DIR"/bench/*_bench.exe)
[ ${#benches[@]} -gt 0 ] || { echo "no benchmarks built"; exit 0; }
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  # The WinUSB benchmark runs on the test winusb.dll beside it.
  WINEDLLOVERRIDES="winusb=n" wine "$b" </dev/null
done
