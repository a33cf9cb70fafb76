// Fuzzes the choice of what a log cut keeps on generated log files: what it
// keeps is exactly the pieces of at most 255 characters whose end lies within
// the last 81920 bytes, and a small buffer gets a prefix of that, never more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/log_cut.h"

namespace {

// The pieces fgets gives for a buffer of 256, with the position after each.
std::string Expected(const std::string& file, long size) {
    std::string kept;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = pos;
        while (end < file.size() && end - pos < kLogReadPiece - 1) {
            if (file[end++] == '\n') break;
        }
        const std::string piece = file.substr(pos, end - pos);
        if (static_cast<long long>(size) - static_cast<long long>(end) < kLogTailBytes) {
            kept += piece.substr(0, std::strlen(piece.c_str()));
        }
        pos = end;
    }
    return kept;
}

std::string Collect(const std::string& file, size_t capacity) {
    std::FILE* f = fmemopen(const_cast<char*>(file.data()), file.size(), "r");
    if (f == nullptr) std::abort();
    std::vector<char> out(capacity + 1, '\x7f');
    if (!CollectLogTail(f, static_cast<long>(file.size()), out.data(), capacity)) std::abort();
    std::fclose(f);
    if (out[capacity] != '\x7f') std::abort();  // wrote beyond the buffer
    return out.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // The first two bytes choose how far past the tail the file reaches, the
    // rest is repeated into a file of that size.
    const size_t extra = (data[0] | (data[1] << 8)) % 40000;
    const std::string unit(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string file;
    while (file.size() < kLogTailBytes + extra) file += unit;

    const std::string full = Collect(file, kLogTailCapacity);
    if (full != Expected(file, static_cast<long>(file.size()))) std::abort();

    const size_t small = 1 + data[0] % 1000;
    const std::string cut = Collect(file, small);
    if (cut.size() >= small || full.compare(0, cut.size(), cut) != 0) std::abort();
    return 0;
}
