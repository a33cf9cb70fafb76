#!/usr/bin/env bash
# Runs a Windows program under wine with the DLL overrides it asks for in
# TANDRELO_DLL_OVERRIDES (winusb=n, say) added to the prefix's base ones
# (scripts/wine-env.sh): the one place where overrides are put together.
# The test programs' emulator, and the benchmarks' launcher.
extra=${TANDRELO_DLL_OVERRIDES:-}
[ -z "$extra" ] || export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}$extra"

# The machine a PE file is built for (8664 for x86-64, 014c for i386), from
# its header; nothing for anything else.
pe_machine() {
    local offset
    offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
    [ -n "$offset" ] || return 0
    [ "$(od -An -tx4 -j"$offset" -N4 "$1" 2>/dev/null | tr -d ' ')" = 00004550 ] || return 0
    od -An -tx2 -j$((offset + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}

# `wine` runs the 32-bit loader first, and it hands every 64-bit program to
# start.exe, which starts it again as a child: a second process for each,
# and now and then (many programs starting at once) a start that fails. The
# 64-bit loader starts those itself.
loader=wine
if [ -f "${1:-}" ] && [ "$(pe_machine "$1")" = 8664 ] && [ -x /usr/lib/wine/wine64 ]; then
    loader=/usr/lib/wine/wine64
fi

# A start that start.exe made and that failed prints the line below on
# stdout and exits with 1, before any of the program has run: such a start
# is tried again, twice at most. On a terminal nothing is watched (a pipe
# would change how programs write).
[ -t 1 ] && exec "$loader" "$@"
not_started='Application could not be started, or no application associated with the specified file.'
out=$(mktemp) || exec "$loader" "$@"
trap 'rm -f "$out"' EXIT
for try in 1 2 3; do
    : >"$out"
    "$loader" "$@" > >(tee "$out")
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
