#include "log_cut.h"

#include <cstring>

namespace {

// The stream's position as a byte offset in the file, beyond 2 GiB too.
long long Tell(std::FILE* f) {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return ftello(f);
#endif
}

}  // namespace

long long CutReadingStart(long long size, LogReadAt readAt, void* source, long long window) {
    // The first kept piece is the one that holds this byte; the pieces of a
    // line are counted from its start.
    const long long point = size - kLogTailBytes;
    if (point <= 0) return 0;
    const long long limit = point > window ? point - window : 0;
    constexpr long long kBlockBytes = 16384;
    char block[kBlockBytes];
    for (long long end = point; end > limit;) {
        const long long begin = end - limit > kBlockBytes ? end - kBlockBytes : limit;
        const std::size_t n = static_cast<std::size_t>(end - begin);
        if (readAt(source, begin, block, n) != n) return -1;
        for (std::size_t i = n; i-- > 0;) {
            if (block[i] == '\n') return begin + static_cast<long long>(i) + 1;
        }
        end = begin;
    }
    return limit;
}

bool CollectLogTail(std::FILE* log, long long size, char* out, std::size_t capacity) {
    std::size_t kept = 0;
    if (capacity == 0) return false;
    out[0] = '\0';

    char piece[kLogReadPiece];
    // Positions only grow: once a piece is kept, so is every piece after it.
    bool keeping = false;
    while (std::fgets(piece, sizeof piece, log) != nullptr) {
        if (!keeping) {
            const long long after = Tell(log);
            if (after < 0) return false;
            if (size - after >= kLogTailBytes) continue;
            keeping = true;
        }

        const std::size_t n = std::strlen(piece);
        if (kept + n >= capacity) break;  // keep a contiguous run of the file
        std::memcpy(out + kept, piece, n + 1);
        kept += n;
    }
    return std::ferror(log) == 0;
}
