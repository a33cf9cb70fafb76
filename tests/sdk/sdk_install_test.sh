#!/usr/bin/env bash
# The SDK as an application developer receives it: installed into a fresh
# prefix; the guide's example project configured against it with
# find_package (same toolchain file), built, and run under Wine against the
# stub device program, as is the installed tandrelo.exe. Where clang and
# lld-link are at hand, the guide's MSVC recipe is followed too, with them in
# place of cl and link. Runs inside scripts/with-wine.sh (ctest).
# Usage: sdk_install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
sdk=$work/sdk
source "$source/scripts/stub-lib.sh"
trap 'stub_cleanup; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run_logged() {  # name command...: the command's output is shown only when it fails
    local name=$1; shift
    "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "$name"; }
}

run_logged install cmake --install "$build" --prefix "$sdk"
for file in bin/Tandrelo.dll bin/tandrelo.exe bin/tandrelo-stub.exe include/tandrelo.h \
            lib/libTandrelo.dll.a lib/Tandrelo.def lib/tandrelo_stubs.c \
            lib/cmake/Tandrelo/TandreloConfig.cmake lib/cmake/Tandrelo/TandreloConfigVersion.cmake \
            doc/api.md doc/examples/send_receive.c doc/examples/CMakeLists.txt README.md LICENSE \
            doc/stub-examples/fixed-reply.rules doc/stub-examples/slow.rules \
            doc/stub-examples/ready-then-pieces.rules doc/stub-examples/silent.rules; do
    [ -f "$sdk/$file" ] || fail "the SDK lacks $file"
done
compgen -G "$sdk/node/tandrelo-*.tgz" >/dev/null || fail "the SDK lacks the Node.js package in node/"
diff <(sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)@[0-9]*$/\1/p' "$source/api/exports.def") \
     <(sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)$/\1/p' "$sdk/lib/Tandrelo.def") ||
    fail "lib/Tandrelo.def does not list the DLL's exports"

configure() {  # source-dir build-dir
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
          -DCMAKE_PREFIX_PATH="$sdk"
}
run_logged configure-example configure "$sdk/doc/examples" "$work/app"
run_logged build-example cmake --build "$work/app"
[ -f "$work/app/Tandrelo.dll" ] || fail "the example's build did not put Tandrelo.dll beside it"

# The package is version 1.6.15.5: a request for 2 is refused.
mkdir "$work/too-new"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(TooNew C)\nfind_package(Tandrelo 2 REQUIRED)\n' \
    >"$work/too-new/CMakeLists.txt"
if configure "$work/too-new" "$work/too-new/build" >"$work/too-new.log" 2>&1; then
    fail "find_package(Tandrelo 2) accepted version 1.6.15.5"
fi
grep -q 'TandreloConfig.cmake, version: 1.6.15.5' "$work/too-new.log" ||
    { cat "$work/too-new.log" >&2; fail "find_package(Tandrelo 2) failed for another reason"; }

# The stub device program of the SDK, echoing, on this machine.
STUB_BIN="$sdk/bin" start_stub --echo || fail "the stub device program did not start"
printf '[Stub]\r\nIpAddress=.\r\n' >"$work/app/Tandrelo.ini"

output=$(cd "$work/app" && wine ./send_receive.exe -2 </dev/null 2>&1) || fail "send_receive -2: $output"
[ "$(tr -d '\r' <<<"$output")" = $'sent 6 bytes\nreply of 6 bytes: 02 50 49 4e 47 03' ] ||
    fail "send_receive -2 printed: $output"

output=$(wine "$sdk/bin/tandrelo.exe" xfer -2 "[STX]PING[ETX]" 16 </dev/null 2>&1) ||
    fail "tandrelo xfer: $output"
grep -q 'received 6 bytes: \[STX\]PING\[ETX\]' <<<"$output" || fail "tandrelo xfer printed: $output"
stop_stub

if command -v clang >/dev/null && command -v lld-link >/dev/null; then
    msvc=$work/msvc
    mkdir "$msvc"
    cp "$sdk/lib/Tandrelo.def" "$sdk/lib/tandrelo_stubs.c" "$msvc/"
    sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)$/    (void*)\1,/p' "$sdk/lib/Tandrelo.def" >"$msvc/exports.inc"
    cd "$msvc"
    run_logged msvc-stubs clang --target=i686-pc-windows-msvc -c tandrelo_stubs.c -o tandrelo_stubs.obj
    run_logged msvc-implib lld-link /nologo /dll /noentry /nodefaultlib /machine:x86 /def:Tandrelo.def \
        tandrelo_stubs.obj /out:tandrelo_stubs.dll /implib:Tandrelo.lib
    run_logged msvc-client clang --target=i686-pc-windows-msvc -ffreestanding -fno-builtin \
        -I"$sdk/include" -I"$msvc" -c "$source/tests/sdk/msvc_client.c" -o client.obj
    run_logged msvc-link lld-link /nologo /entry:start /subsystem:console /nodefaultlib /machine:x86 \
        client.obj Tandrelo.lib /out:client.exe
    mkdir run
    cp client.exe "$sdk/bin/Tandrelo.dll" run/
    code=0
    wine run/client.exe </dev/null >/dev/null 2>&1 || code=$?
    [ "$code" = 0 ] || fail "the program linked through the MSVC-style Tandrelo.lib exited with $code"
    echo "ok: installed, built with find_package, ran against the stub; MSVC recipe checked"
else
    echo "ok: installed, built with find_package, ran against the stub (no clang/lld-link: MSVC recipe not checked)"
fi
