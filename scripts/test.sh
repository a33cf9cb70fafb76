#!/usr/bin/env bash
# Runs the 32-bit suite and the 64-bit one side by side; fails when either
# fails. Runs inside scripts/with-wine.sh (make test), whose prefix the 32-bit
# suite uses; the 64-bit suite gets a prefix and server of its own in its
# build tree (scripts/with-wine.sh again), so that the device tests of the two
# share no device names, pipes or SetupAPI store, and each suite's devices
# lock holds only within it. Each line of output names its suite.
# Usage: test.sh [jobs]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=${1:-$(nproc)}
run_suite() {  # name dir command...
    local name=$1 dir=$2
    shift 2
    echo "== $name suite ($dir)"
    "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 </dev/null 2>&1
}
labelled() { sed -u "s/^/[$1] /"; }

run_suite 32-bit "$BUILD_DIR" env | labelled 32-bit &
pid32=$!
run_suite 64-bit "$BUILD64_DIR" env BUILD_DIR="$BUILD64_DIR" "$here/with-wine.sh" | labelled 64-bit &
pid64=$!
failed=()
# A pipeline's status is that of its first failing command (pipefail).
wait "$pid32" || failed+=(32-bit)
wait "$pid64" || failed+=(64-bit)
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
