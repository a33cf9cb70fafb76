#!/usr/bin/env bash
# Runs a command with the build tree's Wine prefix and a server of its own:
# makes the prefix if needed, starts the server, warms it up, runs the
# command, and stops the server (and every Wine process of the prefix) on any
# exit.
# With --join first, a server that the prefix has already (one that serves a
# stub device program the user started, say) is used and left as it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

if [ "${1:-}" = --join ]; then
    shift
    # -k0 sends the null signal: it only asks whether the server runs.
    if wineserver -k0 2>/dev/null; then exec "$@"; fi
fi

# -k only asks a server to stop; -w waits until it has, so that the next
# server is not started while the last one is going away (it would take this
# run's processes with it).
stop_server() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}

# Wine processes of this prefix that outlived its server (seen after a server
# went away under them): nothing else will ever end them.
end_orphans() {
    local pid
    for pid in $(pgrep -f '\.exe' 2>/dev/null); do
        [ "$pid" != "$$" ] || continue
        { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
            kill -9 "$pid" 2>/dev/null || true
    done
}

# The first process of a prefix being made, or after its server restarted,
# now and then fails at once (exit 53, a DLL not found while the prefix is
# still being filled); a second try works.
warm_up() {
    local try
    for try in 1 2 3; do
        wineboot -i </dev/null >/dev/null 2>&1 && return 0
        echo "with-wine.sh: wineboot failed (try $try)" >&2
        sleep 1
    done
    return 1
}

# A server left by a run that was killed belongs to no one now.
stop_server
end_orphans
# A prefix of the other architecture (made by an older build) cannot be
# switched over: make it again.
if [ -f "$WINEPREFIX/system.reg" ] && ! grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg"; then
    rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"
# The server must not inherit a pipe: it would hold it open and hang the reader.
wineserver -p </dev/null >/dev/null 2>&1
trap 'stop_server; end_orphans' EXIT
# The first process after the server starts launches background services that
# keep their stderr open; let that be this one, not a test.
warm_up
# A hidden top-level window, which device notices and WM_DEVICECHANGE
# broadcasts reach, can be made without a display only with the null graphics
# driver, and the server reads that setting as it starts: set it once, then
# start the server again.
if ! grep -q '^"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    stop_server
    wineserver -p </dev/null >/dev/null 2>&1
    warm_up
fi
# The desktop, up for the whole run (tests/helpers/desktop_user.cpp says why):
# otherwise the first window of a program after a quiet second starts it
# again, and a reader of that program's output waits on the desktop process.
# Only once the tests are built; without it the run is slower, not wrong.
desktop_user=$BUILD_DIR/tests/desktop_user.exe
if [ -f "$desktop_user" ]; then
    ready=$WINEPREFIX/desktop-ready
    rm -f "$ready"
    wine "$desktop_user" "Z:${ready//\//\\}" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 300); do
        [ -e "$ready" ] && break
        sleep 0.1
    done
    [ -e "$ready" ] || echo "with-wine.sh: the desktop did not come up in 30 s; going on" >&2
fi
"$@"
