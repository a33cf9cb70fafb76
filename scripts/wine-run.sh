#!/usr/bin/env bash
# Runs a Windows program under wine with the DLL overrides it asks for in
# TANDRELO_DLL_OVERRIDES (winusb=n, say) added to the prefix's base ones
# (scripts/wine-env.sh): the one place where overrides are put together.
# The test programs' emulator, and the benchmarks' launcher.
extra=${TANDRELO_DLL_OVERRIDES:-}
[ -z "$extra" ] || export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}$extra"
exec wine "$@"
