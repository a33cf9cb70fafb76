#!/usr/bin/env bash
# Runs every benchmark of the 32-bit build and then of the 64-bit one, each
# against raw Win32 I/O of its own architecture, with the server requests per
# operation beside the times, and the sizes of the DLLs that ship. Runs inside
# scripts/with-wine.sh.
set -euo pipefail
shopt -s nullglob
builds=("32-bit:$BUILD_DIR" "64-bit:$BUILD64_DIR")

# A server of this prefix started afresh, its trace (every request of every
# process, once debugging is on) going to $1.
restart_server() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    wineserver -p "${@:2}" </dev/null >/dev/null 2>"$1"
    wineboot -i </dev/null >/dev/null 2>&1
}

# Server requests per operation between the benchmarks' markers, counted for
# the threads of the process that set them, less those of its simulated
# devices: lines "key library raw".
count_requests() {
    awk '
    function field(name,   rest) {
        if (!match($0, name "=[0-9a-f]+")) return ""
        rest = substr($0, RSTART, RLENGTH)
        return substr(rest, length(name) + 2)
    }
    { tid = substr($1, 1, length($1) - 1) }
    / init_first_thread\(\) = 0 / { pid[field("tid")] = field("pid"); next }
    / new_thread\( process=ffffffff/ { creating[tid] = 1 }
    / new_thread\(\) = 0 / {
        if (creating[tid]) { pid[field("tid")] = pid[tid]; sim[field("tid")] = 0 }
        creating[tid] = 0
    }
    # A thread that stands in for hardware (tests/support/sim_thread_mark.h).
    /TandreloSimThread/ { sim[tid] = 1 }
    /TandreloBench\|begin\|/ {
        match($0, /TandreloBench\|begin\|[^"]*/)
        split(substr($0, RSTART, RLENGTH), part, "|")
        key = part[3]; side = part[4]; ops = part[5]; owner = pid[tid]; n = 0; active = 1
        next
    }
    /TandreloBench\|end/ {
        # less the close of the begin marker
        if (active) perop[key, side] = (n - 1) / ops
        if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
        active = 0
        next
    }
    active && pid[tid] == owner && !sim[tid] && $2 ~ /^[a-z_0-9]+\(/ && $2 !~ /\)$/ && $3 != "=" { n++ }
    END { for (i = 1; i <= keys; ++i) printf "%s %.1f %.1f\n", order[i], perop[order[i], "library"], perop[order[i], "raw"] }
    ' "$1"
}

# Counted first, on a server of their own: once on, its trace stays on.
trace="$BUILD_DIR/bench-trace.txt"
restart_server "$trace" -d1
for build in "${builds[@]}"; do
    dir=${build#*:}
    [ -d "$dir/bench" ] || continue
    : >"$dir/bench/requests.txt"
    for b in "$dir"/bench/kernel_bench.exe "$dir"/bench/stub_bench.exe "$dir"/bench/submit_bench.exe; do
        start=$(wc -l <"$trace")
        TANDRELO_DLL_OVERRIDES=winusb=n "$(dirname "$0")/wine-run.sh" "$b" count </dev/null >/dev/null
        tail -n +"$((start + 1))" "$trace" >"$trace.part"
        count_requests "$trace.part" >>"$dir/bench/requests.txt"
    done
done
rm -f "$trace" "$trace.part"
restart_server /dev/null

found=0
for build in "${builds[@]}"; do
    name=${build%%:*} dir=${build#*:}
    for b in "$dir"/bench/*_bench.exe; do
        found=1
        echo "== $name $(basename "$b")"
        # The WinUSB benchmark runs on the test winusb.dll beside it.
        TANDRELO_BENCH_COUNTS="$dir/bench/requests.txt" TANDRELO_DLL_OVERRIDES=winusb=n \
            "$(dirname "$0")/wine-run.sh" "$b" </dev/null
    done
done
[ $found = 1 ] || echo "no benchmarks built"

# The DLLs as they ship: stripped, their debug information beside them.
for build in "${builds[@]}"; do
    name=${build%%:*} dir=${build#*:}
    [ -f "$dir/CMakeCache.txt" ] || continue
    bin=$(sed -n 's/^TANDRELO_BIN_DIR:[A-Z]*=//p' "$dir/CMakeCache.txt")
    dll="$bin/Tandrelo.dll"
    [ -f "$dll" ] || continue
    bytes=$(stat -c %s "$dll")
    debug="no debug file beside it"
    [ -f "$bin/Tandrelo.dll.debug" ] && debug="debug information $(( $(stat -c %s "$bin/Tandrelo.dll.debug") / 1024 )) KB beside it"
    printf '%-46s %d bytes, %.1f KB (target < 120 KB) %s; %s\n' "$name shipped Tandrelo.dll" "$bytes" \
        "$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1024 }')" "$([ "$bytes" -lt $((120 * 1024)) ] && echo ok || echo OVER)" "$debug"
done
