/* A program built the MSVC way, without a C runtime: it links every export
 * through the Tandrelo.lib that the guide's recipe makes from Tandrelo.def and
 * tandrelo_stubs.c, and checks a few answers. Exit code 0 when all is well.
 * exports.inc, written by the test from Tandrelo.def, lists the exports. */
#include "tandrelo.h"

/* The compiler copies array initializers with memcpy; there is no C runtime. */
void* memcpy(void* to, const void* from, __SIZE_TYPE__ count) {
    char* out = (char*)to;
    const char* in = (const char*)from;
    while (count-- > 0) *out++ = *in++;
    return to;
}

static int Same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

int __stdcall start(void* unused) {
    /* Taking each address makes the loader resolve every import by name. */
    void* exports[] = {
#include "exports.inc"
    };
    volatile char info[32];
    char path[64];
    int32_t length = sizeof path;
    unsigned i;
    (void)unused;
    for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        if (exports[i] == 0) return 10;
    }
    for (i = 0; i < sizeof info; ++i) info[i] = 0;
    Tandrelo_GetModuleInfo((char*)info);
    if (!Same((const char*)info, "Tandrelo") || !Same((const char*)info + 16, "1.6.15.5")) return 11;
    if (!Same(Tandrelo_GetStatusName(Timeout), "Timeout")) return 12;
    if (Tandrelo_GetDevicePath(TypeKT4100Kestrune, 3, path, &length) != Ok) return 13;
    if (!Same(path, "\\\\.\\Kestrune3") || length != 13) return 14;
    if (Tandrelo_GetLastError(0) != Ok) return 15;
    return 0;
}
