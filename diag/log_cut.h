// What a cut of the error log keeps. Pure byte work, so it builds natively and
// can be fuzzed on generated files.
#pragma once

#include <cstddef>

constexpr long long kLogCutAbove = 102400;    // a larger log is cut before the next line
constexpr long long kLogTailBytes = 81920;    // lines ending within this many bytes survive
constexpr std::size_t kLogTailCapacity = 82176;  // bytes a cut can keep: the tail and one piece
constexpr int kLogReadPiece = 256;            // a piece: at most 255 characters
// How far before the cut point the start of the line that crosses it is
// looked for. The library's own lines are 100 characters long.
constexpr long long kLogLineSearchBytes = 65536;

// Reads up to n bytes at offset into buffer, as they lie in the file; returns
// how many it read (fewer only at the end of the file, or on an error).
using LogReadAt = std::size_t (*)(void* source, long long offset, char* buffer, std::size_t n);

// Where the reading of a cut starts so that it meets the same pieces as a
// reading from the start of the file: the start of the line that holds the
// byte at size - kLogTailBytes (just after the last line feed before it). The
// line feed is looked for at most window bytes back; a longer line is read as
// if it began there. 0 for a file of at most kLogTailBytes; -1 when the file
// could not be read.
long long CutReadingStart(long long size, LogReadAt readAt, void* source,
                          long long window = kLogLineSearchBytes);

// The bytes a cut of a log of size bytes keeps, into out (capacity bytes).
// The file is read from CutReadingStart on, in the pieces a line is read in
// as text: at most 255 characters, ending after a line feed at the latest,
// where a CR LF pair counts as one character. Every piece that ends more than
// size - kLogTailBytes into the file is kept, with its bytes as they are (CR
// LF stays CR LF, a 0x1A is a byte like any other) except NUL bytes, which
// are no text and are left out. Returns how many bytes were kept, or -1 when
// a read fell short of size or the kept bytes would not fit in out; out is
// then not to be written back.
long long CollectLogTail(long long size, LogReadAt readAt, void* source, char* out,
                         std::size_t capacity, long long window = kLogLineSearchBytes);
