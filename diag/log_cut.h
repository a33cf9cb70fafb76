// What a cut of the error log keeps. Pure stdio, so it builds natively and can
// be fuzzed on generated files.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr long long kLogCutAbove = 102400;    // a larger log is cut before the next line
constexpr long long kLogTailBytes = 81920;    // lines ending within this many bytes survive
constexpr std::size_t kLogTailCapacity = 82176;  // characters held during a cut, with the NUL
constexpr int kLogReadPiece = 256;            // one read: 255 characters and the NUL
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

// Reads log from where it stands in pieces of at most 255 characters (each
// ending after a line feed at the latest) and appends to out every piece whose
// following file position is greater than size - kLogTailBytes. out holds
// capacity characters with its NUL; once a piece would not fit, nothing more
// is kept.
// Returns false when a read error ended the reading early; out then holds
// what was kept before it.
bool CollectLogTail(std::FILE* log, long long size, char* out, std::size_t capacity);
