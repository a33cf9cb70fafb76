/*
 * Keeps one module handle for the process, null until set.
 */
#include "library_module.h"

namespace {

HMODULE g_module;

}  // namespace

HMODULE LibraryModule() { return g_module; }

void SetLibraryModule(HMODULE module) { g_module = module; }
