/*
 * Builds path strings in buffers the caller owns, for narrow and wide characters. Both
 * ReplaceExtension overloads share the Replace template, while LongPathForm handles wide paths
 * alone. Each empties out first and copies only once the whole result is known to fit, so a
 * failure never leaves half a path.
 */
#include "sibling_path.h"

#include <cstring>
#include <cwchar>

namespace {

std::size_t Length(const char* s) { return std::strlen(s); }
std::size_t Length(const wchar_t* s) { return std::wcslen(s); }

template <typename Char>
bool Replace(const Char* path, const Char* extension, Char* out, std::size_t capacity) {
    if (capacity == 0) return false;
    out[0] = Char('\0');

    std::size_t stem = Length(path);
    // Searches backwards and stops at a separator, so a dot in a directory name is not taken:
    // "C:\a.b\log" keeps its full length as the stem.
    for (std::size_t i = stem; i > 0; --i) {
        const Char c = path[i - 1];
        if (c == Char('\\') || c == Char('/') || c == Char(':')) break;
        if (c == Char('.')) {
            stem = i - 1;
            break;
        }
    }
    const std::size_t tail = Length(extension);
    // Equality fails too, because the NUL needs a place: 6 + 4 characters need a capacity of 11.
    if (stem + tail >= capacity) return false;

    std::memcpy(out, path, stem * sizeof(Char));
    std::memcpy(out + stem, extension, (tail + 1) * sizeof(Char));
    return true;
}

}  // namespace

bool ReplaceExtension(const char* path, const char* extension, char* out, std::size_t capacity) {
    return Replace(path, extension, out, capacity);
}

bool ReplaceExtension(const wchar_t* path, const wchar_t* extension, wchar_t* out,
                      std::size_t capacity) {
    return Replace(path, extension, out, capacity);
}

bool LongPathForm(const wchar_t* path, wchar_t* out, std::size_t capacity) {
    if (capacity == 0) return false;
    out[0] = L'\0';
    const std::size_t n = std::wcslen(path);
    const bool prefixed = n >= 4 && path[0] == L'\\' && path[1] == L'\\' &&
                          (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\';
    const wchar_t* prefix = L"";
    const wchar_t* rest = path;
    if (!prefixed && n >= kShortPathLimit) {
        if (path[0] == L'\\' && path[1] == L'\\') {
            prefix = L"\\\\?\\UNC\\";
            // Skips the share's two backslashes, which the prefix replaces: "\\srv\x" becomes
            // "\\?\UNC\srv\x".
            rest = path + 2;
        } else {
            prefix = L"\\\\?\\";
        }
    }
    const std::size_t head = std::wcslen(prefix);
    const std::size_t tail = std::wcslen(rest);
    if (head + tail >= capacity) return false;
    std::memcpy(out, prefix, head * sizeof(wchar_t));
    std::memcpy(out + head, rest, (tail + 1) * sizeof(wchar_t));
    return true;
}
