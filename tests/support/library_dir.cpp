/*
 * Gives a test a directory of its own holding a copy of the built DLL, along with the file helpers
 * that work on it. Construction makes the directory and copies the DLL, Load maps that copy on
 * demand, and the settings and log paths are built from the same dir_. Reading the log runs in
 * stages: the bytes are read whole, split at CR LF, then each line is parsed into name, status and
 * error. Directory strings end in a backslash throughout, so a file name is appended to them as it
 * is.
 */
#include "library_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testkit {

std::string ExeDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    // The + 1 keeps the separator: C:\t\a.exe gives C:\t\. With no separator, npos + 1 wraps to 0
    // and the result is empty.
    return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string SourcePath(const std::string& relative) {
    return std::string(TESTKIT_SOURCE_DIR) + "/" + relative;
}

std::string WindowsDir(const std::string& dir) {
    std::string windows = dir;
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    if (windows.empty() || windows.back() != '\\') windows += '\\';
    return windows;
}

std::string BinDir() { return WindowsDir(TESTKIT_BIN_DIR); }

std::string BuiltDllPath() { return BinDir() + "Tandrelo.dll"; }

std::string MakeTempDir(const char* tag) {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    // Shared by all calls, so two directories with the same tag differ in number; the process ID
    // keeps concurrent test programs apart.
    static LONG counter;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char dir[MAX_PATH];
        std::snprintf(dir, sizeof dir, "%standrelo-%s-%lu-%ld\\", base, tag, GetCurrentProcessId(),
                      InterlockedIncrement(&counter));
        // Creation fails on a name that exists, so success proves the directory is new; a leftover
        // only costs one attempt.
        if (CreateDirectoryA(dir, nullptr)) return dir;
    }
    throw std::runtime_error("cannot create a temporary directory");
}

void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = dir + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // The search pattern is dir + "*", so the nested call needs the trailing backslash
                // too.
                RemoveTree(path + "\\");
            } else {
                // DeleteFileA refuses a read-only file, so the attribute is cleared first.
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(search, &found));
        // An open search holds the directory, so it is closed before the removal below.
        FindClose(search);
    }
    SetFileAttributesA(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryA(dir.c_str());
}

std::string ReadFileBytes(const std::string& path) {
    std::string bytes;
    // A file that cannot be opened reads as empty. Binary mode keeps the CR LF pairs that LogLines
    // splits at.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
        std::fclose(f);
    }
    return bytes;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool FileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

LibraryDir::LibraryDir(const char* tag) : dir_(MakeTempDir(tag)) {
    if (!CopyFileA(BuiltDllPath().c_str(), DllPath().c_str(), FALSE)) {
        throw std::runtime_error("cannot copy " + BuiltDllPath());
    }
}

LibraryDir::~LibraryDir() {
    // A loaded DLL cannot be deleted, so it is unloaded before its directory is removed.
    Unload();
    RemoveTree(dir_);
}

HMODULE LibraryDir::Load() {
    // Repeated calls load only once, so the single FreeLibrary in Unload balances them.
    if (module_ == nullptr) module_ = LoadLibraryA(DllPath().c_str());
    if (module_ == nullptr) throw std::runtime_error("cannot load " + DllPath());
    return module_;
}

void LibraryDir::Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
}

void LibraryDir::WriteIni(const std::string& text) const { WriteFileBytes(IniPath(), text); }

std::string LibraryDir::ReadLog() const { return ReadFileBytes(LogPath()); }

std::vector<std::string> LibraryDir::LogLines() const {
    std::vector<std::string> lines;
    const std::string log = ReadLog();
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(log.substr(start));
            break;
        }
        lines.push_back(log.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<LogEntry> LibraryDir::LogEntries() const {
    std::vector<LogEntry> entries;
    for (const std::string& line : LogLines()) {
        LogEntry entry;
        // A failed expectation does not stop the loop: a bad line still adds an entry with the
        // default status and error, keeping entries and lines in step.
        EXPECT_TRUE(ParseLogLine(line, &entry)) << line;
        entries.push_back(entry);
    }
    return entries;
}

bool ParseLogLine(const std::string& line, LogEntry* entry) {
    // [#YYYY/MM/DD hh:mm:ss.mmm] = 26 characters, then the 74-character entry.
    if (line.size() != 100 || line.compare(0, 2, "[#") != 0 || line[25] != ']') return false;
    int y, mo, d, h, mi, s, ms;
    char close;
    if (std::sscanf(line.c_str(), "[#%4d/%2d/%2d %2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                    &close) != 8 ||
        close != ']') {
        return false;
    }
    const std::string rest = line.substr(26);
    // Offsets within the 74 characters: name 0 to 31, ":Status=0x" at 32, eight digits at 42,
    // ":GetLastError=0x" at 50, eight digits at 66.
    if (rest.compare(32, 10, ":Status=0x") != 0 || rest.compare(50, 16, ":GetLastError=0x") != 0) {
        return false;
    }
    // Checked by hand because strtoul would also take blanks, a sign or capitals; only lower-case
    // hex digits pass.
    for (size_t i : {42u, 66u}) {
        for (size_t k = i; k < i + 8; ++k) {
            const char c = rest[k];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
    }
    // The search runs back from index 31, the field's last character. An all-blank field gives
    // npos + 1 = 0, an empty name.
    entry->name = rest.substr(0, rest.find_last_not_of(' ', 31) + 1);
    entry->status = static_cast<unsigned>(std::strtoul(rest.substr(42, 8).c_str(), nullptr, 16));
    entry->osError = static_cast<unsigned>(std::strtoul(rest.substr(66, 8).c_str(), nullptr, 16));
    return true;
}

}  // namespace testkit
