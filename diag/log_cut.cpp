#include "log_cut.h"

#include <cstring>

bool CollectLogTail(std::FILE* log, long size, char* out, std::size_t capacity) {
    std::size_t kept = 0;
    if (capacity == 0) return false;
    out[0] = '\0';

    char piece[kLogReadPiece];
    while (std::fgets(piece, sizeof piece, log) != nullptr) {
        const long long after = std::ftell(log);
        if (after < 0) return false;
        if (static_cast<long long>(size) - after >= kLogTailBytes) continue;

        const std::size_t n = std::strlen(piece);
        if (kept + n >= capacity) break;  // keep a contiguous run of the file
        std::memcpy(out + kept, piece, n + 1);
        kept += n;
    }
    return std::ferror(log) == 0;
}
