// Fuzzes what a log cut keeps on generated log files. The reference below
// reads the whole file from its start, in the pieces of at most 255
// characters that a line is read in, and keeps the pieces whose end lies within
// the last 81920 bytes. The cut reads only from where CutReadingStart puts it,
// and must keep exactly the same, also when a long line's pieces cross the cut
// point; a line longer than the search window is read as if it began where the
// search gave up. A small buffer gets a prefix of the same, never more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/log_cut.h"

namespace {

// The pieces fgets gives for a buffer of 256, with the position after each.
std::string Expected(const std::string& file, long long size) {
    std::string kept;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = pos;
        while (end < file.size() && end - pos < kLogReadPiece - 1) {
            if (file[end++] == '\n') break;
        }
        const std::string piece = file.substr(pos, end - pos);
        if (size - static_cast<long long>(end) < kLogTailBytes) {
            kept += piece.substr(0, std::strlen(piece.c_str()));
        }
        pos = end;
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

// What a cut keeps, read from where CutReadingStart puts the reading.
std::string Cut(const std::string& file, size_t capacity, long long window) {
    const long long size = static_cast<long long>(file.size());
    const long long start = CutReadingStart(size, ReadAt, const_cast<std::string*>(&file), window);
    if (start < 0 || start > size || (size > kLogTailBytes && start > size - kLogTailBytes)) {
        std::abort();
    }
    std::FILE* f = fmemopen(const_cast<char*>(file.data()), file.size(), "r");
    if (f == nullptr || fseeko(f, start, SEEK_SET) != 0) std::abort();
    std::vector<char> out(capacity + 1, '\x7f');
    if (!CollectLogTail(f, size, out.data(), capacity)) std::abort();
    std::fclose(f);
    if (out[capacity] != '\x7f') std::abort();  // wrote beyond the buffer
    return out.data();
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
    const std::string full = Cut(file, kLogTailCapacity, window);
    if (full != expected) std::abort();
    const std::string cut = Cut(file, small, window);
    if (cut.size() >= small || full.compare(0, cut.size(), cut) != 0) std::abort();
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
