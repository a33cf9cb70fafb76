#!/usr/bin/env bash
# Checks the shape of a built Tandrelo.dll: a DLL of the architecture (x86:
# PE32 for i386; x64: PE32+ for x86-64) whose exports are exactly the
# undecorated names of the .def file, which imports system DLLs only, and
# whose version resource carries the library's version. With an import
# library, also that it names each export as callers of that architecture
# link it: _imp__Name@N on x86 (stdcall-decorated), __imp_Name on x64.
# Usage: check-dll.sh Tandrelo.dll exports.def x86|x64 [libTandrelo.dll.a]
set -euo pipefail
dll=$1 def=$2 arch=$3 implib=${4:-}
header="$(dirname "$0")/../include/tandrelo.h"
expected_version=$(sed -n 's/^#define TANDRELO_VERSION_TEXT "\(.*\)"$/\1/p' "$header")
[ -n "$expected_version" ] || { echo "FAIL: no TANDRELO_VERSION_TEXT in $header" >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; exit 1; }
case $arch in
    x86) tools=i686-w64-mingw32 format=pei-i386 magic='(PE32)' ;;
    x64) tools=x86_64-w64-mingw32 format=pei-x86-64 magic='(PE32+)' ;;
    *) fail "unknown architecture $arch" ;;
esac

dump=$($tools-objdump -p "$dll")
grep -q "file format $format\$" <<<"$dump" || fail "not a $format image"
grep -qF "$magic" <<<"$(grep '^Magic' <<<"$dump")" || fail "not $magic"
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

# Zero-filled tables belong in .bss, which takes no room in the file: built
# with a section per variable, MinGW's compiler put them in .data, 165 KB of
# zeros in the DLL.
data_bytes=$((16#$($tools-objdump -h "$dll" | awk '$2 == ".data" { print $3 }')))
[ "$data_bytes" -le 4096 ] || fail ".data holds $data_bytes bytes: a zero-filled table left .bss"

if [ -n "$implib" ]; then
    if [ "$arch" = x86 ]; then
        wanted=$(sed -n 's/^[[:space:]]*\(Tandrelo_[A-Za-z]*@[0-9]*\).*/__imp__\1/p' "$def" | sort)
    else
        wanted=$(sed <<<"$expected" 's/^/__imp_/')
    fi
    named=$($tools-nm "$implib" | sed -n 's/^[0-9a-f]* I \(__imp_.*\)/\1/p' | sort)
    [ "$named" = "$wanted" ] ||
        fail "the import library's names differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$named") || true)"
fi
echo "ok: $arch, $(wc -l <<<"$exported") undecorated exports, system imports only, version $expected_version${implib:+, import library names as callers link them}"
