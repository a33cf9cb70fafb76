#!/usr/bin/env bash
# Runs the stub device program of the build in the background, in the build's
# Wine prefix, for scripts/tandrelo.sh and the user's own programs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

usage() {
    cat <<'EOF'
Usage: scripts/stub.sh start [STUB OPTIONS...]
       scripts/stub.sh stop
       scripts/stub.sh status
  e.g. scripts/stub.sh start --script tools/stub/examples/fixed-reply.rules

start runs build/bin/tandrelo-stub.exe with the options given (--echo when
none are; "wine build/bin/tandrelo-stub.exe --help" tells them all) and
returns once it serves. It keeps serving until "scripts/stub.sh stop";
scripts/tandrelo.sh uses it meanwhile. Its output goes to
build/bin/tandrelo-stub.log. If build/bin/Tandrelo.ini names no stub host,
IpAddress=. (this machine) is added to its [Stub] section.

make test ends every Wine process of the build's prefix, this stub too.
EOF
}

source "$here/wine-env.sh"
source "$here/stub-lib.sh"
bin="$(stub_bin)"
pid_file="$bin/tandrelo-stub.pid"
log="$bin/tandrelo-stub.log"

# The pid of the stub that start left, if it still runs.
running_pid() {
    local pid
    [ -f "$pid_file" ] || return 1
    pid=$(cat "$pid_file")
    [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'tandrelo-stub\.exe' || return 1
    echo "$pid"
}

start() {
    local pid code=0
    require_built tandrelo-stub.exe Tandrelo.dll
    if pid=$(running_pid); then
        echo "stub.sh: the stub device program runs already (pid $pid); scripts/stub.sh stop ends it" >&2
        return 1
    fi
    [ $# -gt 0 ] || set -- --echo
    ensure_stub_host "$bin/Tandrelo.ini"
    [ "$stub_host_added" = 0 ] || echo "stub.sh: added [Stub] IpAddress=. to $bin/Tandrelo.ini"
    # Without a server of the prefix, the first Wine process starts one, which
    # stays while the stub runs. That first process must not be the stub: it
    # launches background services that would hold the stub's log open.
    if ! wineserver -k0 2>/dev/null; then
        mkdir -p "$WINEPREFIX"
        wineboot -i </dev/null >/dev/null 2>&1 || { echo "stub.sh: wineboot failed" >&2; return 1; }
    fi
    # A session of its own: a Ctrl+C in this terminal later does not reach it.
    setsid wine "$bin/tandrelo-stub.exe" "$@" </dev/null >"$log" 2>&1 &
    pid=$!
    await_serving "$pid" "$log" || code=$?
    if [ "$code" = 3 ]; then
        echo "stub.sh: another stub device program serves the stub's pipes in this prefix already" >&2
        return 1
    fi
    [ "$code" = 0 ] || return 1
    echo "$pid" >"$pid_file"
    echo "tandrelo-stub.exe $* serves (pid $pid); its output goes to $log."
    echo "scripts/tandrelo.sh uses it; scripts/stub.sh stop ends it."
}

stop() {
    local pid
    if ! pid=$(running_pid); then
        rm -f "$pid_file"
        echo "stub.sh: no stub device program that stub.sh started runs"
        return 0
    fi
    # Ctrl+C lets it end its session in order; one that does not stop is ended.
    kill -INT "$pid" 2>/dev/null || true
    for signal in TERM KILL; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break 2
            sleep 0.1
        done
        kill -"$signal" "$pid" 2>/dev/null || true
    done
    rm -f "$pid_file"
    echo "stopped the stub device program (pid $pid)"
}

status() {
    local pid
    if pid=$(running_pid); then
        echo "the stub device program serves (pid $pid); its output: $log"
    else
        echo "no stub device program that stub.sh started runs"
        return 1
    fi
}

case ${1:-} in
start | stop | status)
    command=$1
    shift
    "$command" "$@"
    ;;
-h | --help)
    usage
    ;;
*)
    usage >&2
    exit 1
    ;;
esac
