#include "injector.h"

#include <setupapi.h>
#include <tlhelp32.h>
#include <winusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <type_traits>

namespace faults {
namespace {

enum class Mode {
    Plain,    // fails before the call, with failValue and the error
    Release,  // as Plain; the object stays open and is kept for ReleaseLeftBehind
    Crt,      // as Plain, the error in errno
    Stream,   // as Crt, and the stream (the last argument) marked failed, as ferror sees it
    Special,  // a wrapper of its own below
};

struct Entry {
    const char* dll;
    const char* name;
    void* hook;
    void* original;
    uintptr_t failValue;
    DWORD error;
    Mode mode;
};

// Which functions fail, and how: each the way the real function reports a
// failure at that point.
#define FAILED_IMPORTS(X)                                                                     \
    X("kernel32", CancelIo, FALSE, ERROR_INVALID_HANDLE, Plain)                               \
    X("kernel32", CancelIoEx, FALSE, ERROR_INVALID_HANDLE, Plain)                             \
    X("kernel32", CloseHandle, FALSE, ERROR_INVALID_HANDLE, Release)                          \
    X("kernel32", CreateEventA, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                            \
    X("kernel32", CreateFileA, -1, ERROR_NO_SYSTEM_RESOURCES, Plain)                          \
    X("kernel32", CreateMutexA, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                            \
    X("kernel32", CreateFileW, -1, ERROR_NO_SYSTEM_RESOURCES, Plain)                          \
    X("kernel32", CreateMutexW, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                            \
    X("kernel32", OpenMutexW, 0, ERROR_FILE_NOT_FOUND, Plain)                                 \
    X("kernel32", GetModuleFileNameW, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                      \
    X("kernel32", MoveFileExW, FALSE, ERROR_ACCESS_DENIED, Plain)                             \
    X("kernel32", DeleteFileW, FALSE, ERROR_ACCESS_DENIED, Plain)                             \
    X("kernel32", FlushFileBuffers, FALSE, ERROR_DISK_FULL, Plain)                            \
    X("kernel32", CreateThread, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                            \
    X("kernel32", GetEnvironmentVariableA, 0, ERROR_ENVVAR_NOT_FOUND, Plain)                  \
    X("kernel32", GetFullPathNameA, 0, ERROR_FILENAME_EXCED_RANGE, Plain)                     \
    X("kernel32", GetModuleHandleExA, FALSE, ERROR_MOD_NOT_FOUND, Plain)                      \
    X("kernel32", MoveFileExA, FALSE, ERROR_ACCESS_DENIED, Plain)                             \
    X("kernel32", FreeLibrary, FALSE, ERROR_GEN_FAILURE, Release)                             \
    X("kernel32", GetFileSizeEx, FALSE, ERROR_GEN_FAILURE, Plain)                             \
    X("kernel32", GetModuleFileNameA, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                      \
    X("kernel32", LoadLibraryA, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                            \
    X("kernel32", PeekNamedPipe, FALSE, ERROR_BROKEN_PIPE, Plain)                             \
    X("kernel32", ReadFile, FALSE, ERROR_GEN_FAILURE, Plain)                                  \
    X("kernel32", WriteFile, FALSE, ERROR_BROKEN_PIPE, Plain)                                 \
    X("kernel32", ResetEvent, FALSE, ERROR_INVALID_HANDLE, Plain)                             \
    X("kernel32", SetEvent, FALSE, ERROR_INVALID_HANDLE, Plain)                               \
    X("kernel32", TrySubmitThreadpoolCallback, FALSE, ERROR_NOT_ENOUGH_MEMORY, Plain)         \
    X("kernel32", CreateThreadpoolTimer, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                   \
    X("kernel32", SleepConditionVariableSRW, FALSE, ERROR_TIMEOUT, Plain)                     \
    X("kernel32", VirtualQuery, 0, ERROR_INVALID_PARAMETER, Plain)                            \
    X("kernel32", WaitForMultipleObjects, WAIT_FAILED, ERROR_INVALID_HANDLE, Plain)           \
    X("kernel32", WaitForSingleObject, WAIT_FAILED, ERROR_INVALID_HANDLE, Plain)              \
    X("kernel32", OpenMutexA, 0, ERROR_FILE_NOT_FOUND, Plain)                                 \
    X("kernel32", QueryDosDeviceA, 0, ERROR_FILE_NOT_FOUND, Plain)                            \
    X("kernel32", WaitNamedPipeA, FALSE, ERROR_FILE_NOT_FOUND, Plain)                         \
    X("kernel32", CreateToolhelp32Snapshot, -1, ERROR_NOT_ENOUGH_MEMORY, Plain)               \
    X("kernel32", Thread32First, FALSE, ERROR_NO_MORE_FILES, Plain)                           \
    X("kernel32", Thread32Next, FALSE, ERROR_NO_MORE_FILES, Plain)                            \
    X("kernel32", OpenThread, 0, ERROR_ACCESS_DENIED, Plain)                                  \
    X("user32", RegisterClassExA, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                          \
    X("user32", CreateWindowExA, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                           \
    X("user32", RegisterDeviceNotificationA, 0, ERROR_INVALID_PARAMETER, Plain)               \
    X("user32", UnregisterDeviceNotification, FALSE, ERROR_INVALID_HANDLE, Plain)             \
    X("user32", SetTimer, 0, ERROR_NOT_ENOUGH_MEMORY, Plain)                                  \
    X("user32", KillTimer, FALSE, ERROR_INVALID_PARAMETER, Plain)                             \
    X("user32", PostMessageA, FALSE, ERROR_NOT_ENOUGH_QUOTA, Plain)                           \
    X("user32", MsgWaitForMultipleObjectsEx, WAIT_FAILED, ERROR_INVALID_PARAMETER, Plain)     \
    X("user32", DestroyWindow, FALSE, ERROR_INVALID_WINDOW_HANDLE, Plain)                     \
    X("user32", UnregisterClassA, FALSE, ERROR_CLASS_HAS_WINDOWS, Plain)                      \
    X("setupapi", SetupDiGetClassDevsA, -1, ERROR_NOT_ENOUGH_MEMORY, Plain)                   \
    X("setupapi", SetupDiEnumDeviceInterfaces, FALSE, ERROR_NO_MORE_ITEMS, Plain)             \
    X("setupapi", SetupDiGetDeviceInterfaceDetailA, FALSE, ERROR_NOT_ENOUGH_MEMORY, Plain)    \
    X("setupapi", SetupDiDestroyDeviceInfoList, FALSE, ERROR_INVALID_HANDLE, Release)         \
    X("msvcrt", malloc, 0, ENOMEM, Crt)                                                       \
    X("msvcrt", calloc, 0, ENOMEM, Crt)                                                       \
    X("msvcrt", realloc, 0, ENOMEM, Crt)                                                      \
    X("msvcrt", _fsopen, 0, EMFILE, Crt)                                                      \
    X("msvcrt", fputs, EOF, ENOSPC, Stream)                                                   \
    X("msvcrt", fputc, EOF, ENOSPC, Stream)                                                   \
    X("msvcrt", fgets, 0, EIO, Stream)                                                        \
    X("winusb", WinUsb_Initialize, FALSE, ERROR_NOT_ENOUGH_MEMORY, Plain)                     \
    X("winusb", WinUsb_Free, FALSE, ERROR_INVALID_HANDLE, Release)                            \
    X("winusb", WinUsb_QueryDeviceInformation, FALSE, ERROR_GEN_FAILURE, Plain)               \
    X("winusb", WinUsb_QueryInterfaceSettings, FALSE, ERROR_NO_MORE_ITEMS, Plain)             \
    X("winusb", WinUsb_QueryPipe, FALSE, ERROR_NO_MORE_ITEMS, Plain)                          \
    X("winusb", WinUsb_GetPipePolicy, FALSE, ERROR_GEN_FAILURE, Plain)                        \
    X("winusb", WinUsb_SetPipePolicy, FALSE, ERROR_GEN_FAILURE, Plain)                        \
    X("winusb", WinUsb_ReadPipe, FALSE, ERROR_GEN_FAILURE, Plain)                             \
    X("winusb", WinUsb_WritePipe, FALSE, ERROR_GEN_FAILURE, Plain)                            \
    X("winusb", WinUsb_AbortPipe, FALSE, ERROR_GEN_FAILURE, Plain)                            \
    X("winusb", WinUsb_ControlTransfer, FALSE, ERROR_GEN_FAILURE, Plain)

// Functions with a wrapper of their own: the failure depends on the arguments,
// or the real call runs first.
#define SPECIAL_IMPORTS(X)                                    \
    X("kernel32", GetProcAddress, ERROR_PROC_NOT_FOUND)       \
    X("kernel32", GetOverlappedResult, ERROR_GEN_FAILURE)     \
    X("kernel32", GetPrivateProfileIntA, ERROR_FILE_NOT_FOUND) \
    X("kernel32", GetPrivateProfileStringA, ERROR_FILE_NOT_FOUND) \
    X("kernel32", GetPrivateProfileStringW, ERROR_FILE_NOT_FOUND) \
    X("msvcrt", fclose, EIO)                                  \
    X("winusb", WinUsb_GetOverlappedResult, ERROR_GEN_FAILURE)

enum Id {
#define ID_OF(dll, name, ...) k_##name,
    FAILED_IMPORTS(ID_OF) SPECIAL_IMPORTS(ID_OF)
#undef ID_OF
    kEntries
};

// Calls that cannot fail in practice, or that only the C++ runtime and its
// thread layer make (the library's one thread of its own, the trace's writer,
// is made by CreateThread above), are left alone; their slots are not touched.
const char* const kPassedThrough[] = {
    // kernel32: last error, thread and process identity, time, critical
    // sections, TLS, debugger output
    "GetLastError", "SetLastError", "GetCurrentProcess", "GetCurrentProcessId", "GetCurrentThread",
    "GetCurrentThreadId", "GetTickCount", "GetTickCount64", "GetSystemTimeAsFileTime", "GetLocalTime",
    "InitializeCriticalSection", "DeleteCriticalSection", "EnterCriticalSection",
    "LeaveCriticalSection", "TryEnterCriticalSection", "TlsAlloc", "TlsGetValue", "TlsSetValue",
    // kernel32: slim locks, condition wakes and timer settings, none of which fails
    "AcquireSRWLockExclusive", "ReleaseSRWLockExclusive", "WakeAllConditionVariable",
    "AcquireSRWLockShared", "ReleaseSRWLockShared", "InitializeSRWLock", "InitializeConditionVariable",
    "WakeConditionVariable", "QueryPerformanceCounter", "QueryPerformanceFrequency",
    // kernel32: the trace writer's end, which does not return
    "FreeLibraryAndExitThread",
    "SetThreadpoolTimer", "WaitForThreadpoolTimerCallbacks", "CloseThreadpoolTimer",
    // kernel32: the pool work of submitted transfers: a hint, and the module
    // reference handed to the pool (neither has a failure to give)
    "CallbackMayRunLong", "FreeLibraryWhenCallbackReturns",
    "Sleep", "OutputDebugStringA", "OutputDebugStringW", "ReleaseMutex", "LCMapStringW", "IsDebuggerPresent", "IsDBCSLeadByteEx", "MultiByteToWideChar",
    "WideCharToMultiByte",
    // the watch thread: its window procedure's default, the dispatch and look
    // at its own queue (neither fails on its own thread), and the hand-over at
    // an unload, whose failure the unload could not survive in any case
    "DefWindowProcA", "DispatchMessageA", "PeekMessageA", "SignalObjectAndWait", "TerminateThread",
    "FreeLibraryAndExitThread",
    // kernel32, reached only through the runtime: start-up relocation,
    // exception dispatch, the pthread layer's thread control
    "VirtualProtect", "AddVectoredExceptionHandler", "RemoveVectoredExceptionHandler",
    "RaiseException", "GetModuleHandleA", "GetModuleHandleW", "CreateSemaphoreA", "ReleaseSemaphore",
    "DuplicateHandle", "GetHandleInformation", "OpenProcess", "GetProcessAffinityMask",
    "SetProcessAffinityMask", "GetThreadContext", "SetThreadContext", "GetThreadPriority",
    "SetThreadPriority", "SuspendThread", "ResumeThread", "LoadLibraryW",
    // kernel32 on x64: the runtime's table-based unwinding
    "RtlCaptureContext", "RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind",
    "__C_specific_handler",
    // msvcrt: start-up and exit, errno, locks, data imports, string and
    // character functions, the runtime's error printing, the stream calls
    // that cannot fail on an open stream
    "__mb_cur_max", "_amsg_exit", "_beginthreadex", "_endthreadex", "_errno", "_initterm", "_iob",
    "_lock", "_unlock", "_setjmp3", "longjmp", "abort", "exit", "localeconv", "setlocale", "free",
    "memcmp", "memcpy", "memmove", "memset", "memchr", "wcscat", "wcscpy", "wcsncat", "wcsncmp", "strchr", "strcmp", "strlen", "strncmp", "strpbrk", "strstr", "_stricmp",
    "strtol", "strtoul", "strerror", "_strdup", "_ultoa", "atoi", "tolower", "islower", "isupper",
    "isspace", "isxdigit", "wcslen", "printf", "fprintf", "vfprintf", "fwrite", "fflush", "ferror",
    "getc", "ungetc", "fgetpos", "fsetpos", "_fileno", "_get_osfhandle", "_filelengthi64",
    "_fseeki64", "_ftelli64",
    // msvcrt, reached only through the C++ runtime's start-up
    "_read", "_close",
    // msvcrt on x64: the runtime's accessors of its data, its jumps and signals
    "___lc_codepage_func", "___mb_cur_max_func", "__iob_func", "_setjmp", "signal",
};

Entry g_entries[kEntries];
// Every module installed so far, for the RVA of a call site (also after the
// module is gone).
struct Range {
    uintptr_t base, size;
};
std::vector<Range> g_modules;
std::atomic<bool> g_recording{false};
struct Recorded {
    long n;
    int id;
    uintptr_t site;
};
std::vector<Recorded> g_recorded;

std::atomic<long> g_calls{0};
std::atomic<long> g_target{0};
std::atomic<bool> g_hit{false};
std::atomic<int> g_hitId{0};
std::atomic<uintptr_t> g_hitSite{0};

SRWLOCK g_lock = SRWLOCK_INIT;
std::vector<std::pair<int, void*>> g_leftBehind;
// The files the DLL has opened and not yet let go.
std::set<void*> g_files;
// Reads and writes that went on past their start, by record, with their
// file, until their end is collected or the file let go.
std::map<OVERLAPPED*, void*> g_requests;
std::vector<std::string> g_failedReleases;

// Touches no last-error value: the passing call must see the caller's.
uintptr_t Rva(uintptr_t site) {
    for (auto it = g_modules.rbegin(); it != g_modules.rend(); ++it) {
        if (site >= it->base && site - it->base < it->size) return site - it->base;
    }
    return site;
}

void KeepCall(long n, int id, void* site);

// The functions whose every call fails (FailEvery), one bit an entry.
constexpr int kEveryWords = (kEntries + 63) / 64;
std::atomic<uint64_t> g_failEvery[kEveryWords] = {};

void SetFailEvery(const uint64_t (&bits)[kEveryWords]) {
    for (int w = 0; w < kEveryWords; ++w) g_failEvery[w] = bits[w];
}

// The call site whose first call fails (FailFirstAt), 0 for none.
std::atomic<uintptr_t> g_failSite{0};

bool Decide(int id, void* site) {
    const long n = ++g_calls;
    if (g_recording) KeepCall(n, id, site);
    const bool every = (g_failEvery[id / 64].load() >> (id % 64) & 1) != 0;
    const uintptr_t failSite = g_failSite.load();
    const bool atSite = failSite != 0 && !g_hit && Rva(reinterpret_cast<uintptr_t>(site)) == failSite;
    if (!every && !atSite && n != g_target.load()) return false;
    g_hitId = id;
    g_hitSite = reinterpret_cast<uintptr_t>(site);
    g_hit = true;
    return true;
}

void SetError(const Entry& e) {
    if (e.mode == Mode::Crt || e.mode == Mode::Stream) {
        errno = static_cast<int>(e.error);
    } else {
        SetLastError(e.error);
    }
}

void KeepCall(long n, int id, void* site) {
    AcquireSRWLockExclusive(&g_lock);
    g_recorded.push_back({n, id, Rva(reinterpret_cast<uintptr_t>(site))});
    ReleaseSRWLockExclusive(&g_lock);
}

// A structure passed by value (a USB setup packet) is no object to release.
template <typename T>
uintptr_t AsWord(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return static_cast<uintptr_t>(value);
    } else {
        return 0;
    }
}

template <typename R>
R FromWord(uintptr_t value) {
    if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(value);
    } else {
        return static_cast<R>(value);
    }
}

template <typename First, typename... Rest>
void* FirstArgument(First first, Rest...) {
    return reinterpret_cast<void*>(AsWord(first));
}

template <typename... A>
void* LastArgument(A... a) {
    void* last = nullptr;
    ((last = reinterpret_cast<void*>(AsWord(a))), ...);
    return last;
}

// A stream call that fails on a read or write error leaves the stream's error
// indicator set.
void MarkStreamFailed(void* stream) {
    if (stream != nullptr) static_cast<FILE*>(stream)->_flag |= _IOERR;
}

void KeepLeftBehind(int id, void* object) {
    AcquireSRWLockExclusive(&g_lock);
    g_leftBehind.emplace_back(id, object);
    ReleaseSRWLockExclusive(&g_lock);
}

// The library's own later release of an object whose failed release left it
// open (a close that tries again): the object is gone, and its value may be
// handed out anew at once, so ReleaseLeftBehind must not close it a second
// time. A module's references are counted, so a later FreeLibrary may be
// another reference's: modules stay on the list.
void ReleasedAfterAll(int id, void* object) {
    if (id == k_FreeLibrary) return;
    AcquireSRWLockExclusive(&g_lock);
    for (auto it = g_leftBehind.begin(); it != g_leftBehind.end(); ++it) {
        if (it->first == id && it->second == object) {
            g_leftBehind.erase(it);
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_lock);
}

// Leaves the caller's last-error value as it was.
void KeepFile(void* file) {
    const DWORD error = GetLastError();
    AcquireSRWLockExclusive(&g_lock);
    g_files.insert(file);
    ReleaseSRWLockExclusive(&g_lock);
    SetLastError(error);
}

// Also when the close is the one failed: the DLL no longer holds the file.
void ForgetFile(void* file) {
    AcquireSRWLockExclusive(&g_lock);
    g_files.erase(file);
    for (auto it = g_requests.begin(); it != g_requests.end();) {
        it = it->second == file ? g_requests.erase(it) : std::next(it);
    }
    ReleaseSRWLockExclusive(&g_lock);
}

void KeepRequest(void* file, void* record) {
    const DWORD error = GetLastError();
    AcquireSRWLockExclusive(&g_lock);
    if (g_files.count(file) != 0) g_requests[static_cast<OVERLAPPED*>(record)] = file;
    ReleaseSRWLockExclusive(&g_lock);
    SetLastError(error);
}

// A collect that did not answer "not yet": the request has ended.
void ForgetRequest(OVERLAPPED* record, BOOL collected) {
    const DWORD error = GetLastError();
    if (collected || error != ERROR_IO_INCOMPLETE) {
        AcquireSRWLockExclusive(&g_lock);
        g_requests.erase(record);
        ReleaseSRWLockExclusive(&g_lock);
    }
    SetLastError(error);
}

// What a run left open is a leak the sweep reports; its handle values must
// not point the next run's check at another object.
void ForgetFiles() {
    AcquireSRWLockExclusive(&g_lock);
    g_files.clear();
    g_requests.clear();
    ReleaseSRWLockExclusive(&g_lock);
}

void NoteFailedRelease(int id, void* object, DWORD error) {
    char text[160];
    std::snprintf(text, sizeof text, "%s(%p) failed with %lu", g_entries[id].name, object,
                  static_cast<unsigned long>(error));
    AcquireSRWLockExclusive(&g_lock);
    g_failedReleases.emplace_back(text);
    ReleaseSRWLockExclusive(&g_lock);
}

template <int N, typename F>
struct Wrap;

#define DEFINE_WRAP(CONV)                                                              \
    template <int N, typename R, typename... A>                                       \
    struct Wrap<N, R(CONV*)(A...)> {                                                   \
        using Fn = R(CONV*)(A...);                                                     \
        static R CONV Call(A... a) {                                                   \
            const Entry& e = g_entries[N];                                             \
            if constexpr (N == k_CloseHandle) ForgetFile(FirstArgument(a...));         \
            if (Decide(N, __builtin_return_address(0))) {                              \
                if (e.mode == Mode::Release) KeepLeftBehind(N, FirstArgument(a...));   \
                if (e.mode == Mode::Stream) MarkStreamFailed(LastArgument(a...));      \
                SetError(e);                                                           \
                return FromWord<R>(e.failValue);                                       \
            }                                                                          \
            if constexpr (!std::is_void_v<R>) {                                        \
                const R result = reinterpret_cast<Fn>(e.original)(a...);               \
                if constexpr (N == k_CreateFileA) {                                    \
                    if (AsWord(result) != AsWord(INVALID_HANDLE_VALUE)) {              \
                        KeepFile(reinterpret_cast<void*>(AsWord(result)));             \
                    }                                                                  \
                }                                                                      \
                if constexpr (N == k_ReadFile || N == k_WriteFile) {                   \
                    if (!result && GetLastError() == ERROR_IO_PENDING) {               \
                        KeepRequest(FirstArgument(a...), LastArgument(a...));          \
                    }                                                                  \
                }                                                                      \
                if (e.mode == Mode::Release && !result) {                              \
                    const DWORD error = GetLastError();                                \
                    NoteFailedRelease(N, FirstArgument(a...), error);                  \
                    SetLastError(error);                                               \
                }                                                                      \
                if (e.mode == Mode::Release && result) {                               \
                    ReleasedAfterAll(N, FirstArgument(a...));                          \
                }                                                                      \
                return result;                                                         \
            } else {                                                                   \
                reinterpret_cast<Fn>(e.original)(a...);                                \
            }                                                                          \
        }                                                                              \
    };

#ifdef _WIN64
DEFINE_WRAP()
#else
DEFINE_WRAP(__stdcall)
DEFINE_WRAP()
#endif

template <int N, typename F>
F Original() {
    return reinterpret_cast<F>(g_entries[N].original);
}

#define SITE __builtin_return_address(0)

FARPROC WINAPI HookGetProcAddress(HMODULE module, LPCSTR name) {
    if (Decide(k_GetProcAddress, SITE)) {
        SetLastError(g_entries[k_GetProcAddress].error);
        return nullptr;
    }
    const FARPROC real = Original<k_GetProcAddress, decltype(&GetProcAddress)>()(module, name);
    if (real == nullptr || IS_INTRESOURCE(name)) return real;
    for (Entry& e : g_entries) {
        if (std::strcmp(e.dll, "winusb") == 0 && std::strcmp(e.name, name) == 0) {
            e.original = reinterpret_cast<void*>(real);
            return reinterpret_cast<FARPROC>(e.hook);
        }
    }
    return real;
}

// A request that ended with a device error: the real collect runs (the request
// has ended when a waiting collect returns), then reports the failure.
BOOL WINAPI HookGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait) {
    const bool fail = Decide(k_GetOverlappedResult, SITE);
    const BOOL result = Original<k_GetOverlappedResult, decltype(&GetOverlappedResult)>()(
        file, overlapped, count, wait);
    ForgetRequest(overlapped, result);
    if (!fail || !result) return result;
    if (count != nullptr) *count = 0;
    SetLastError(g_entries[k_GetOverlappedResult].error);
    return FALSE;
}

BOOL WINAPI HookWinUsbGetOverlappedResult(WINUSB_INTERFACE_HANDLE iface, LPOVERLAPPED overlapped,
                                          LPDWORD count, BOOL wait) {
    const bool fail = Decide(k_WinUsb_GetOverlappedResult, SITE);
    const BOOL result = Original<k_WinUsb_GetOverlappedResult, decltype(&WinUsb_GetOverlappedResult)>()(
        iface, overlapped, count, wait);
    if (!fail || !result) return result;
    if (count != nullptr) *count = 0;
    SetLastError(g_entries[k_WinUsb_GetOverlappedResult].error);
    return FALSE;
}

// An unreadable settings file: the default comes back, as for a missing key.
UINT WINAPI HookGetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT fallback, LPCSTR file) {
    if (Decide(k_GetPrivateProfileIntA, SITE)) {
        SetLastError(g_entries[k_GetPrivateProfileIntA].error);
        return static_cast<UINT>(fallback);
    }
    return Original<k_GetPrivateProfileIntA, decltype(&GetPrivateProfileIntA)>()(section, key, fallback,
                                                                               file);
}

DWORD WINAPI HookGetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR fallback, LPSTR out,
                                          DWORD size, LPCSTR file) {
    if (Decide(k_GetPrivateProfileStringA, SITE)) {
        DWORD n = 0;
        if (size > 0) {
            const char* from = fallback != nullptr ? fallback : "";
            while (from[n] != '\0' && n + 1 < size) {
                out[n] = from[n];
                ++n;
            }
            out[n] = '\0';
        }
        SetLastError(g_entries[k_GetPrivateProfileStringA].error);
        return n;
    }
    return Original<k_GetPrivateProfileStringA, decltype(&GetPrivateProfileStringA)>()(
        section, key, fallback, out, size, file);
}

DWORD WINAPI HookGetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR fallback, LPWSTR out,
                                          DWORD size, LPCWSTR file) {
    if (Decide(k_GetPrivateProfileStringW, SITE)) {
        DWORD n = 0;
        if (size > 0) {
            const wchar_t* from = fallback != nullptr ? fallback : L"";
            while (from[n] != L'\0' && n + 1 < size) {
                out[n] = from[n];
                ++n;
            }
            out[n] = L'\0';
        }
        SetLastError(g_entries[k_GetPrivateProfileStringW].error);
        return n;
    }
    return Original<k_GetPrivateProfileStringW, decltype(&GetPrivateProfileStringW)>()(
        section, key, fallback, out, size, file);
}

// A failed close has still closed the stream.
int __cdecl HookFclose(FILE* stream) {
    const bool fail = Decide(k_fclose, SITE);
    const int result = Original<k_fclose, decltype(&std::fclose)>()(stream);
    if (!fail) return result;
    errno = static_cast<int>(g_entries[k_fclose].error);
    return EOF;
}

void* const kSpecialHooks[] = {
    reinterpret_cast<void*>(&HookGetProcAddress), reinterpret_cast<void*>(&HookGetOverlappedResult),
    reinterpret_cast<void*>(&HookGetPrivateProfileIntA),
    reinterpret_cast<void*>(&HookGetPrivateProfileStringA),
    reinterpret_cast<void*>(&HookGetPrivateProfileStringW), reinterpret_cast<void*>(&HookFclose),
    reinterpret_cast<void*>(&HookWinUsbGetOverlappedResult),
};

bool MakeEntries() {
    int i = 0;
#define FAILED_ENTRY(dll, name, value, error, mode)                                          \
    g_entries[i++] = {dll, #name, reinterpret_cast<void*>(&Wrap<k_##name, decltype(&name)>::Call), \
                      nullptr, static_cast<uintptr_t>(value), static_cast<DWORD>(error), Mode::mode};
    FAILED_IMPORTS(FAILED_ENTRY)
#undef FAILED_ENTRY
    int special = 0;
#define SPECIAL_ENTRY(dll, name, error) \
    g_entries[i++] = {dll, #name, kSpecialHooks[special++], nullptr, 0, static_cast<DWORD>(error), Mode::Special};
    SPECIAL_IMPORTS(SPECIAL_ENTRY)
#undef SPECIAL_ENTRY
    return true;
}

void EnsureEntries() {
    static const bool made = MakeEntries();
    (void)made;
}

// "KERNEL32.dll" and "kernel32" name the same module.
bool SameDll(const char* imported, const char* listed) {
    const size_t n = std::strlen(listed);
    return _strnicmp(imported, listed, n) == 0 && (imported[n] == '\0' || imported[n] == '.');
}

bool PassedThrough(const char* name) {
    for (const char* passed : kPassedThrough) {
        if (std::strcmp(passed, name) == 0) return true;
    }
    return false;
}

void Patch(ULONG_PTR* slot, void* hook) {
    DWORD old;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    *slot = reinterpret_cast<ULONG_PTR>(hook);
    VirtualProtect(slot, sizeof *slot, old, &old);
}

}  // namespace

std::vector<std::string> Install(HMODULE module) {
    EnsureEntries();
    std::vector<std::string> unclassified;
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    AcquireSRWLockExclusive(&g_lock);
    g_modules.push_back({reinterpret_cast<uintptr_t>(base), nt->OptionalHeader.SizeOfImage});
    ReleaseSRWLockExclusive(&g_lock);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0;
         ++d) {
        const char* dll = reinterpret_cast<const char*>(base + d->Name);
        if (d->OriginalFirstThunk == 0) {
            unclassified.push_back(std::string(dll) + ": no name table");
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                unclassified.push_back(std::string(dll) + ": an ordinal");
                continue;
            }
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            Entry* found = nullptr;
            for (Entry& e : g_entries) {
                if (SameDll(dll, e.dll) && std::strcmp(e.name, name) == 0) found = &e;
            }
            if (found != nullptr) {
                found->original = reinterpret_cast<void*>(slots->u1.Function);
                Patch(&slots->u1.Function, found->hook);
            } else if (!PassedThrough(name)) {
                unclassified.push_back(std::string(dll) + "!" + name);
            }
        }
    }
    return unclassified;
}

void Arm(long n) {
    ForgetFiles();
    g_target = 0;
    g_hit = false;
    g_calls = 0;
    g_target = n;
}

void Disarm() {
    g_target = 0;
    SetFailEvery({});
    g_failSite = 0;
}

void FailFirstAt(uintptr_t siteRva) {
    g_target = 0;
    g_hit = false;
    g_calls = 0;
    g_failSite = siteRva;
}

bool FailEvery(const std::vector<std::string>& functions) {
    EnsureEntries();
    uint64_t bits[kEveryWords] = {};
    for (const std::string& name : functions) {
        int id = 0;
        while (id < kEntries && name != g_entries[id].name) ++id;
        if (id == kEntries) return false;
        bits[id / 64] |= uint64_t{1} << (id % 64);
    }
    g_target = 0;
    g_hit = false;
    g_calls = 0;
    SetFailEvery(bits);
    return true;
}

long Calls() { return g_calls.load(); }

Hit LastHit() {
    Hit hit;
    if (!g_hit) return hit;
    const Entry& e = g_entries[g_hitId];
    hit.happened = true;
    hit.dll = e.dll;
    hit.function = e.name;
    AcquireSRWLockExclusive(&g_lock);
    hit.siteRva = Rva(g_hitSite);
    ReleaseSRWLockExclusive(&g_lock);
    hit.release = e.mode == Mode::Release;
    return hit;
}

void StartRecording() {
    AcquireSRWLockExclusive(&g_lock);
    g_recorded.clear();
    ReleaseSRWLockExclusive(&g_lock);
    g_recording = true;
}

std::vector<Call> StopRecording() {
    g_recording = false;
    AcquireSRWLockExclusive(&g_lock);
    std::vector<Recorded> recorded;
    recorded.swap(g_recorded);
    ReleaseSRWLockExclusive(&g_lock);
    // Threads count and record in two steps: the numbers give the order.
    std::sort(recorded.begin(), recorded.end(),
              [](const Recorded& a, const Recorded& b) { return a.n < b.n; });
    std::vector<Call> calls;
    for (const Recorded& r : recorded) calls.push_back({r.n, g_entries[r.id].name, r.site});
    return calls;
}

int ReleaseLeftBehind() {
    AcquireSRWLockExclusive(&g_lock);
    std::vector<std::pair<int, void*>> objects;
    objects.swap(g_leftBehind);
    ReleaseSRWLockExclusive(&g_lock);
    for (const auto& [id, object] : objects) {
        if (id == k_CloseHandle) ForgetFile(object);
        reinterpret_cast<BOOL(WINAPI*)(void*)>(g_entries[id].original)(object);
    }
    return static_cast<int>(objects.size());
}

std::string RequestsInFlight() {
    std::string found;
    AcquireSRWLockExclusive(&g_lock);
    for (auto it = g_requests.begin(); it != g_requests.end();) {
        // Ended but not collected: not this check's business.
        if (HasOverlappedIoCompleted(it->first)) {
            it = g_requests.erase(it);
            continue;
        }
        char text[48];
        std::snprintf(text, sizeof text, "%p (record %p)", it->second, static_cast<void*>(it->first));
        found += (found.empty() ? "" : " ") + std::string(text);
        ++it;
    }
    ReleaseSRWLockExclusive(&g_lock);
    return found;
}

std::vector<std::string> FailedReleases() {
    AcquireSRWLockExclusive(&g_lock);
    std::vector<std::string> copy = g_failedReleases;
    ReleaseSRWLockExclusive(&g_lock);
    return copy;
}

void ClearFailedReleases() {
    AcquireSRWLockExclusive(&g_lock);
    g_failedReleases.clear();
    ReleaseSRWLockExclusive(&g_lock);
}

}  // namespace faults
