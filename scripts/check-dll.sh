#!/usr/bin/env bash
# Checks the shape of a built Tandrelo.dll: a 32-bit i386 DLL whose exports are
# exactly the undecorated names of the .def file, which imports system DLLs
# only, and whose version resource carries the library's version.
# Usage: check-dll.sh Tandrelo.dll exports.def
set -euo pipefail
dll=$1 def=$2
header="$(dirname "$0")/../include/tandrelo.h"
expected_version=$(sed -n 's/^#define TANDRELO_VERSION_TEXT "\(.*\)"$/\1/p' "$header")
[ -n "$expected_version" ] || { echo "FAIL: no TANDRELO_VERSION_TEXT in $header" >&2; exit 1; }
objdump=i686-w64-mingw32-objdump
fail() { echo "FAIL: $*" >&2; exit 1; }

dump=$($objdump -p "$dll")
grep -q 'file format pei-i386' <<<"$dump" || fail "not an i386 PE image"
grep -q '^Magic.*(PE32)' <<<"$dump" || fail "not PE32"
grep -qx $'\tDLL' <<<"$dump" || fail "not a DLL"
exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
expected=$(sed -n 's/^[[:space:]]*\(Tandrelo_[A-Za-z]*\)@[0-9]*.*/\1/p' "$def" | sort)
[ -n "$expected" ] || fail "no exports in $def"
[ "$exported" = "$expected" ] || fail "exports differ from $def:"$'\n'"$(diff <(echo "$expected") <(echo "$exported") || true)"

# winusb.dll is bound at run time and must never be here: the DLL has to load
# on systems without it.
allowed='^(KERNEL32|msvcrt|SETUPAPI|ADVAPI32|USER32|ntdll)\.dll$'
while read -r name; do
  [[ $name =~ $allowed ]] || fail "imports non-system DLL $name"
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")

version=$(strings -el "$dll")
for key in FileVersion ProductVersion; do
  grep -A1 -x "$key" <<<"$version" | grep -qxF "$expected_version" ||
    fail "$key is not $expected_version, the version of tandrelo.h"
done
grep -A1 -x ProductName <<<"$version" | grep -qx 'Tandrelo' || fail "ProductName is not Tandrelo"
echo "ok: $(wc -l <<<"$exported") undecorated exports, system imports only, version $expected_version"
