#include "sibling_path.h"

#include <cstring>

bool ReplaceExtension(const char* path, const char* extension, char* out, std::size_t capacity) {
    if (capacity == 0) return false;
    out[0] = '\0';

    std::size_t stem = std::strlen(path);
    for (std::size_t i = stem; i > 0; --i) {
        const char c = path[i - 1];
        if (c == '\\' || c == '/' || c == ':') break;
        if (c == '.') {
            stem = i - 1;
            break;
        }
    }
    const std::size_t tail = std::strlen(extension);
    if (stem + tail >= capacity) return false;

    std::memcpy(out, path, stem);
    std::memcpy(out + stem, extension, tail + 1);
    return true;
}
