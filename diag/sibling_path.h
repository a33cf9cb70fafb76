// Names a file beside another: the same drive, directory and base name with
// another extension. Pure string work, so it builds and is tested anywhere.
#pragma once

#include <cstddef>

// Writes path with its extension (from the last '.' of its file name, if any)
// replaced by extension into out, which holds capacity characters with the
// NUL. False, with out emptied, when the result does not fit.
bool ReplaceExtension(const char* path, const char* extension, char* out, std::size_t capacity);
bool ReplaceExtension(const wchar_t* path, const wchar_t* extension, wchar_t* out,
                      std::size_t capacity);

// Paths from this many characters on are handed to the system's file calls
// in their long form.
constexpr std::size_t kShortPathLimit = 248;

// The form of a full path that the system's file calls take at any length:
// one of kShortPathLimit characters or more gets the "\\?\" prefix
// ("\\?\UNC\" in place of the "\\" of a share); a shorter one, or one that
// has a "\\?\" or "\\.\" prefix already, stays as it is. Into out (capacity
// characters with the NUL); false, with out emptied, when it does not fit.
bool LongPathForm(const wchar_t* path, wchar_t* out, std::size_t capacity);
