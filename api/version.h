// The one place the library's name and version are written down; the version
// resource and Tandrelo_GetModuleInfo both read it.
#pragma once

#define TANDRELO_NAME_TEXT "Tandrelo"
#define TANDRELO_VERSION_TEXT "1.6.15.5"
#define TANDRELO_VERSION_BINARY 1, 6, 15, 5
