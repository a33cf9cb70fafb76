#!/usr/bin/env bash
# The SDK as an application developer receives it: installed into a fresh
# prefix from this build and, when given, the other architecture's build; the
# guide's example project configured against it with find_package for this
# build's architecture (same toolchain file), which must pick that
# architecture's DLL, built, and run under Wine against the SDK's stub device
# program, as is the installed tandrelo.exe; the guide's MinGW-w64 lines, -static
# among them, and tandrelo.pc build the example too, and a cross toolchain file
# with CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY finds the package the guide's
# ways. An MSVC-style caller (clang for the MSVC target, lld-link, no C
# runtime) links the shipped Tandrelo.lib, by hand and through the package, and
# talks to the stub; on x86 lld-link's default /safeseh takes the MinGW import
# library as well. Import libraries made from the shipped Tandrelo.def by the
# guide's recipe (llvm-dlltool, MinGW's dlltool) link and run too. Runs inside
# scripts/with-wine.sh (ctest).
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
    x86) other=x64 toolchain=mingw-i686.cmake gcc=i686-w64-mingw32-gcc msvc_target=i686-pc-windows-msvc
         machine=x86 processor=x86 dlltool_machine=i386 ;;
    x64) other=x86 toolchain=mingw-x86_64.cmake gcc=x86_64-w64-mingw32-gcc msvc_target=x86_64-pc-windows-msvc
         machine=x64 processor=AMD64 dlltool_machine=i386:x86-64 ;;
    *) fail "unknown architecture $arch" ;;
esac
# No tool may be missing: each is part of what is checked.
for tool in clang lld-link llvm-dlltool llvm-readobj llvm-ar pkg-config strings "$gcc"; do
    command -v "$tool" >/dev/null || fail "$tool is missing: make deps installs it"
done

run_logged install cmake --install "$build" --prefix "$sdk"
archs=("$arch")
if [ -n "$peer" ]; then
    run_logged install-peer cmake --install "$peer" --prefix "$sdk"
    archs+=("$other")
fi
for file in include/tandrelo.h lib/cmake/Tandrelo/TandreloConfig.cmake \
            lib/cmake/Tandrelo/TandreloConfigVersion.cmake doc/api.md doc/examples/send_receive.c \
            doc/examples/CMakeLists.txt README.md LICENSE CHANGELOG.md \
            doc/stub-examples/fixed-reply.rules doc/stub-examples/slow.rules \
            doc/stub-examples/ready-then-pieces.rules doc/stub-examples/silent.rules; do
    [ -f "$sdk/$file" ] || fail "the SDK lacks $file"
done
for a in "${archs[@]}"; do
    for file in bin/$a/Tandrelo.dll bin/$a/Tandrelo.dll.debug bin/$a/tandrelo.exe bin/$a/tandrelo-stub.exe \
                lib/$a/libTandrelo.dll.a \
                lib/$a/Tandrelo.lib lib/$a/Tandrelo.def lib/$a/pkgconfig/tandrelo.pc; do
        [ -f "$sdk/$file" ] || fail "the SDK lacks $file"
    done
    run_logged "check-debug-link-$a" bash "$source/scripts/check-debug-link.sh" "$sdk/bin/$a/Tandrelo.dll" "$a"
    for lib in libTandrelo.dll.a Tandrelo.lib; do
        run_logged "check-dll-$a-$lib" bash "$source/scripts/check-dll.sh" "$sdk/bin/$a/Tandrelo.dll" \
            "$source/api/exports.def" "$a" "$sdk/lib/$a/$lib"
        # Nothing of the machine that built it: members named after the DLL.
        members=$(llvm-ar t "$sdk/lib/$a/$lib" | sort -u)
        [ "$members" = Tandrelo.dll ] || fail "lib/$a/$lib has members named otherwise: $members"
        if strings -a "$sdk/lib/$a/$lib" | grep -F -e "$build" -e "$source"; then
            fail "lib/$a/$lib holds a path of the build machine"
        fi
    done
    # x86: as the compiler names them (Name@N), for dlltool -k; x64: plain.
    if [ "$a" = x86 ]; then
        cmp -s "$source/api/exports.def" "$sdk/lib/$a/Tandrelo.def" ||
            fail "lib/$a/Tandrelo.def does not list the decorated names of the DLL's exports"
    else
        diff <(sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)@[0-9]*$/\1/p' "$source/api/exports.def") \
             <(sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)$/\1/p' "$sdk/lib/$a/Tandrelo.def") ||
            fail "lib/$a/Tandrelo.def does not list the DLL's exports"
    fi
done
# The 32-bit build packs the Node.js and .NET packages.
if [[ " ${archs[*]} " == *" x86 "* ]]; then
    compgen -G "$sdk/node/tandrelo-*.tgz" >/dev/null || fail "the SDK lacks the Node.js package in node/"
    version=$(sed -n 's/^#define TANDRELO_VERSION_TEXT "\(.*\)"$/\1/p' "$source/include/tandrelo.h")
    [ -f "$sdk/dotnet/Tandrelo.Net.$version.nupkg" ] || fail "the SDK lacks dotnet/Tandrelo.Net.$version.nupkg"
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

# The stub device program of the SDK, echoing, on this machine, for every
# program built here; each runs from a folder with the DLL and a settings file
# beside it.
STUB_BIN="$sdk/bin/$arch" start_stub --echo || fail "the stub device program did not start"
printf '[Stub]\r\nIpAddress=.\r\n' >"$work/app/Tandrelo.ini"
beside() {  # folder: the DLL and the settings file put in it
    mkdir -p "$1"
    cp "$sdk/bin/$arch/Tandrelo.dll" "$work/app/Tandrelo.ini" "$1/"
}
expect_echo() {  # name exe: the guide's example run against the stub
    local output
    output=$(cd "$(dirname "$2")" && wine "./$(basename "$2")" -2 </dev/null 2>&1) || fail "$1: $output"
    [ "$(tr -d '\r' <<<"$output")" = $'sent 6 bytes\nreply of 6 bytes: 02 50 49 4e 47 03' ] ||
        fail "$1 printed: $output"
}

expect_echo "send_receive built with find_package" "$work/app/send_receive.exe"

output=$(wine "$sdk/bin/$arch/tandrelo.exe" xfer -2 "[STX]PING[ETX]" 16 </dev/null 2>&1) ||
    fail "tandrelo xfer: $output"
grep -q 'received 6 bytes: \[STX\]PING\[ETX\]' <<<"$output" || fail "tandrelo xfer printed: $output"

# The guide's MinGW-w64 command lines for this architecture, as written there
# (<sdk>, main.c and main.exe given), tandrelo.pc's among them.
mingw=$work/mingw
export PKG_CONFIG_LIBDIR="$sdk/lib/$arch/pkgconfig"
beside "$mingw"
mapfile -t lines < <(grep "^$gcc main.c " "$sdk/doc/api.md")
[ "${#lines[@]}" -ge 3 ] || fail "the guide shows ${#lines[@]} MinGW-w64 lines for $arch"
grep -q -- ' -static ' <<<"${lines[*]}" || fail "no MinGW-w64 line of the guide links with -static"
grep -q 'pkg-config' <<<"${lines[*]}" || fail "no MinGW-w64 line of the guide uses tandrelo.pc"
[ "$(pkg-config --modversion tandrelo)" = 1.6.15.5 ] ||
    fail "tandrelo.pc does not give version 1.6.15.5"
n=0
for line in "${lines[@]}"; do
    n=$((n + 1))
    command=${line//<sdk>/$sdk}
    command=${command//main.c/$sdk/doc/examples/send_receive.c}
    command=${command//main.exe/$mingw/line$n.exe}
    run_logged "mingw-line-$n" bash -c "$command"
    expect_echo "the guide's line \"$line\"" "$mingw/line$n.exe"
done

# A cross toolchain file that finds packages only under its roots
# (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY): CMAKE_PREFIX_PATH alone is looked
# for under the root, so the guide names Tandrelo_DIR, or the SDK as one more
# root in the toolchain file.
rooted=$work/rooted
mkdir -p "$rooted"
printf 'include("%s")\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n' "$source/cmake/$toolchain" \
    >"$rooted/only.cmake"
{ cat "$rooted/only.cmake"; printf 'list(APPEND CMAKE_FIND_ROOT_PATH "%s")\n' "$sdk"; } >"$rooted/with-sdk.cmake"
run_logged rooted-tandrelo-dir cmake -S "$sdk/doc/examples" -B "$rooted/by-dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$rooted/only.cmake" -DTandrelo_DIR="$sdk/lib/cmake/Tandrelo"
run_logged rooted-root-path cmake -S "$sdk/doc/examples" -B "$rooted/by-root" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$rooted/with-sdk.cmake"
run_logged rooted-build cmake --build "$rooted/by-root"
cmp -s "$rooted/by-root/Tandrelo.dll" "$sdk/bin/$arch/Tandrelo.dll" ||
    fail "the rooted toolchain's build took another DLL than bin/$arch/Tandrelo.dll"

# MSVC-style: clang for the MSVC target, lld-link, no C runtime and no Windows
# SDK; kernel32 through an import library made here from its three functions.
msvc=$work/msvc
beside "$msvc/run"
sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)\(@[0-9]*\)\{0,1\}$/    (void*)\1,/p' "$sdk/lib/$arch/Tandrelo.def" >"$msvc/exports.inc"
if [ "$arch" = x86 ]; then
    printf 'LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n    ExitProcess@4\n'
else
    printf 'LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle\n    WriteFile\n    ExitProcess\n'
fi >"$msvc/kernel32.def"
run_logged msvc-kernel32 llvm-dlltool -m "$dlltool_machine" -k -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
run_logged msvc-compile clang --target=$msvc_target -ffreestanding -fno-builtin -Werror \
    -I"$sdk/include" -I"$msvc" -c "$source/tests/sdk/msvc_client.c" -o "$msvc/client.obj"
run_msvc_client() {  # name exe
    local output code=0
    cp "$2" "$msvc/run/client.exe"
    output=$(wine "$msvc/run/client.exe" </dev/null 2>&1) || code=$?
    [ "$code" = 0 ] && [ "$(tr -d '\r' <<<"$output")" = "echoed 6 bytes" ] ||
        fail "$1 exited with $code: $output"
}
# lld-link's defaults otherwise: /safeseh on x86, among them.
for lib in Tandrelo.lib libTandrelo.dll.a; do
    run_logged "msvc-link-$lib" lld-link /nologo /entry:start /subsystem:console /nodefaultlib \
        /machine:$machine "$msvc/client.obj" "$sdk/lib/$arch/$lib" "$msvc/kernel32.lib" /out:"$msvc/client-$lib.exe"
    imports=$(llvm-readobj --coff-imports "$msvc/client-$lib.exe" |
              awk '/Name: /{dll=$2} dll=="Tandrelo.dll" && /Symbol: /{print $2}' | sort)
    [ "$imports" = "$(sed -n 's/^ *\(Tandrelo_[A-Za-z]*\)\(@[0-9]*\)\{0,1\}$/\1/p' "$sdk/lib/$arch/Tandrelo.def" | sort)" ] ||
        fail "the MSVC-style program linked with $lib imports from Tandrelo.dll: $imports"
    run_msvc_client "the MSVC-style program linked with $lib" "$msvc/client-$lib.exe"
done

# An import library of one's own from Tandrelo.def, by the guide's recipe for
# this architecture: llvm-dlltool's for lld-link, MinGW's dlltool's for gcc.
own=$work/own
mkdir -p "$own"
dlltool=${gcc%-gcc}-dlltool
command -v "$dlltool" >/dev/null || fail "$dlltool is missing: make deps installs it"
mapfile -t recipe < <(grep -E "^(llvm-dlltool|$dlltool) .*lib/$arch/Tandrelo.def" "$sdk/doc/api.md")
[ "${#recipe[@]}" = 2 ] || fail "the guide shows ${#recipe[@]} dlltool lines for $arch, not 2"
for line in "${recipe[@]}"; do
    run_logged "own-implib-${line%% *}" bash -c "cd '$own' && ${line//<sdk>/$sdk}"
done
[ -f "$own/own.lib" ] && [ -f "$own/libown.a" ] || fail "the guide's dlltool lines made no own.lib and libown.a"
run_logged msvc-link-own lld-link /nologo /entry:start /subsystem:console /nodefaultlib \
    /machine:$machine "$msvc/client.obj" "$own/own.lib" "$msvc/kernel32.lib" /out:"$msvc/client-own.exe"
run_msvc_client "the MSVC-style program linked with llvm-dlltool's own.lib" "$msvc/client-own.exe"
run_logged mingw-link-own "$gcc" "$sdk/doc/examples/send_receive.c" -I"$sdk/include" "$own/libown.a" \
    -o "$mingw/own.exe"
expect_echo "the example linked with $dlltool's libown.a" "$mingw/own.exe"

# The same through the CMake package, which must give an MSVC-ABI compiler
# Tandrelo.lib.
cat >"$msvc/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET $msvc_target)
set(CMAKE_C_FLAGS_INIT "-ffreestanding -fno-builtin")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wl,/nodefaultlib,/entry:main,/manifest:no")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
TOOLCHAIN
mkdir "$msvc/project"
cat >"$msvc/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(MsvcClient C)
find_package(Tandrelo 1.6 REQUIRED)
get_target_property(implib Tandrelo::Tandrelo IMPORTED_IMPLIB)
message(STATUS "Tandrelo import library: ${implib}")
add_executable(client ${CLIENT_DIR}/msvc_client.c)
target_include_directories(client PRIVATE ${CLIENT_DIR})
target_link_libraries(client PRIVATE Tandrelo::Tandrelo ${CLIENT_DIR}/kernel32.lib)
target_link_options(client PRIVATE -Wl,/entry:start)
PROJECT
cp "$source/tests/sdk/msvc_client.c" "$msvc/"
run_logged msvc-cmake cmake -S "$msvc/project" -B "$msvc/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" \
    -DCMAKE_TOOLCHAIN_FILE="$msvc/toolchain.cmake" -DCLIENT_DIR="$msvc"
grep -qxF -- "-- Tandrelo import library: $sdk/lib/$arch/Tandrelo.lib" "$work/msvc-cmake.log" ||
    { cat "$work/msvc-cmake.log" >&2; fail "the package gave an MSVC-ABI build another import library"; }
run_logged msvc-cmake-build cmake --build "$msvc/cmake"
run_msvc_client "the MSVC-style program built with find_package" "$msvc/cmake/client.exe"
stop_stub
echo "ok: installed (${archs[*]}); $arch built with find_package, the guide's ${#lines[@]} MinGW-w64 lines," \
     "a rooted toolchain, MSVC-style with Tandrelo.lib (lld-link, the package), and import libraries made" \
     "from Tandrelo.def by the guide's recipe, all run against the stub"
