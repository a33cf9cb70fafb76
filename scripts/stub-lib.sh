# Sourced by the scripts that run the stub device program of $STUB_BIN
# (default $BUILD_DIR/bin) under Wine, with the prefix of scripts/wine-env.sh:
# the settings file beside the DLL there, a stub held by the calling script
# (start_stub, stop_stub), and the check that the programs are built.

stub_work=""
stub_pid=""

stub_bin() { echo "${STUB_BIN:-$BUILD_DIR/bin}"; }

# require_built FILE...: says what to do and fails when a program of the
# build is not there yet (run before make, say).
require_built() {
    local bin file
    bin="$(stub_bin)"
    for file in "$@"; do
        [ -f "$bin/$file" ] && continue
        echo "$bin/$file is not built yet: run make first (it installs what is missing and builds)." >&2
        return 1
    done
    command -v wine >/dev/null || { echo "Wine is missing: run make first (it installs it)." >&2; return 1; }
}

# stub_section FILE: where a settings file names the stub host, read as the
# profile functions read it (section and key in any case, blanks and quotes
# around the value left out, the first [Stub] section only): the line of that
# section's header, the line of its IpAddress (0 for none), and the value.
stub_section() {
    [ -f "$1" ] || { echo "0 0"; return 0; }
    awk '
        function trim(t) { gsub(/^[ \t]+|[ \t]+$/, "", t); return t }
        { line = $0; sub(/\r$/, "", line) }
        line ~ /^[ \t]*\[/ {
            name = line; sub(/^[ \t]*\[/, "", name); sub(/\].*$/, "", name)
            in_stub = tolower(trim(name)) == "stub" && !header
            if (in_stub) header = NR
            next
        }
        in_stub && !key && index(line, "=") &&
            tolower(trim(substr(line, 1, index(line, "=") - 1))) == "ipaddress" {
            key = NR
            value = trim(substr(line, index(line, "=") + 1))
            if (value ~ /^".*"$/) value = substr(value, 2, length(value) - 2)
        }
        END { print header + 0, key + 0, value }' "$1"
}

# stub_host_in FILE: the stub host that a settings file names, empty for none.
stub_host_in() {
    local header key value
    read -r header key value <<<"$(stub_section "$1")"
    echo "$value"
}

# ensure_stub_host FILE: a settings file that names no stub host gets
# IpAddress=. (this machine) in its [Stub] section, made if need be; nothing
# else of the file changes. Sets stub_host_added to 1 when it wrote.
ensure_stub_host() {
    local ini=$1 eol=$'\r\n' cr=$'\r' header key value
    stub_host_added=0
    read -r header key value <<<"$(stub_section "$ini")"
    [ -z "$value" ] || return 0
    stub_host_added=1
    if [ ! -s "$ini" ]; then
        printf '[Stub]%sIpAddress=.%s' "$eol" "$eol" >"$ini"
        return 0
    fi
    # The file's own line ends.
    if ! head -n 1 "$ini" | grep -q $'\r$'; then eol=$'\n' cr=""; fi
    if [ "$key" != 0 ]; then
        sed -i "${key}s/=.*/=.${cr}/" "$ini"
    elif [ "$header" != 0 ]; then
        sed -i "${header}a IpAddress=.${cr}" "$ini"
    else
        [ -z "$(tail -c 1 "$ini")" ] || printf '%s' "$eol" >>"$ini"
        printf '%s[Stub]%sIpAddress=.%s' "$eol" "$eol" "$eol" >>"$ini"
    fi
}

# await_serving PID LOG: waits until the stub started as PID says in LOG that
# it serves. 0 then; 3 when it ended because another stub device program
# serves the pipes already; 1 for any other end, with its output shown.
await_serving() {
    local pid=$1 log=$2 code=0
    for _ in $(seq 100); do
        grep -q '^[0-9:.]* serving ' "$log" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null || code=$?
        # The stub's exit code when it cannot make the pipes: they are taken.
        [ "$code" != 4 ] || return 3
    fi
    echo "The stub device program did not start:" >&2
    stub_log "$log" >&2
    return 1
}

# start_stub [stub options...]: starts a stub held by this script, which ends
# with it (or with stop_stub), once the settings file names a stub host.
# Returns as await_serving does.
start_stub() {
    local bin
    bin="$(stub_bin)"
    ensure_stub_host "$bin/Tandrelo.ini"
    stub_work="$(mktemp -d)"
    # The stub reads its standard input only to see it end (--stdin): a FIFO
    # held open here keeps it serving until stop_stub closes it.
    mkfifo "$stub_work/stdin"
    wine "$bin/tandrelo-stub.exe" --stdin "$@" <"$stub_work/stdin" >"$stub_work/log" 2>&1 &
    stub_pid=$!
    exec 3>"$stub_work/stdin"
    await_serving "$stub_pid" "$stub_work/log"
}

# stop_stub: the end of its standard input stops the stub; one that does not
# stop is ended.
stop_stub() {
    [ -n "$stub_pid" ] || return 0
    { exec 3>&-; } 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$stub_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$stub_pid" 2>/dev/null || true
    wait "$stub_pid" 2>/dev/null || true
    stub_pid=""
}

# What the stub printed (or the program whose log is given), indented.
stub_log() { sed 's/\r$//; s/^/  /' "${1:-$stub_work/log}"; }

stub_cleanup() {
    stop_stub
    { exec 3>&-; } 2>/dev/null || true
    [ -z "$stub_work" ] || rm -rf "$stub_work"
}
