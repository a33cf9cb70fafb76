#!/usr/bin/env bash
# Runs a Windows program under the Wine loader of its architecture. `wine`
# runs the 32-bit loader first, and it hands every 64-bit program to
# start.exe, which starts it again as a child: a second process for each, and
# now and then (many programs starting at once) a start that fails. The
# 64-bit loader starts those itself. Anything that is not a PE file (a
# program of the prefix named without its path, say) goes to wine.
# Usage: wine-exec.sh PROGRAM [ARGS...]

# The machine a PE file is built for (8664 for x86-64, 014c for i386), from
# its header; nothing for anything else.
pe_machine() {
    local offset
    offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
    [ -n "$offset" ] || return 0
    [ "$(od -An -tx4 -j"$offset" -N4 "$1" 2>/dev/null | tr -d ' ')" = 00004550 ] || return 0
    od -An -tx2 -j$((offset + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}

if [ -f "${1:-}" ] && [ "$(pe_machine "$1")" = 8664 ] && [ -x /usr/lib/wine/wine64 ]; then
    exec /usr/lib/wine/wine64 "$@"
fi
exec wine "$@"
