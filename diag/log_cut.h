// What a cut of the error log keeps. Pure stdio, so it builds natively and can
// be fuzzed on generated files.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr long kLogCutAbove = 102400;         // a larger log is cut before the next line
constexpr long kLogTailBytes = 81920;         // lines ending within this many bytes survive
constexpr std::size_t kLogTailCapacity = 82176;  // characters held during a cut, with the NUL
constexpr int kLogReadPiece = 256;            // one read: 255 characters and the NUL

// Reads log from its start in pieces of at most 255 characters (each ending
// after a line feed at the latest) and appends to out every piece whose
// following file position is greater than size - kLogTailBytes. out holds
// capacity characters with its NUL; once a piece would not fit, nothing
// more is kept.
// Returns false when a read error ended the reading early; out then holds
// what was kept before it.
bool CollectLogTail(std::FILE* log, long size, char* out, std::size_t capacity);
