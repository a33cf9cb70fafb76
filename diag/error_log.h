// The error log and the settings file beside the library.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>

// A path of any length the system's calls take, in wide characters.
class WidePath {
public:
    const wchar_t* c_str() const { return text_ ? text_.get() : L""; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Room for chars characters with the NUL, emptied; false without memory.
    bool Reserve(std::size_t chars);
    wchar_t* data() { return text_.get(); }
    std::size_t capacity() const { return capacity_; }
    // After writing into data(): takes the length from the NUL.
    void Settle();

private:
    std::unique_ptr<wchar_t[]> text_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// The module's file path, as the system reports it in wide characters (at any
// length), with its extension replaced (L".ini", L".log"). False, with path
// empty, when the module's file name cannot be had.
bool ModuleSiblingPath(HMODULE module, const wchar_t* extension, WidePath* path);

// Formats one entry, stamps it with the local time and appends it to the log
// beside module, cutting the log first when it has grown too large. Never
// fails its caller and leaves the thread's last-error value as it found it.
void WriteLogLine(HMODULE module, const char* format, ...);

// A value of the settings file beside module into value (capacity bytes, in
// the ANSI code page), as the profile functions read it: empty when missing.
// False, with value empty, when there is no settings path or the value has
// characters the code page cannot hold.
bool ReadModuleSetting(HMODULE module, const wchar_t* sectionW, const char* section,
                       const wchar_t* keyW, const char* key, char* value, int capacity);

// The folder of module's file with its final '\', in the ANSI code page, into
// out (capacity bytes with the NUL). False, with out empty, when it cannot be
// had or the code page cannot hold it.
bool ModuleFolderAnsi(HMODULE module, char* out, std::size_t capacity);

// The "IpAddress" of section "Stub" in the settings file beside module, into
// host (256 characters, in the ANSI code page). False, with host empty, when
// there is none or it has characters the code page cannot hold.
bool ReadStubHost(HMODULE module, char* host);
