// Fuzzes the strcode codec natively: no write beyond the buffers, at most one
// byte per character, and decoded bytes always encode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/strcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t n = strnlen(text.data(), kStrcodeMaxText);

    // Exactly n bytes, so that AddressSanitizer sees a write beyond them.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[n]);
    const size_t written = EncodeStrcode(text.data(), n, bytes.get());
    if (written > n || (n > 0 && written == 0)) std::abort();

    std::unique_ptr<char[]> decoded(new char[kStrcodeCharsPerByte * written + 1]);
    DecodeStrcode(bytes.get(), written, decoded.get());
    if (std::strlen(decoded.get()) != kStrcodeCharsPerByte * written) std::abort();

    // What decoding gives back must encode to the same bytes.
    const size_t back = std::strlen(decoded.get());
    std::unique_ptr<uint8_t[]> again(new uint8_t[back + 1]);
    const size_t rewritten = EncodeStrcode(decoded.get(), back, again.get());
    if (rewritten != written || std::memcmp(again.get(), bytes.get(), written) != 0) std::abort();
    return 0;
}
