#!/usr/bin/env bash
# The traces of the record-layout and bound tests, read by Debian's tshark:
# every record decodes with no malformed packet and no expert error, and the
# transfers tshark shows (paired by IRP id) are the ones the calls made, byte
# for byte. A missing tshark fails the check (scripts/install-deps.sh
# installs it). Runs inside scripts/with-wine.sh (ctest).
# Usage: tshark_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
command -v tshark >/dev/null || { echo "FAIL: tshark is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TANDRELO_TRACE_KEEP=$(winepath -w "$work") TANDRELO_DLL_OVERRIDES=winusb=n \
    "$source/scripts/wine-run.sh" "$build/tests/trace_tests.exe" \
    --gtest_filter='*TraceLayoutTest*:*TraceBound*:*TraceThreads*' </dev/null
python3 "$source/tests/trace/tshark_check.py" "$work"
