#!/usr/bin/env bash
# Runs a Windows program under wine with the DLL overrides it asks for in
# TANDRELO_DLL_OVERRIDES (winusb=n, say) added to the prefix's base ones
# (scripts/wine-env.sh): the one place where overrides are put together.
# The test programs' emulator, and the benchmarks' launcher.
extra=${TANDRELO_DLL_OVERRIDES:-}
[ -z "$extra" ] || export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}$extra"

# `wine` runs the 32-bit loader first, and it hands every 64-bit program to
# start.exe, which starts it again as its child. Now and then (many programs
# starting at once) that start fails: start.exe then prints the line below on
# stdout and exits with 1, before any of the program has run, and the start
# is tried again, twice at most. On a terminal nothing is watched (a pipe
# would change how programs write).
[ -t 1 ] && exec wine "$@"
not_started='Application could not be started, or no application associated with the specified file.'
out=$(mktemp) || exec wine "$@"
trap 'rm -f "$out"' EXIT
for try in 1 2 3; do
    : >"$out"
    wine "$@" > >(tee "$out")
    rc=$?
    copier=$!
    # The copy ends when every writer has gone; a child the program left
    # running may hold stdout longer, and is not waited for.
    for _ in $(seq 200); do
        kill -0 "$copier" 2>/dev/null || break
        sleep 0.01
    done
    [ "$rc" = 1 ] && head -c 4096 "$out" | grep -qxF -e "$not_started" -e "$not_started"$'\r' || exit "$rc"
    [ "$try" = 3 ] || echo "wine-run.sh: Wine could not start $1 (try $try of 3)" >&2
done
exit "$rc"
