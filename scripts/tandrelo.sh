#!/usr/bin/env bash
# Runs tandrelo.exe against the stub device program in echo mode, with a Wine
# server of its own, and stops both afterwards. Build first (make).
# Usage: scripts/tandrelo.sh COMMAND [ARGS...]
#   e.g. scripts/tandrelo.sh xfer -2 "[STX]PING[ETX]" 16
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${TANDRELO_IN_WINE:-}" ]; then
    TANDRELO_IN_WINE=1 exec "$here/with-wine.sh" "$0" "$@"
fi
source "$here/stub-lib.sh"
trap stub_cleanup EXIT
start_stub --echo
status=0
wine "$BUILD_DIR/bin/tandrelo.exe" "$@" </dev/null || status=$?
exit "$status"
