// The library's name, and its version as the public header states it: the
// version resource and Tandrelo_GetModuleInfo both read them from here.
#pragma once

#include "tandrelo.h"

#define TANDRELO_NAME_TEXT "Tandrelo"
#define TANDRELO_VERSION_BINARY \
    TANDRELO_VERSION_MAJOR, TANDRELO_VERSION_MINOR, TANDRELO_VERSION_PATCH, TANDRELO_VERSION_BUILD

#if defined(__cplusplus) && !defined(RC_INVOKED)
#define TANDRELO_TEXT_OF_(x) #x
#define TANDRELO_TEXT_OF(x) TANDRELO_TEXT_OF_(x)
namespace tandrelo_version {
constexpr char kFromNumbers[] =
    TANDRELO_TEXT_OF(TANDRELO_VERSION_MAJOR) "." TANDRELO_TEXT_OF(TANDRELO_VERSION_MINOR) "."
    TANDRELO_TEXT_OF(TANDRELO_VERSION_PATCH) "." TANDRELO_TEXT_OF(TANDRELO_VERSION_BUILD);
constexpr bool SameText(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}
// The text is written out in the header for its readers; it must say the numbers.
static_assert(SameText(TANDRELO_VERSION_TEXT, kFromNumbers),
              "TANDRELO_VERSION_TEXT in tandrelo.h differs from the version numbers there");
}  // namespace tandrelo_version
#endif
