// The trace file on disk: where it goes, its size bound and its roll to a
// second file, and its refusal of a second process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trace {

// The path a roll renames the file to: its name with ".1" before the
// extension ("a\s.pcapng" -> "a\s.1.pcapng"); false when it does not fit.
bool RolledName(const char* path, char* out, size_t capacity);
// The name a second process traces to: its process id before the extension.
bool OwnName(const char* path, unsigned long processId, char* out, size_t capacity);
// MaxBytes= as written: a decimal count, raised to the least bound; the
// default for empty or bad text.
uint64_t ParseMaxBytes(const char* text);

}  // namespace trace
