#!/usr/bin/env bash
# Runs a command with the build tree's Wine prefix and a server of its own:
# makes the prefix if needed, starts the server, warms it up, runs the
# command, and stops the server (and every Wine process of the prefix) on any
# exit.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

mkdir -p "$WINEPREFIX"
# The server must not inherit a pipe: it would hold it open and hang the reader.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The first process after the server starts launches background services that
# keep their stderr open; let that be this one, not a test.
wineboot -i </dev/null >/dev/null 2>&1
"$@"
