# Sourced inside scripts/with-wine.sh: starts and stops the stub device
# program in $STUB_BIN (default $BUILD_DIR/bin), with a settings file beside
# the DLL there that names this machine as the stub's host.

stub_work=""
stub_pid=""

# write_stub_ini DIR: the settings file beside DIR's Tandrelo.dll names this
# machine as the stub's host.
write_stub_ini() { printf '[Stub]\r\nIpAddress="."\r\n' >"$1/Tandrelo.ini"; }

# start_stub [stub options...]: returns once the stub serves its pipes.
start_stub() {
    local bin="${STUB_BIN:-$BUILD_DIR/bin}"
    stub_work="$(mktemp -d)"
    write_stub_ini "$bin"
    # The stub reads its standard input only to see it end (--stdin): a FIFO
    # held open here keeps it serving until stop_stub closes it.
    mkfifo "$stub_work/stdin"
    wine "$bin/tandrelo-stub.exe" --stdin "$@" <"$stub_work/stdin" >"$stub_work/log" 2>&1 &
    stub_pid=$!
    exec 3>"$stub_work/stdin"
    for _ in $(seq 100); do
        grep -q "serving" "$stub_work/log" 2>/dev/null && return 0
        kill -0 "$stub_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "The stub device program did not start:" >&2
    cat "$stub_work/log" >&2
    return 1
}

# stop_stub: the end of its standard input stops the stub; one that does not
# stop is ended.
stop_stub() {
    [ -n "$stub_pid" ] || return 0
    exec 3>&- 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$stub_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$stub_pid" 2>/dev/null || true
    wait "$stub_pid" 2>/dev/null || true
    stub_pid=""
}

# What the stub printed.
stub_log() { sed 's/\r$//; s/^/  /' "$stub_work/log"; }

stub_cleanup() {
    stop_stub
    [ -z "$stub_work" ] || rm -rf "$stub_work"
}
