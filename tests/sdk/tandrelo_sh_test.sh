#!/usr/bin/env bash
# scripts/tandrelo.sh and scripts/stub.sh as a user runs them, on copies of the
# programs in a directory of their own (STUB_BIN): a scripted stub the user
# started answers, and the user's settings stay as they were written. Runs
# inside scripts/with-wine.sh (ctest), whose server the scripts join.
# Usage: tandrelo_sh_test.sh BUILD_DIR SOURCE_DIR [BIN_DIR, the programs' folder]
set -euo pipefail
build=$1 source=$2 built=${3:-$1/bin}
work=$(mktemp -d)
bin=$work/bin
mkdir "$bin" "$work/empty"
cp "$built/Tandrelo.dll" "$built/tandrelo.exe" "$built/tandrelo-stub.exe" "$bin/"
export BUILD_DIR=$build STUB_BIN=$bin
trap '"$source/scripts/stub.sh" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
tandrelo() { "$source/scripts/tandrelo.sh" "$@" 2>&1 | tr -d '\r'; }
stub() { "$source/scripts/stub.sh" "$@"; }
# What tandrelo.exe says of the stub device, without the script starting one.
stub_row() { wine "$bin/tandrelo.exe" list </dev/null 2>&1 | tr -d '\r' | grep 'DALVORN Stub Device'; }

# Nothing asked, or nothing built yet: the usage, or what to do, and a failure.
code=0
output=$(tandrelo) || code=$?
[ "$code" = 1 ] && grep -q '^Usage: scripts/tandrelo.sh' <<<"$output" || fail "no arguments: $code $output"
code=0
output=$(STUB_BIN=$work/empty tandrelo xfer -2 PING 16) || code=$?
[ "$code" = 1 ] && grep -q 'tandrelo.exe is not built yet: run make first' <<<"$output" ||
    fail "before make: $code $output"

# The user's settings: the log off, a section of their own, no stub host.
printf '[ErrorLog]\r\nEnable=0\r\n\r\n[Tools]\r\nEditor=notepad' >"$bin/Tandrelo.ini"
# After a run: the same bytes, and the stub host added.
printf '[ErrorLog]\r\nEnable=0\r\n\r\n[Tools]\r\nEditor=notepad\r\n\r\n[Stub]\r\nIpAddress=.\r\n' >"$work/expected.ini"
settings_kept() { cmp -s "$bin/Tandrelo.ini" "$work/expected.ini"; }
cat >"$work/user.rules" <<'EOF'
on "PING"
  reply "PONG from the user's stub"
EOF

# The user's scripted stub, started in the background, answers both runs and
# is still serving after them.
stub start --script "$work/user.rules" >/dev/null || fail "stub.sh start"
for run in 1 2; do
    output=$(tandrelo xfer -2 PING 64) || fail "run $run: $output"
    grep -q "received 25 bytes: PONG from the user's stub" <<<"$output" || fail "run $run printed: $output"
    settings_kept || fail "run $run left the settings as: $(cat -A "$bin/Tandrelo.ini")"
done
[ "$(grep -c 'a client connected' "$bin/tandrelo-stub.log")" = 2 ] || fail "the user's stub saw: $(cat "$bin/tandrelo-stub.log")"
stub status >/dev/null || fail "the user's stub is gone after the runs"
# Enable=0 holds: a failed receive writes no log.
code=0
output=$(tandrelo recv -2 4 --timeout 100) || code=$?
[ "$code" = 17 ] || fail "recv without a reply: $code $output"
[ ! -e "$bin/Tandrelo.log" ] || fail "the log was written with [ErrorLog] Enable=0"
stub stop >/dev/null
stub status >/dev/null && fail "stub.sh stop left the stub running"
grep -q 'absent' <<<"$(stub_row)" || fail "after stop: $(stub_row)"

# No stub serving: one with the user's options for the command only.
output=$(tandrelo --stub "--script $work/user.rules" xfer -2 PING 64) || fail "--stub: $output"
grep -q "PONG from the user's stub" <<<"$output" || fail "--stub printed: $output"
grep -q 'absent' <<<"$(stub_row)" || fail "the script's own stub outlived it: $(stub_row)"

# --trace: the stub's packets are shown after the command, and --echo is added
# when the options give no answers of their own.
for options in "--echo --trace" "--trace"; do
    output=$(tandrelo --stub "$options" xfer -2 "[STX]PING[ETX]" 16) || fail "--stub \"$options\": $output"
    grep -q 'received 6 bytes: \[STX\]PING\[ETX\]' <<<"$output" || fail "--stub \"$options\" printed: $output"
    grep -q 'the stub device program printed:' <<<"$output" || fail "--stub \"$options\" showed no trace: $output"
    grep -q '02 50 49 4e 47 03' <<<"$output" || fail "--stub \"$options\": no data in the trace: $output"
done

# An echoing stub keeps what one run sent for the next run to read.
stub start --echo >/dev/null || fail "stub.sh start --echo"
output=$(tandrelo send -2 "[STX]HI[ETX]") || fail "send: $output"
output=$(tandrelo recv -2 16) || fail "recv: $output"
[ "$(head -n 1 <<<"$output")" = "[02][48][49][03]" ] || fail "recv after send printed: $output"
stub stop >/dev/null
settings_kept || fail "the settings changed: $(cat -A "$bin/Tandrelo.ini")"
echo "ok: the user's stub answered, the settings kept their sections, the echo outlived a run"
