// Names of the named mutexes that claim a device path or type for one open.
// Pure string work.
#pragma once

#include <cstddef>

constexpr std::size_t kClaimNameChars = 260;

// "Mervalun[<subject>]" with every backslash replaced by '@', into name
// (kClaimNameChars characters). A subject too long for the buffer is shortened
// and given a hash of the whole subject, so that one subject always gives one
// name and two long subjects with one beginning still give two.
void BuildClaimName(const char* subject, char* name);
