#!/usr/bin/env bash
# The shipped DLL binds winusb.dll at run time only: its import table names
# system DLLs, never winusb.dll. Usage: no_winusb_import.sh Tandrelo.dll
set -euo pipefail
imports=$(i686-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
grep -qix 'KERNEL32.dll' <<<"$imports" || { echo "FAIL: no import table read from $1" >&2; exit 1; }
if grep -qix 'winusb.dll' <<<"$imports"; then
  echo "FAIL: $1 imports winusb.dll" >&2
  exit 1
fi
echo "ok: imports $(tr '\n' ' ' <<<"$imports")"
