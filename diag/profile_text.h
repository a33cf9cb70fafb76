// The settings file's text as the system's profile functions read it, for a
// file they cannot open themselves (a path of 260 characters or more). Pure
// string work, so it builds and is tested anywhere.
#pragma once

#include <cstddef>

// Finds key in section of a profile file's bytes (ANSI or UTF-8; a UTF-8
// byte order mark is skipped) as the profile functions do: lines end at LF
// (a CR before it is dropped); "[name]" starts a section, its name taken up
// to the line's last ']' and trimmed; "key=value" lines before any section
// belong to none; names compare without regard to ASCII case; key and value
// are trimmed of blanks and a value in matching quotes ("..." or '...') loses
// them. Only the first section of the name is looked in, and its first
// matching key wins. Writes the value into value (capacity bytes with the NUL, cut short
// to fit); false, with value empty, when there is no such key.
bool FindProfileValue(const char* text, std::size_t size, const char* section, const char* key,
                      char* value, std::size_t capacity);

// Whether the "Enable" value switches the log off. The profile functions read
// a number as: blanks, one sign, a "0x", "0o" or "0b" prefix for base 16, 8
// or 2, then the digits of that base up to the first other character; a value
// that is empty (or missing) gives the default, on. The value switches the log
// off only when the number read so is zero: "0", "00", "-0", "0x0", and a
// value with no digit ("abc", "0x"). Any other number, whatever its size
// ("4294967296", "-1"), leaves it on.
bool SwitchesOff(const char* value);
