/*
 * Makes variants of a trace path by putting an infix before its extension, and reads a size bound
 * from decimal text. It is pure string work and never touches the disk.
 */
#include <cstdio>
#include <cstring>

#include "trace_file.h"
#include "trace.h"

namespace trace {

namespace {

// Where the extension starts: the last '.' of the file name, or its end.
size_t ExtensionAt(const char* path) {
    const size_t n = std::strlen(path);
    // A separator met before any dot means the file name has no extension, so "a.b\s" gives its
    // end and not the folder's dot.
    for (size_t i = n; i > 0; --i) {
        const char c = path[i - 1];
        if (c == '\\' || c == '/' || c == ':') break;
        if (c == '.') return i - 1;
    }
    return n;
}

bool Insert(const char* path, const char* infix, char* out, size_t capacity) {
    const size_t at = ExtensionAt(path);
    const int n = std::snprintf(out, capacity, "%.*s%s%s", static_cast<int>(at), path, infix, path + at);
    // snprintf returns the length it wanted, so n equal to capacity already means a lost
    // character. A cut name is emptied, not left to be used.
    if (n < 0 || static_cast<size_t>(n) >= capacity) {
        if (capacity > 0) out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

bool RolledName(const char* path, char* out, size_t capacity) { return Insert(path, ".1", out, capacity); }

bool OwnName(const char* path, unsigned long processId, char* out, size_t capacity) {
    char infix[16];
    std::snprintf(infix, sizeof infix, ".%lu", processId);
    return Insert(path, infix, out, capacity);
}

uint64_t ParseMaxBytes(const char* text) {
    uint64_t v = 0;
    bool any = false;
    for (; *text == ' ' || *text == '\t'; ++text) {
    }
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Tested before the multiplication, so v * 10 + 9 still fits 64 bits.
        if (v > (~0ull - 9) / 10) return kDefaultMaxBytes;
        v = v * 10 + static_cast<unsigned>(*text - '0');
        any = true;
    }
    for (; *text == ' ' || *text == '\t'; ++text) {
    }
    if (!any || *text != '\0') return kDefaultMaxBytes;
    return v < kMinMaxBytes ? kMinMaxBytes : v;
}

}  // namespace trace
