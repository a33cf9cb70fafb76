#!/usr/bin/env bash
# The emulator's retry: a file that Wine hands to start.exe (as it does a
# program it could not map) is tried three times and fails with start.exe's
# code; a program that ran and failed is started once, its code kept, its
# output passed on whole. Runs inside scripts/with-wine.sh (ctest).
# Usage: wine_run_test.sh SOURCE_DIR EXIT_CHILD_EXE
set -uo pipefail
source=$1 child=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "not a program" >"$work/notpe.exe"
"$source/scripts/wine-run.sh" "$work/notpe.exe" >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" = 1 ] || fail "a file Wine cannot start gave $rc, not 1"
starts=$(grep -c '^Application could not be started' "$work/out")
[ "$starts" = 3 ] || fail "a file Wine cannot start was tried $starts times, not 3"
[ "$(grep -c 'could not start' "$work/err")" = 2 ] || fail "the retries are not named: $(cat "$work/err")"

"$source/scripts/wine-run.sh" "$child" >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" = 2 ] || fail "a program that exits with 2 gave $rc"
! grep -q 'could not start' "$work/err" || fail "a program that ran was started again"

# Output written just before the exit arrives whole (the copy is waited for).
"$source/scripts/wine-run.sh" cmd /c "for /l %i in (1,1,2000) do @echo line %i" >"$work/out"
[ "$(grep -c '^line ' "$work/out")" = 2000 ] || fail "output was lost: $(wc -l <"$work/out") lines"
echo "wine_run: all passed"
