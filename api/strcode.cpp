#include "strcode.h"

#include <cstring>

namespace {

constexpr int kTokenChars = 3;

// The ASCII control characters 0 to 31 by name. Form feed is "FF*" so that
// [FF] stays the byte 0xFF.
const char kControlNames[32][6] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF*", "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// A bracket token: up to three characters, up to the first ']' or the end.
std::size_t ReadToken(const char* from, char* token) {
    std::size_t n = 0;
    while (n < kTokenChars && from[n] != '\0' && from[n] != ']') {
        token[n] = from[n];
        ++n;
    }
    token[n] = '\0';
    return n;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads as scanf's %x does: blanks, a sign, a 0x prefix, then the digits as
// far as they go; false when not even the 0 of a prefix is there. Not scanf
// itself: the runtime's takes memory for its state and writes through null
// when it gets none.
bool ReadHex(const char* s, unsigned* value) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    const bool negative = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    bool any = false;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        any = true;
        s += 2;
    }
    unsigned v = 0;
    for (; HexDigit(*s) >= 0; ++s) {
        v = v * 16 + static_cast<unsigned>(HexDigit(*s));
        any = true;
    }
    if (!any) return false;
    *value = negative ? 0u - v : v;
    return true;
}

uint8_t TokenByte(const char* token) {
    for (int value = 0; value < 32; ++value) {
        if (std::strcmp(token, kControlNames[value]) == 0) return static_cast<uint8_t>(value);
    }
    // Not a name: hexadecimal as far as it reads ("cr" is 0x0C); nothing is 0.
    unsigned value = 0;
    if (!ReadHex(token, &value)) return 0;
    return static_cast<uint8_t>(value);
}

}  // namespace

std::size_t EncodeStrcode(const char* text, std::size_t n, uint8_t* bytes) {
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < n) {
        if (text[i] != '[') {
            bytes[written++] = static_cast<uint8_t>(text[i]);
            ++i;
            continue;
        }
        ++i;
        char token[kTokenChars + 1];
        const std::size_t length = ReadToken(text + i, token);
        if (length == 0) {
            // "[]" and a bracket at the end stand for the bracket itself; the
            // character after it goes with it.
            bytes[written++] = '[';
            ++i;
            continue;
        }
        bytes[written++] = TokenByte(token);
        // The character after the token is skipped, whatever it is.
        i += length + 1;
    }
    return written;
}

void DecodeStrcode(const uint8_t* bytes, std::size_t count, char* text) {
    static const char kHex[] = "0123456789abcdef";
    char* out = text;
    for (std::size_t k = 0; k < count; ++k) {
        *out++ = '[';
        *out++ = kHex[bytes[k] >> 4];
        *out++ = kHex[bytes[k] & 0x0F];
        *out++ = ']';
    }
    *out = '\0';
}
