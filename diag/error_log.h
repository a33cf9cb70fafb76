// The error log and the settings file beside the library.
#pragma once

#include <windows.h>

constexpr int kPathChars = 260;

// The module's file path with its extension replaced (".ini", ".log") into
// path, which holds kPathChars characters. False when the module's file name
// cannot be had or the new name does not fit.
bool ModuleSiblingPath(HMODULE module, const char* extension, char* path);

// Formats one entry, stamps it with the local time and appends it to the log
// beside module, cutting the log first when it has grown too large. Never
// fails its caller and leaves the thread's last-error value as it found it.
void WriteLogLine(HMODULE module, const char* format, ...);

// The "IpAddress" of section "Stub" in the settings file beside module, into
// host (256 characters). False, with host empty, when there is none.
bool ReadStubHost(HMODULE module, char* host);
