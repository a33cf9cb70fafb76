# Sourced: the private Wine prefix inside the build tree.
#
# One 64-bit prefix for both builds: it runs 32-bit and 64-bit programs side
# by side, as 64-bit Windows does, and so lets a 32-bit stub or claim holder
# meet a 64-bit application (named objects and pipes belong to the prefix's
# server). Both suites pass in it as they did in a 32-bit one, at the same
# speed; they run one after the other, since the device tests of one suite
# would share device names and pipes with those of the other.
: "${BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
# The 64-bit build tree and the folder of its DLL and tools (as the Makefile has them).
: "${BUILD64_DIR:=$BUILD_DIR/x64}"
: "${BIN64_DIR:=$BUILD_DIR/bin64}"
export BUILD_DIR BUILD64_DIR BIN64_DIR
export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
