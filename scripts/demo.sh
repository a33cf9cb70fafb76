#!/usr/bin/env bash
# The library's main job, shown end to end against the stub device program.
# Runs inside scripts/with-wine.sh (make demo).
set -euo pipefail
bin="$BUILD_DIR/bin"
work="$(mktemp -d)"
stub_pid=""

stop_stub() {
    [ -n "$stub_pid" ] || return 0
    # The end of its standard input stops the stub; a stub that does not stop
    # is ended.
    exec 3>&- 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$stub_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$stub_pid" 2>/dev/null; then
        kill "$stub_pid" 2>/dev/null || true
    fi
    wait "$stub_pid" 2>/dev/null || true
    stub_pid=""
}
trap 'stop_stub; rm -rf "$work"' EXIT

# The settings file beside the DLL: the stub device is on this machine.
printf '[Stub]\r\nIpAddress="."\r\n' >"$bin/Tandrelo.ini"
echo "Wrote $bin/Tandrelo.ini: [Stub] IpAddress=\".\""

# The stub reads its standard input only to see it end (--stdin): a FIFO that
# this script holds open keeps it serving until the script closes it.
mkfifo "$work/stub-stdin"
wine "$bin/tandrelo-stub.exe" --echo --stdin <"$work/stub-stdin" >"$work/stub.log" 2>&1 &
stub_pid=$!
exec 3>"$work/stub-stdin"
for _ in $(seq 100); do
    grep -q "serving" "$work/stub.log" 2>/dev/null && break
    kill -0 "$stub_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q "serving" "$work/stub.log" 2>/dev/null; then
    echo "The stub device program did not start:" >&2
    cat "$work/stub.log" >&2
    exit 1
fi
echo "Started tandrelo-stub.exe --echo (it serves the stub device's pipes)."
echo

status=0
wine "$bin/tandrelo-demo.exe" </dev/null || status=$?

stop_stub
echo
echo "What the stub device program printed (run it with --trace to see every packet):"
sed 's/\r$//; s/^/  /' "$work/stub.log"
exit "$status"
