#!/usr/bin/env bash
# Runs tandrelo.exe of the build under Wine against the stub device program:
# the one serving already, or one of its own for the command.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

usage() {
    cat <<'EOF'
Usage: scripts/tandrelo.sh [--stub "STUB OPTIONS"] COMMAND [ARGUMENTS...]
  e.g. scripts/tandrelo.sh xfer -2 "[STX]PING[ETX]" 16
       scripts/tandrelo.sh --stub "--script my.rules" xfer -2 "PING" 16

Runs build/bin/tandrelo.exe under Wine; COMMAND and what follows are the
tool's ("scripts/tandrelo.sh help" shows its commands). Build first (make).

The stub device program: one that already serves in the build's Wine prefix
(started with scripts/stub.sh start, say) is used and left running. Otherwise
one is started for this command and stopped after it, with --echo, or with
the options that --stub gives (split at blanks; --stub may be repeated), to
which --echo is added unless they hold --echo or --script. With --trace among
them, what the stub printed (every packet, in hexadecimal) is shown on
standard error after the command.

The settings file build/bin/Tandrelo.ini is changed only when it names no stub
host: then IpAddress=. (this machine) is added to its [Stub] section. Every
other line stays as it is. With another host there, no stub is started here.
EOF
}

arguments=("$@")
stub_options=()
while [ $# -gt 0 ]; do
    case $1 in
    --stub)
        [ $# -ge 2 ] || { echo "tandrelo.sh: --stub needs the stub's options" >&2; exit 1; }
        read -ra words <<<"$2"
        stub_options+=("${words[@]}")
        shift 2
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    *) break ;;
    esac
done
if [ $# -eq 0 ]; then
    usage >&2
    exit 1
fi

source "$here/wine-env.sh"
source "$here/stub-lib.sh"
require_built tandrelo.exe Tandrelo.dll tandrelo-stub.exe

if [ -z "${TANDRELO_IN_WINE:-}" ]; then
    # A server of the prefix that runs already is joined, not restarted: a
    # stub that the user started lives in it.
    TANDRELO_IN_WINE=1 exec "$here/with-wine.sh" --join "$0" "${arguments[@]}"
fi

bin="$(stub_bin)"
ini="$bin/Tandrelo.ini"
ensure_stub_host "$ini"
[ "$stub_host_added" = 0 ] || echo "tandrelo.sh: added [Stub] IpAddress=. to $ini" >&2
host="$(stub_host_in "$ini")"
if [ "$host" = "." ]; then
    trap stub_cleanup EXIT
    given=${#stub_options[@]}
    # A stub with neither echo nor rules answers no read: the command would
    # only time out.
    [[ " ${stub_options[*]} " == *" --echo "* || " ${stub_options[*]} " == *" --script "* ]] ||
        stub_options=(--echo "${stub_options[@]}")
    traced=0
    [[ " ${stub_options[*]} " != *" --trace "* ]] || traced=1
    started=0
    start_stub "${stub_options[@]}" || started=$?
    if [ "$started" = 3 ]; then
        # Another stub serves the pipes: that one answers, as it was started.
        [ "$given" = 0 ] ||
            echo "tandrelo.sh: a stub device program serves already; --stub is not used" \
                "(scripts/stub.sh stop ends one that stub.sh started)" >&2
    elif [ "$started" != 0 ]; then
        exit 1
    else
        own_stub=1
    fi
else
    [ ${#stub_options[@]} -eq 0 ] ||
        echo "tandrelo.sh: $ini names the stub host \"$host\"; no stub is started here" >&2
fi

status=0
wine "$bin/tandrelo.exe" "$@" </dev/null || status=$?
if [ "${own_stub:-0}" = 1 ] && [ "${traced:-0}" = 1 ]; then
    # Its output is in a folder that goes with it: shown before it goes, once
    # it has ended (stop_stub sends the shell's standard error to /dev/null).
    exec 5>&2
    stop_stub
    echo "tandrelo.sh: the stub device program printed:" >&5
    stub_log >&5
fi
exit "$status"
