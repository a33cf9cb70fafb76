#include "error_log.h"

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

// Rewrites the log to its tail when it is larger than the limit. Another
// writer holding the file makes the opens fail; the cut is then skipped.
void CutLogIfLarge(const char* logPath) {
    std::FILE* in = _fsopen(logPath, "rt", _SH_DENYWR);
    if (in == nullptr) return;
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    if (size <= kLogCutAbove) {
        std::fclose(in);
        return;
    }
    // One fixed buffer per cut; several threads may cut at once.
    std::unique_ptr<char[]> retained(new (std::nothrow) char[kLogTailCapacity]);
    const bool complete =
        retained != nullptr && CollectLogTail(in, size, retained.get(), kLogTailCapacity);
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
