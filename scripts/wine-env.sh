# Sourced: the private Wine prefix inside the build tree.
#
# A 64-bit prefix: it runs 32-bit and 64-bit programs side by side, as 64-bit
# Windows does, and so lets a 32-bit stub or claim holder meet a 64-bit
# application (named objects and pipes belong to the prefix's server). Both
# suites pass in it as they did in a 32-bit one, at the same speed. make test
# runs the 64-bit suite in a prefix of the 64-bit tree's (BUILD_DIR set to it)
# beside the 32-bit one (scripts/test.sh): the device tests of one suite would
# share device names and pipes with those of the other in one prefix.
: "${BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
# The 64-bit build tree and the folder of its DLL and tools (as the Makefile has them).
: "${BUILD64_DIR:=$BUILD_DIR/x64}"
: "${BIN64_DIR:=$BUILD_DIR/bin64}"
export BUILD_DIR BUILD64_DIR BIN64_DIR
# TANDRELO_WINEPREFIX: another prefix, for a test that runs beside the others
# in a prefix and server of its own (tests/faults/CMakeLists.txt).
export WINEPREFIX="${TANDRELO_WINEPREFIX:-$BUILD_DIR/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
