// A private copy of Tandrelo.dll in a fresh directory, so that the settings
// file and the error log beside it belong to one test.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testkit {

// The directory of the running test executable, with a trailing backslash.
std::string ExeDir();
// A file of the source tree, given relative to its top.
std::string SourcePath(const std::string& relative);
// A folder given as the build names it (Z:/work/...), in backslashes and with
// a trailing one.
std::string WindowsDir(const std::string& dir);
// The build's folder of the DLL and the tools (build\bin; build\bin64 for the
// 64-bit build), with a trailing backslash.
std::string BinDir();
// Tandrelo.dll in BinDir().
std::string BuiltDllPath();
// A new empty directory under the temporary directory; removed by the caller.
std::string MakeTempDir(const char* tag);
// Deletes a directory and everything in it.
void RemoveTree(const std::string& dir);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// The log lines' entry part: the 26-character stamp cut off, trailing blanks
// of the name kept, so that tests compare names and statuses exactly.
struct LogEntry {
    std::string name;
    unsigned status = 0;
    unsigned osError = 0;
};

class LibraryDir {
public:
    // Copies the DLL into a new directory; Load() loads that copy.
    explicit LibraryDir(const char* tag = "lib");
    ~LibraryDir();
    LibraryDir(const LibraryDir&) = delete;
    LibraryDir& operator=(const LibraryDir&) = delete;

    HMODULE Load();
    void Unload();
    HMODULE module() const { return module_; }

    const std::string& dir() const { return dir_; }
    std::string DllPath() const { return dir_ + "Tandrelo.dll"; }
    std::string IniPath() const { return dir_ + "Tandrelo.ini"; }
    std::string LogPath() const { return dir_ + "Tandrelo.log"; }

    void WriteIni(const std::string& text) const;
    std::string ReadLog() const;
    // The log split at CR LF; a last piece without a line end is kept too.
    std::vector<std::string> LogLines() const;
    // The log's failure lines, parsed; a line of another shape fails the test.
    std::vector<LogEntry> LogEntries() const;

    // An export of the loaded copy, or null.
    template <typename F>
    F Proc(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

private:
    std::string dir_;
    HMODULE module_ = nullptr;
};

// Parses a line of the failure format; false when it is not one.
bool ParseLogLine(const std::string& line, LogEntry* entry);

}  // namespace testkit
