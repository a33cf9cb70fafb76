// Fuzzes what a log cut keeps on generated log files of any bytes. The
// reference below reads the whole file from its start, in the pieces of at
// most 255 characters that a line is read in as text, and keeps the pieces
// whose end lies within the last 81920 bytes. The cut reads only from where
// CutReadingStart puts it, and must keep exactly the same, also when a long
// line's pieces cross the cut point; a line longer than the search window is
// read as if it began where the search gave up. A buffer too small for what
// is kept gets a refusal, never a part.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/log_cut.h"

namespace {

// The pieces a text-mode fgets gives for a buffer of 256, with the position
// after each: the bytes are first made characters (CR LF is one, a lone CR is
// one), then taken 255 at a time or up to a line feed. Kept pieces keep their
// bytes, less the NULs.
std::string Expected(const std::string& file, long long size) {
    struct Character {
        size_t begin, end;
        bool lineFeed;
    };
    std::vector<Character> characters;
    for (size_t at = 0; at < file.size();) {
        if (file[at] == '\r' && at + 1 < file.size() && file[at + 1] == '\n') {
            characters.push_back({at, at + 2, true});
            at += 2;
        } else {
            characters.push_back({at, at + 1, file[at] == '\n'});
            at += 1;
        }
    }
    std::string kept;
    for (size_t first = 0; first < characters.size();) {
        size_t last = first;  // one past the piece's last character
        while (last < characters.size() && last - first < kLogReadPiece - 1) {
            if (characters[last++].lineFeed) break;
        }
        const size_t begin = characters[first].begin, end = characters[last - 1].end;
        if (size - static_cast<long long>(end) < kLogTailBytes) {
            for (size_t i = begin; i < end; ++i) {
                if (file[i] != '\0') kept += file[i];
            }
        }
        first = last;
    }
    return kept;
}

size_t ReadAt(void* source, long long offset, char* buffer, size_t n) {
    const std::string& file = *static_cast<const std::string*>(source);
    if (offset < 0 || static_cast<size_t>(offset) > file.size()) return 0;
    const size_t left = file.size() - static_cast<size_t>(offset);
    if (n > left) n = left;
    std::memcpy(buffer, file.data() + offset, n);
    return n;
}

// What a cut keeps, read from where CutReadingStart puts the reading; the
// cut's own result is checked against that start. -1 for "does not fit".
long long Cut(const std::string& file, size_t capacity, long long window, std::string* kept) {
    const long long size = static_cast<long long>(file.size());
    const long long start = CutReadingStart(size, ReadAt, const_cast<std::string*>(&file), window);
    if (start < 0 || start > size || (size > kLogTailBytes && start > size - kLogTailBytes)) {
        std::abort();
    }
    std::vector<char> out(capacity + 1, '\x7f');
    const long long n =
        CollectLogTail(size, ReadAt, const_cast<std::string*>(&file), out.data(), capacity, window);
    if (out[capacity] != '\x7f') std::abort();  // wrote beyond the buffer
    if (n < -1 || n > static_cast<long long>(capacity)) std::abort();
    kept->assign(out.data(), n < 0 ? 0 : static_cast<size_t>(n));
    return n;
}

// The fuzzer's bytes, taken a few at a time; zeros once they run out.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    unsigned Take(int n) {
        unsigned value = 0;
        for (int i = 0; i < n; ++i) value |= static_cast<unsigned>(Next()) << (8 * i);
        return value;
    }
    uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
    // Cycles through what is left, for the text of the lines.
    char Text() { return size_ == 0 ? 'x' : static_cast<char>(data_[text_++ % size_]); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    size_t text_ = 0;
};

// Lines of varied lengths, exactly n bytes, the last one without its line feed
// unless endWithLineFeed.
std::string Lines(Bytes& bytes, size_t n, bool endWithLineFeed) {
    std::string text;
    while (text.size() < n) {
        const uint8_t shape = bytes.Next();
        const size_t length = shape % 7 == 0 ? 200 + shape * 3 : 1 + shape % 120;
        for (size_t i = 0; i < length && text.size() < n - 1; ++i) {
            const char c = bytes.Text();
            text += c == '\n' ? 'n' : c;
        }
        text += '\n';
    }
    text.resize(n);
    if (endWithLineFeed && n > 0) text[n - 1] = '\n';
    return text;
}

void Check(const std::string& file, const std::string& expected, long long window, size_t small) {
    std::string full, cut;
    if (Cut(file, kLogTailCapacity, window, &full) < 0 || full != expected) std::abort();
    // A small buffer: all of it, or a refusal, never a part.
    const long long n = Cut(file, small, window, &cut);
    if (n >= 0 ? cut != expected : expected.size() <= small) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t small = 1 + data[0] % 1000;
    if (data[0] & 0x80) {
        // A long line across the cut point: filler lines, the long line, and
        // lines behind it, sized so that the cut point lies at offset into it.
        Bytes bytes(data + 1, size - 1);
        const size_t length = 1 + bytes.Take(2) % 20000;
        const size_t offset = bytes.Take(2) % length;
        const size_t filler = bytes.Take(2) % 6000;
        const long long window = 1 + bytes.Take(2) % 8192;
        std::string file = Lines(bytes, filler, true);
        for (size_t i = 0; i < length; ++i) {
            const char c = bytes.Text();
            file += c == '\n' ? 'n' : c;
        }
        file += '\n';
        file += Lines(bytes, static_cast<size_t>(kLogTailBytes) + offset - length - 1, false);
        const long long fileSize = static_cast<long long>(file.size());
        const long long point = fileSize - kLogTailBytes;
        if (point != static_cast<long long>(filler + offset)) std::abort();

        const std::string expected = Expected(file, fileSize);
        Check(file, expected, kLogLineSearchBytes, small);
        // With a window too short to reach back to the line's start, the
        // pieces are counted from where the search ended.
        const long long limit = point > window ? point - window : 0;
        if (static_cast<long long>(filler) >= limit) {
            Check(file, expected, window, small);
        } else {
            const std::string from = file.substr(static_cast<size_t>(limit));
            Check(file, Expected(from, fileSize - limit), window, small);
        }
        return 0;
    }
    // The first two bytes choose how far past the tail the file reaches, the
    // rest is repeated into a file of that size.
    const size_t extra = (data[0] | (data[1] << 8)) % 40000;
    const std::string unit(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string file;
    while (file.size() < kLogTailBytes + extra) file += unit;
    Check(file, Expected(file, static_cast<long long>(file.size())), kLogLineSearchBytes, small);
    return 0;
}
