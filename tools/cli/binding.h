// tandrelo.exe binds Tandrelo.dll at run time rather than through an import
// library: a program that imports a DLL the loader cannot find never starts,
// and ends without a word. This file's calls stand in for the DLL's (the
// header's declarations, built with TANDRELO_STATIC) and forward to it.
#pragma once

#include <windows.h>

namespace cli {

// Loads Tandrelo.dll where the loader looks for it (beside the tool first) and
// finds the calls the tool makes. False, with the OS error, when it cannot.
bool BindLibrary(DWORD* error);

}  // namespace cli
