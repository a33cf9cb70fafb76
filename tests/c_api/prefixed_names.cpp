// A C++ application whose own names and other headers take the short ones:
// GDI+'s Ok under "using namespace Gdiplus", and a Timeout of its own. With
// TANDRELO_NO_BARE_NAMES before the include it compiles, and the prefixed
// names do the work. It is part of the build, so a clash fails make.
#undef WIN32_LEAN_AND_MEAN  // gdiplus.h needs the whole of windows.h, as applications have it
#include <windows.h>

#include <gdiplus.h>
using namespace Gdiplus;

#include <cstdio>
#include <cstring>

enum { Idle, Busy, Timeout };

#define TANDRELO_NO_BARE_NAMES
#include "tandrelo.h"

static_assert(TandreloTimeout == 0x2021000F && TandreloTypeStub == -2, "prefixed values");

int main() {
    const Status drawn = Ok;  // Gdiplus::Ok
    const int state = Timeout;  // the application's own
    TandreloDevice device = nullptr;
    TandreloDeviceType type = TandreloTypeKT4100Kestrune;
    char name[64] = "";
    int32_t length = sizeof name;
    const TandreloStatusCode named = Tandrelo_GetDriverIdName(type, name, &length);
    const TandreloStatusCode last = Tandrelo_GetLastError(device);
    const bool ok = drawn == Gdiplus::Ok && state == 2 && named == TandreloOk && last == TandreloOk &&
                    std::strcmp(Tandrelo_GetStatusName(TandreloTimeout), "Timeout") == 0 &&
                    std::strcmp(name, "KT-4100 Series (Kestrune)") == 0;
    std::printf("%s\n", ok ? "prefixed names only: ok" : "prefixed names only: wrong values");
    return ok ? 0 : 1;
}
