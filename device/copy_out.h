// Text handed back to a caller who gives a buffer and its size: the whole
// text when it fits, else the empty text, and always the text's length.
#pragma once

#include <cstdint>
#include <cstring>

// length null: the caller vouches for the size and the whole text is copied.
// buffer null: only the length is given back. A size of 0 is never written.
inline void CopyOutText(const char* text, char* buffer, int32_t* length) {
    const int32_t n = static_cast<int32_t>(std::strlen(text));
    if (buffer != nullptr && (length == nullptr || *length > n)) {
        std::memcpy(buffer, text, n + 1);
    } else if (buffer != nullptr && *length >= 1) {
        buffer[0] = '\0';
    }
    if (length != nullptr) *length = n;
}
