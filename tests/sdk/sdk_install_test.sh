#!/usr/bin/env bash
# The SDK as an application developer receives it: installed into a fresh
# prefix from this build and, when given, the other architecture's build; the
# guide's example project configured against it with find_package for this
# build's architecture (same toolchain file), which must pick that
# architecture's DLL, built, and run under Wine against the SDK's stub device
# program, as is the installed tandrelo.exe. Where clang and lld-link are at
# hand, the guide's MSVC recipe for the architecture is followed too, with
# them in place of cl, lib and link. Runs inside scripts/with-wine.sh (ctest).
# Usage: sdk_install_test.sh BUILD_DIR SOURCE_DIR x86|x64 [PEER_BUILD_DIR]
set -euo pipefail
build=$1 source=$2 arch=$3 peer=${4:-}
work=$(mktemp -d)
sdk=$work/sdk
source "$source/scripts/stub-lib.sh"
trap 'stub_cleanup; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run_logged() {  # name command...: the command's output is shown only when it fails
    local name=$1; shift
    "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "$name"; }
}
case $arch in
    x86) other=x64 toolchain=mingw-i686.cmake msvc_target=i686-pc-windows-msvc machine=x86 ;;
    x64) other=x86 toolchain=mingw-x86_64.cmake msvc_target=x86_64-pc-windows-msvc machine=x64 ;;
    *) fail "unknown architecture $arch" ;;
esac

run_logged install cmake --install "$build" --prefix "$sdk"
archs=("$arch")
if [ -n "$peer" ]; then
    run_logged install-peer cmake --install "$peer" --prefix "$sdk"
    archs+=("$other")
fi
for file in include/tandrelo.h lib/cmake/Tandrelo/TandreloConfig.cmake \
            lib/cmake/Tandrelo/TandreloConfigVersion.cmake doc/api.md doc/examples/send_receive.c \
            doc/examples/CMakeLists.txt README.md LICENSE \
            doc/stub-examples/fixed-reply.rules doc/stub-examples/slow.rules \
            doc/stub-examples/ready-then-pieces.rules doc/stub-examples/silent.rules; do
    [ -f "$sdk/$file" ] || fail "the SDK lacks $file"
done
for a in "${archs[@]}"; do
    files=(bin/$a/Tandrelo.dll bin/$a/Tandrelo.dll.debug bin/$a/tandrelo.exe bin/$a/tandrelo-stub.exe
           lib/$a/libTandrelo.dll.a lib/$a/Tandrelo.def)
    [ "$a" != x86 ] || files+=(lib/x86/tandrelo_stubs.c)
    for file in "${files[@]}"; do
        [ -f "$sdk/$file" ] || fail "the SDK lacks $file"
    done
    run_logged "check-dll-$a" bash "$source/scripts/check-dll.sh" "$sdk/bin/$a/Tandrelo.dll" \
        "$source/api/exports.def" "$a" "$sdk/lib/$a/libTandrelo.dll.a"
    run_logged "check-debug-link-$a" bash "$source/scripts/check-debug-link.sh" "$sdk/bin/$a/Tandrelo.dll" "$a"
    diff <(sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)@[0-9]*$/\1/p' "$source/api/exports.def") \
         <(sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)$/\1/p' "$sdk/lib/$a/Tandrelo.def") ||
        fail "lib/$a/Tandrelo.def does not list the DLL's exports"
done
# The 32-bit build packs the Node.js package.
if [[ " ${archs[*]} " == *" x86 "* ]]; then
    compgen -G "$sdk/node/tandrelo-*.tgz" >/dev/null || fail "the SDK lacks the Node.js package in node/"
fi

configure() {  # source-dir build-dir
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$toolchain" \
          -DCMAKE_PREFIX_PATH="$sdk"
}
run_logged configure-example configure "$sdk/doc/examples" "$work/app"
run_logged build-example cmake --build "$work/app"
[ -f "$work/app/Tandrelo.dll" ] || fail "the example's build did not put Tandrelo.dll beside it"
cmp -s "$work/app/Tandrelo.dll" "$sdk/bin/$arch/Tandrelo.dll" ||
    fail "the package gave a $arch build another DLL than bin/$arch/Tandrelo.dll"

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
STUB_BIN="$sdk/bin/$arch" start_stub --echo || fail "the stub device program did not start"
printf '[Stub]\r\nIpAddress=.\r\n' >"$work/app/Tandrelo.ini"

output=$(cd "$work/app" && wine ./send_receive.exe -2 </dev/null 2>&1) || fail "send_receive -2: $output"
[ "$(tr -d '\r' <<<"$output")" = $'sent 6 bytes\nreply of 6 bytes: 02 50 49 4e 47 03' ] ||
    fail "send_receive -2 printed: $output"

output=$(wine "$sdk/bin/$arch/tandrelo.exe" xfer -2 "[STX]PING[ETX]" 16 </dev/null 2>&1) ||
    fail "tandrelo xfer: $output"
grep -q 'received 6 bytes: \[STX\]PING\[ETX\]' <<<"$output" || fail "tandrelo xfer printed: $output"
stop_stub

if command -v clang >/dev/null && command -v lld-link >/dev/null && command -v llvm-dlltool >/dev/null; then
    msvc=$work/msvc
    mkdir "$msvc"
    cp "$sdk/lib/$arch/Tandrelo.def" "$msvc/"
    sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)$/    (void*)\1,/p' "$sdk/lib/$arch/Tandrelo.def" >"$msvc/exports.inc"
    cd "$msvc"
    if [ "$arch" = x86 ]; then
        # cl /c tandrelo_stubs.c, then link /dll /def with the stand-ins.
        cp "$sdk/lib/x86/tandrelo_stubs.c" "$msvc/"
        run_logged msvc-stubs clang --target=$msvc_target -c tandrelo_stubs.c -o tandrelo_stubs.obj
        run_logged msvc-implib lld-link /nologo /dll /noentry /nodefaultlib /machine:x86 \
            /def:Tandrelo.def tandrelo_stubs.obj /out:tandrelo_stubs.dll /implib:Tandrelo.lib
    else
        # lib /def:Tandrelo.def /machine:x64 (llvm-lib 14 takes no /def).
        run_logged msvc-implib llvm-dlltool -m i386:x86-64 -d Tandrelo.def -l Tandrelo.lib
    fi
    run_logged msvc-client clang --target=$msvc_target -ffreestanding -fno-builtin \
        -I"$sdk/include" -I"$msvc" -c "$source/tests/sdk/msvc_client.c" -o client.obj
    run_logged msvc-link lld-link /nologo /entry:start /subsystem:console /nodefaultlib \
        /machine:$machine client.obj Tandrelo.lib /out:client.exe
    mkdir run
    cp client.exe "$sdk/bin/$arch/Tandrelo.dll" run/
    code=0
    wine run/client.exe </dev/null >/dev/null 2>&1 || code=$?
    [ "$code" = 0 ] || fail "the program linked through the MSVC-style Tandrelo.lib exited with $code"
    echo "ok: installed (${archs[*]}), built for $arch with find_package, ran against the stub; MSVC recipe checked"
else
    echo "ok: installed (${archs[*]}), built for $arch with find_package, ran against the stub (no clang/lld-link/llvm-dlltool: MSVC recipe not checked)"
fi
