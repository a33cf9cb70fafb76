#include "log_cut.h"

namespace {

constexpr long long kBlockBytes = 16384;

}  // namespace

long long CutReadingStart(long long size, LogReadAt readAt, void* source, long long window) {
    // The first kept piece is the one that holds this byte; the pieces of a
    // line are counted from its start.
    const long long point = size - kLogTailBytes;
    if (point <= 0) return 0;
    const long long limit = point > window ? point - window : 0;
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

long long CollectLogTail(long long size, LogReadAt readAt, void* source, char* out,
                         std::size_t capacity, long long window) {
    const long long start = CutReadingStart(size, readAt, source, window);
    if (start < 0) return -1;
    const long long point = size - kLogTailBytes;

    std::size_t kept = 0;
    // Positions only grow: once a piece is kept, so is every piece after it.
    bool keeping = false;
    char piece[kLogReadPiece + 1];  // 255 characters, the last one a CR LF
    std::size_t pieceBytes = 0;
    int characters = 0;
    bool pendingReturn = false;  // the piece's last byte is a CR not yet paired

    // Ends the piece where the file offset end follows it.
    auto endPiece = [&](long long end) -> bool {
        if (!keeping) keeping = end > point;
        if (keeping) {
            for (std::size_t i = 0; i < pieceBytes; ++i) {
                if (piece[i] == '\0') continue;
                if (kept == capacity) return false;
                out[kept++] = piece[i];
            }
        }
        pieceBytes = 0;
        characters = 0;
        return true;
    };

    char block[kBlockBytes];
    for (long long at = start; at < size;) {
        const std::size_t n =
            static_cast<std::size_t>(size - at > kBlockBytes ? kBlockBytes : size - at);
        if (readAt(source, at, block, n) != n) return -1;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = block[i];
            const long long offset = at + static_cast<long long>(i);
            if (pendingReturn) {
                pendingReturn = false;
                if (c == '\n') {
                    // CR LF: one line feed, which ends the piece.
                    piece[pieceBytes++] = c;
                    if (!endPiece(offset + 1)) return -1;
                    continue;
                }
                // A CR on its own is a character.
                if (++characters == kLogReadPiece - 1 && !endPiece(offset)) return -1;
            }
            piece[pieceBytes++] = c;
            if (c == '\r') {
                pendingReturn = true;
            } else if ((++characters == kLogReadPiece - 1 || c == '\n') && !endPiece(offset + 1)) {
                return -1;
            }
        }
        at += static_cast<long long>(n);
    }
    if (pieceBytes > 0 && !endPiece(size)) return -1;
    return static_cast<long long>(kept);
}
