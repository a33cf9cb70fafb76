// The library's own module, as the loader passed it; the settings and log file
// are found beside it.
#pragma once

#include <windows.h>

HMODULE LibraryModule();
void SetLibraryModule(HMODULE module);
