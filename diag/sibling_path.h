// Names a file beside another: the same drive, directory and base name with
// another extension. Pure string work, so it builds and is tested anywhere.
#pragma once

#include <cstddef>

// Writes path with its extension (from the last '.' of its file name, if any)
// replaced by extension into out, which holds capacity characters with the
// NUL. False, with out emptied, when the result does not fit.
bool ReplaceExtension(const char* path, const char* extension, char* out, std::size_t capacity);
