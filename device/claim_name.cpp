/*
 * Builds a claim name in one pass over the caller's buffer: prefix, subject or shortened subject
 * with hash, closing bracket, then the backslash replacement over the whole result.
 */
#include "claim_name.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kPrefix[] = "Mervalun[";
constexpr std::size_t kPrefixChars = sizeof kPrefix - 1;
// '#', 16 hexadecimal digits.
constexpr std::size_t kHashChars = 17;

uint64_t Fnv1a(const char* text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        hash = (hash ^ *p) * 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

void BuildClaimName(const char* subject, char* name) {
    const std::size_t length = std::strlen(subject);
    // Room for the prefix, "]" and the NUL.
    const std::size_t room = kClaimNameChars - kPrefixChars - 2;
    std::memcpy(name, kPrefix, kPrefixChars);
    char* out = name + kPrefixChars;
    if (length <= room) {
        std::memcpy(out, subject, length);
        out += length;
    } else {
        // With 260 characters in all, 249 are left for the subject. A longer one keeps its first
        // 232 and gets 17 of hash, which fills the buffer exactly, NUL included.
        const std::size_t kept = room - kHashChars;
        std::memcpy(out, subject, kept);
        out += kept;
        std::snprintf(out, kHashChars + 1, "#%016" PRIx64, Fnv1a(subject));
        out += kHashChars;
    }
    *out++ = ']';
    *out = '\0';
    for (char* p = name; *p; ++p) {
        if (*p == '\\') *p = '@';
    }
}
