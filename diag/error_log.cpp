#include "error_log.h"

#include <io.h>
#include <share.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "log_cut.h"
#include "sibling_path.h"

namespace {

constexpr int kLineChars = 256;
constexpr DWORD kModuleNameChars = kPathChars;

// The module's own file name; false when it cannot be had or was cut short.
bool ModuleFileName(HMODULE module, char* name) {
    const DWORD n = GetModuleFileNameA(module, name, kModuleNameChars);
    return n != 0 && n < kModuleNameChars;
}

// The log's bytes as they lie in the file, read at an offset through the
// stream's own handle. The system's file position moves; the stream's next
// seek sets it again.
std::size_t ReadLogAt(void* file, long long offset, char* buffer, std::size_t n) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(static_cast<HANDLE>(file), buffer, static_cast<DWORD>(n), &got, &at) ? got : 0;
}

// Rewrites the log to its tail when it is larger than the limit. Only the tail
// is read, so that a line costs the same whatever the log has grown to. Another
// writer holding the file makes the opens fail; the cut is then skipped.
void CutLogIfLarge(const char* logPath) {
    std::FILE* in = _fsopen(logPath, "rt", _SH_DENYWR);
    if (in == nullptr) return;
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(in)));
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size) ||
        size.QuadPart <= kLogCutAbove) {
        std::fclose(in);
        return;
    }
    // One fixed buffer per cut; several threads may cut at once.
    std::unique_ptr<char[]> retained(new (std::nothrow) char[kLogTailCapacity]);
    const long long start = CutReadingStart(size.QuadPart, ReadLogAt, file);
    const bool complete = retained != nullptr && start >= 0 &&
                          _fseeki64(in, start, SEEK_SET) == 0 &&
                          CollectLogTail(in, size.QuadPart, retained.get(), kLogTailCapacity);
    std::fclose(in);
    // After a read error the file stays as it was rather than losing lines.
    if (!complete) return;

    std::FILE* out = _fsopen(logPath, "wt", _SH_DENYRW);
    if (out == nullptr) return;
    std::fputs(retained.get(), out);
    std::fclose(out);
}

}  // namespace

bool ModuleSiblingPath(HMODULE module, const char* extension, char* path) {
    char name[kModuleNameChars];
    path[0] = '\0';
    return ModuleFileName(module, name) && ReplaceExtension(name, extension, path, kPathChars);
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
    char line[kLineChars];
    std::snprintf(line, sizeof line, "[#%04d/%02d/%02d %02d:%02d:%02d.%03d]%s", now.wYear,
                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                  entry);

    char name[kModuleNameChars];
    char iniPath[kPathChars];
    char logPath[kPathChars];
    if (module != reinterpret_cast<HMODULE>(INVALID_HANDLE_VALUE) && ModuleFileName(module, name) &&
        ReplaceExtension(name, ".ini", iniPath, sizeof iniPath) &&
        GetPrivateProfileIntA("ErrorLog", "Enable", 1, iniPath) != 0 &&
        ReplaceExtension(name, ".log", logPath, sizeof logPath)) {
        CutLogIfLarge(logPath);
        if (std::FILE* log = _fsopen(logPath, "at", _SH_DENYRW)) {
            std::fputs(line, log);
            std::fputc('\n', log);
            std::fclose(log);
        }
    }
    SetLastError(saved);
}

bool ReadStubHost(HMODULE module, char* host) {
    char iniPath[kPathChars];
    host[0] = '\0';
    if (!ModuleSiblingPath(module, ".ini", iniPath)) return false;
    GetPrivateProfileStringA("Stub", "IpAddress", "", host, 256, iniPath);
    return host[0] != '\0';
}
