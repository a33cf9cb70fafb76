#include "error_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "log_cut.h"
#include "profile_text.h"
#include "sibling_path.h"

// Lock order: the log's process-wide lock, then its named mutex. They are the
// last locks any thread takes: nothing is called out of the log while they
// are held, so a caller may hold its own locks when it writes a line.

namespace {

constexpr int kLineChars = 256;
constexpr DWORD kLongestPath = 32768;  // the most a wide path of the system has
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A writer of another process holds the log for a few milliseconds; past this
// the line goes in without the cut rather than not at all.
constexpr DWORD kMutexWaitMs = 2000;
// Someone else's program that holds the log without sharing it.
constexpr int kSharingRetries = 20;
constexpr DWORD kSharingRetryMs = 10;
// A settings file is a few lines; a larger one is not read at a long path.
constexpr DWORD kLargestSettingsFile = 1 << 20;

SRWLOCK g_writers = SRWLOCK_INIT;
std::atomic<bool> g_told{false};

// One debugger-output line per process for a file the library cannot use.
void TellOnce(const wchar_t* what, const wchar_t* path, DWORD error) {
    if (g_told.exchange(true)) return;
    wchar_t text[640] = L"Tandrelo: ";
    std::wcsncat(text, what, 200);
    wchar_t number[16];
    wchar_t* digit = number + 15;
    *digit = L'\0';
    do *--digit = static_cast<wchar_t>(L'0' + error % 10); while ((error /= 10) != 0);
    std::wcscat(text, L" (error ");
    std::wcscat(text, digit);
    std::wcscat(text, L"): ");
    std::wcsncat(text, path, 400);
    std::wcscat(text, L"\n");
    OutputDebugStringW(text);
}

// The module's own file name, at any length.
bool ModuleFileName(HMODULE module, WidePath* name) {
    const DWORD tries[] = {MAX_PATH, kLongestPath};
    for (const DWORD chars : tries) {
        if (!name->Reserve(chars)) return false;
        const DWORD n = GetModuleFileNameW(module, name->data(), chars);
        if (n == 0) break;
        if (n < chars) {
            name->Settle();
            return true;
        }
    }
    name->Reserve(0);
    return false;
}

bool Sibling(const WidePath& name, const wchar_t* extension, WidePath* path) {
    return path->Reserve(name.size() + std::wcslen(extension) + 1) &&
           ReplaceExtension(name.c_str(), extension, path->data(), path->capacity()) &&
           (path->Settle(), true);
}

// The form of path that CreateFileW and MoveFileExW take at any length, with
// suffix (or L"") appended.
bool FileForm(const WidePath& path, const wchar_t* suffix, WidePath* form) {
    const std::size_t extra = std::wcslen(suffix);
    if (!form->Reserve(path.size() + extra + 9) ||
        !LongPathForm(path.c_str(), form->data(), form->capacity() - extra)) {
        return false;
    }
    std::wcscat(form->data(), suffix);
    form->Settle();
    return true;
}

// The settings file's bytes at a path the profile functions do not take,
// read whole; a UTF-16 file (with its byte order mark) comes back in the ANSI
// code page, as the profile functions would hand it to a narrow caller.
bool ReadSettingsFile(const WidePath& ini, std::unique_ptr<char[]>* bytes, DWORD* size) {
    WidePath form;
    if (!FileForm(ini, L"", &form)) return false;
    HANDLE file = CreateFileW(form.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) TellOnce(L"the settings file cannot be read", ini.c_str(), error);
        return false;
    }
    LARGE_INTEGER length;
    bool read = false;
    if (GetFileSizeEx(file, &length) && length.QuadPart <= kLargestSettingsFile) {
        const DWORD n = static_cast<DWORD>(length.QuadPart);
        bytes->reset(new (std::nothrow) char[n + 1]);
        DWORD got = 0;
        read = *bytes != nullptr && ReadFile(file, bytes->get(), n, &got, nullptr) && got == n;
        *size = n;
    } else {
        TellOnce(L"the settings file is too large to be read", ini.c_str(), ERROR_FILE_TOO_LARGE);
    }
    CloseHandle(file);
    if (!read) return false;
    const unsigned char* raw = reinterpret_cast<unsigned char*>(bytes->get());
    if (*size >= 2 && raw[0] == 0xFF && raw[1] == 0xFE) {
        const int units = static_cast<int>((*size - 2) / 2);
        std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[units + 1]);
        if (wide == nullptr) return false;
        std::memcpy(wide.get(), raw + 2, static_cast<std::size_t>(units) * 2);
        const int chars = WideCharToMultiByte(CP_ACP, 0, wide.get(), units, nullptr, 0, nullptr, nullptr);
        std::unique_ptr<char[]> narrow(new (std::nothrow) char[chars + 1]);
        if (narrow == nullptr) return false;
        WideCharToMultiByte(CP_ACP, 0, wide.get(), units, narrow.get(), chars, nullptr, nullptr);
        *bytes = std::move(narrow);
        *size = static_cast<DWORD>(chars);
    }
    return true;
}

// A value of the settings file into value (capacity bytes, ANSI), as the
// profile functions read it; empty when it is missing. False also when it has
// characters the ANSI code page cannot hold.
bool ReadSetting(const WidePath& ini, const wchar_t* sectionW, const char* section,
                 const wchar_t* keyW, const char* key, char* value, int capacity) {
    value[0] = '\0';
    // The profile functions take a path of the usual form only.
    if (ini.size() < MAX_PATH && std::wcsncmp(ini.c_str(), L"\\\\?\\", 4) != 0) {
        wchar_t wide[256];
        GetPrivateProfileStringW(sectionW, keyW, L"", wide, 256, ini.c_str());
        BOOL lost = FALSE;
        if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, value, capacity, nullptr,
                                &lost) == 0 ||
            lost) {
            value[0] = '\0';
            return false;
        }
        return true;
    }
    // The profile functions cannot open a file at such a path.
    std::unique_ptr<char[]> bytes;
    DWORD size = 0;
    if (!ReadSettingsFile(ini, &bytes, &size)) return true;
    FindProfileValue(bytes.get(), size, section, key, value, static_cast<std::size_t>(capacity));
    return true;
}

bool LogSwitchedOn(const WidePath& ini) {
    char value[256];
    ReadSetting(ini, L"ErrorLog", "ErrorLog", L"Enable", "Enable", value, sizeof value);
    return !SwitchesOff(value);
}

// Holds the log against the writers of this process and, through a named
// mutex of the session that the log's path names, of every other process.
class LogLock {
public:
    explicit LogLock(const WidePath& log) {
        AcquireSRWLockExclusive(&g_writers);
        wchar_t name[64];
        if (!MutexName(log, name)) return;
        mutex_ = CreateMutexW(nullptr, FALSE, name);
        // An object another account made may refuse creation, yet let us wait.
        if (mutex_ == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
            mutex_ = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
        }
        if (mutex_ == nullptr) return;
        const DWORD waited = WaitForSingleObject(mutex_, kMutexWaitMs);
        // An abandoned mutex is ours: its writer died, perhaps in mid-line.
        owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~LogLock() {
        if (owned_) ReleaseMutex(mutex_);
        if (mutex_ != nullptr) CloseHandle(mutex_);
        ReleaseSRWLockExclusive(&g_writers);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

    // Every writer of the log is kept out, so it may be cut.
    bool exclusive() const { return owned_; }

private:
    // "Local\Tandrelo.ErrorLog." and a hash of the path, upper-cased as the
    // file system compares names, so that two spellings of one folder meet.
    static bool MutexName(const WidePath& log, wchar_t* name) {
        const wchar_t* at = log.c_str();
        std::size_t left = log.size();
        if (left >= 4 && std::wcsncmp(at, L"\\\\?\\", 4) == 0) at += 4, left -= 4;
        unsigned long long hash = 14695981039346656037ull;
        wchar_t upper[256];
        while (left > 0) {
            const int n = static_cast<int>(left < 256 ? left : 256);
            if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, at, n, upper, n) != n) return false;
            for (int i = 0; i < n; ++i) {
                hash ^= static_cast<unsigned short>(upper[i]);
                hash *= 1099511628211ull;
            }
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        const wchar_t prefix[] = L"Local\\Tandrelo.ErrorLog.";
        std::wcscpy(name, prefix);
        wchar_t* digit = name + std::wcslen(prefix);
        for (int shift = 60; shift >= 0; shift -= 4) *digit++ = L"0123456789abcdef"[(hash >> shift) & 15];
        *digit = L'\0';
        return true;
    }

    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

std::size_t ReadLogAt(void* file, long long offset, char* buffer, std::size_t n) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(static_cast<HANDLE>(file), buffer, static_cast<DWORD>(n), &got, &at) ? got : 0;
}

// When the log is larger than the limit, writes its tail and the line to a
// new file beside it and puts that in the log's place. True when the line is
// in; false leaves the log as it was, for the line to be appended to it.
bool CutWithLine(const WidePath& logForm, const char* line, DWORD lineBytes) {
    HANDLE in = CreateFileW(logForm.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(in, &size) || size.QuadPart <= kLogCutAbove) {
        CloseHandle(in);
        return false;
    }
    // One buffer per cut; the cut is rare and the buffer fixed.
    std::unique_ptr<char[]> text(new (std::nothrow) char[kLogTailCapacity + kLineChars + 2]);
    const long long kept =
        text != nullptr ? CollectLogTail(size.QuadPart, ReadLogAt, in, text.get(), kLogTailCapacity) : -1;
    CloseHandle(in);
    if (kept < 0) return false;
    std::memcpy(text.get() + kept, line, lineBytes);
    const DWORD total = static_cast<DWORD>(kept) + lineBytes;

    WidePath next;
    if (!FileForm(logForm, L".cut", &next)) return false;
    HANDLE out = CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool made = WriteFile(out, text.get(), total, &written, nullptr) && written == total &&
                FlushFileBuffers(out);
    made = CloseHandle(out) && made;
    // The old log stays whole until the new one has all of its tail.
    if (made && MoveFileExW(next.c_str(), logForm.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileW(next.c_str());
    return false;
}

// Appends the line at the end of the file, wherever another writer left it.
void AppendLine(const WidePath& logForm, const WidePath& log, const char* line, DWORD lineBytes) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0;; ++attempt) {
        file = CreateFileW(logForm.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
            TellOnce(L"the error log cannot be written; failure lines are dropped", log.c_str(), error);
            return;
        }
        if (attempt == kSharingRetries) return;
        Sleep(kSharingRetryMs);
    }
    OVERLAPPED end = {};
    end.Offset = 0xFFFFFFFF;  // both halves all ones: at the end of the file
    end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    WriteFile(file, line, lineBytes, &written, &end);
    CloseHandle(file);
}

}  // namespace

bool WidePath::Reserve(std::size_t chars) {
    size_ = 0;
    if (chars == 0) {
        text_.reset();
        capacity_ = 0;
        return true;
    }
    if (chars > capacity_) {
        text_.reset(new (std::nothrow) wchar_t[chars]);
        capacity_ = text_ != nullptr ? chars : 0;
        if (text_ == nullptr) return false;
    }
    text_[0] = L'\0';
    return true;
}

void WidePath::Settle() { size_ = text_ != nullptr ? std::wcslen(text_.get()) : 0; }

bool ModuleSiblingPath(HMODULE module, const wchar_t* extension, WidePath* path) {
    WidePath name;
    path->Reserve(0);
    return ModuleFileName(module, &name) && Sibling(name, extension, path);
}

void WriteLogLine(HMODULE module, const char* format, ...) {
    const DWORD saved = GetLastError();

    char entry[kLineChars];
    va_list values;
    va_start(values, format);
    std::vsnprintf(entry, sizeof entry, format, values);
    va_end(values);

    SYSTEMTIME now;
    GetLocalTime(&now);
    char line[kLineChars + 2];
    std::snprintf(line, kLineChars, "[#%04d/%02d/%02d %02d:%02d:%02d.%03d]%s", now.wYear,
                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                  entry);
    std::strcat(line, "\r\n");
    const DWORD lineBytes = static_cast<DWORD>(std::strlen(line));

    WidePath name, ini, log, logForm;
    if (module != reinterpret_cast<HMODULE>(INVALID_HANDLE_VALUE)) {
        if (!ModuleFileName(module, &name)) {
            TellOnce(L"the library's own file name cannot be had; no error log", L"", GetLastError());
        } else if (Sibling(name, L".ini", &ini) && LogSwitchedOn(ini) &&
                   Sibling(name, L".log", &log) && FileForm(log, L"", &logForm)) {
            const LogLock lock(log);
            if (!lock.exclusive() || !CutWithLine(logForm, line, lineBytes)) {
                AppendLine(logForm, log, line, lineBytes);
            }
        }
    }
    SetLastError(saved);
}

bool ReadModuleSetting(HMODULE module, const wchar_t* sectionW, const char* section,
                       const wchar_t* keyW, const char* key, char* value, int capacity) {
    WidePath ini;
    value[0] = '\0';
    if (!ModuleSiblingPath(module, L".ini", &ini)) return false;
    return ReadSetting(ini, sectionW, section, keyW, key, value, capacity);
}

bool ModuleFolderAnsi(HMODULE module, char* out, std::size_t capacity) {
    out[0] = '\0';
    WidePath ini;
    if (capacity < 2 || !ModuleSiblingPath(module, L".ini", &ini)) return false;
    std::size_t end = 0;
    for (std::size_t i = 0; i < ini.size(); ++i) {
        if (ini.c_str()[i] == L'\\') end = i + 1;
    }
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, ini.c_str(), static_cast<int>(end), out,
                                      static_cast<int>(capacity - 1), nullptr, &lossy);
    if (n <= 0 || lossy) {
        out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    return true;
}

bool ReadStubHost(HMODULE module, char* host) {
    WidePath ini;
    host[0] = '\0';
    if (!ModuleSiblingPath(module, L".ini", &ini)) return false;
    if (!ReadSetting(ini, L"Stub", "Stub", L"IpAddress", "IpAddress", host, 256)) {
        TellOnce(L"the stub host in the settings file has characters outside the ANSI code page",
                 ini.c_str(), ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return host[0] != '\0';
}
