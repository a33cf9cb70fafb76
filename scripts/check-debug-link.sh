#!/usr/bin/env bash
# Checks that a Tandrelo.dll ships stripped, with its debug information in the
# file beside it that its debug link names: no debug sections and no symbol
# table in the DLL, and a debugger (gdb) that, given the DLL alone, finds the
# library's source lines through the link.
# Usage: check-debug-link.sh Tandrelo.dll x86|x64
set -euo pipefail
dll=$1 arch=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
case $arch in
    x86) tools=i686-w64-mingw32 ;;
    x64) tools=x86_64-w64-mingw32 ;;
    *) fail "unknown architecture $arch" ;;
esac
command -v gdb >/dev/null || fail "gdb is not installed"

sections=$($tools-objdump -h "$dll")
! grep -q ' \.debug_' <<<"$sections" || fail "$dll carries debug sections"
grep -q ' \.gnu_debuglink ' <<<"$sections" || fail "$dll has no debug link"
$tools-objdump -t "$dll" | grep -q 'no symbols' || fail "$dll keeps its symbol table"
# The section: the file name, NUL-padded, then a CRC.
linked=$($tools-objdump -s -j .gnu_debuglink "$dll" | sed -n 's/^ [0-9a-f]\+ \(\([0-9a-f]\{2,8\} \)\{1,4\}\).*/\1/p' |
         tr -d ' \n' | xxd -r -p | tr '\0' '\n' | head -n 1)
[ "$linked" = Tandrelo.dll.debug ] || fail "the debug link names '$linked', not Tandrelo.dll.debug"
debug="$(dirname "$dll")/Tandrelo.dll.debug"
[ -f "$debug" ] || fail "no $debug beside the DLL"
$tools-objdump -h "$debug" | grep -q ' \.debug_info ' || fail "$debug holds no debug information"

# gdb checks the link's CRC: a debug file of another build is not taken.
where=$(cd "$(dirname "$dll")" && gdb -nx -batch -ex 'info functions ^Tandrelo_CloseDevice' "$(basename "$dll")" 2>&1)
grep -q '^File .*\.cpp:$' <<<"$where" ||
    fail "gdb found no source lines through the debug link:"$'\n'"$where"
echo "ok: $arch, stripped ($(stat -c %s "$dll") bytes), debug information in $(basename "$debug")"
