/*
 * Measures the current process's handles, threads and committed private memory, so that a test can
 * compare the figures before and after its work. Handles come from filtering the system-wide table
 * that ntdll returns, threads from filtering a system-wide thread snapshot, and memory from
 * walking the address space region by region. Snapshot takes the three in turn, after a one-time
 * thread exit that evens out the memory figure. SettledSnapshot repeats it until handles and
 * threads have fallen back or the time is up.
 */
#include "process_stats.h"

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

namespace testkit {
namespace {

// Mirrors what the system writes, so order and widths must stay. The pointer makes an entry 16
// bytes on x86 and 24 on x64.
struct HandleEntry {
    USHORT processId;
    USHORT creatorBackTraceIndex;
    UCHAR objectType;
    UCHAR attributes;
    USHORT value;
    PVOID object;
    ULONG grantedAccess;
};

struct HandleInformation {
    ULONG count;
    // The first of count entries that follow one another in the buffer; the array bound of 1 is
    // nominal.
    HandleEntry entries[1];
};

struct UnicodeText {
    // Lengths are in bytes, not characters, hence the division by 2 in Narrow.
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr ULONG kObjectNameInformation = 1;
constexpr ULONG kObjectTypeInformation = 2;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// The values of the current process's handles.
std::vector<USHORT> OwnHandles() {
    static const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    std::vector<unsigned char> buffer(1 << 16);
    LONG status;
    ULONG needed = 0;
    // The table covers every process and can grow between calls, so the buffer doubles from 64 KiB
    // until the table fits.
    while ((status = query(kSystemHandleInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &needed)) == kInfoLengthMismatch) {
        buffer.resize(buffer.size() * 2);
    }
    std::vector<USHORT> own;
    // Negative status values are failures; the list is then empty and HandleCount gives 0.
    if (status < 0) return own;
    const auto* info = reinterpret_cast<const HandleInformation*>(buffer.data());
    // The entries carry 16-bit process IDs, so the own ID is cut to the same width before
    // comparing.
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    for (ULONG i = 0; i < info->count; ++i) {
        if (info->entries[i].processId == self) own.push_back(info->entries[i].value);
    }
    return own;
}

std::string Narrow(const UnicodeText& text) {
    std::string out;
    for (USHORT i = 0; i < text.length / 2; ++i) {
        const wchar_t c = text.buffer[i];
        // Blanks, control characters and everything beyond ASCII become '?'.
        out += c > 0x20 && c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

DWORD WINAPI ReturnAtOnce(void*) { return 0; }

// Wine frees an exited thread's stack and its other per-thread memory (3 MiB
// on x64, 4 MiB on x86) only when the next thread exits, so from a process's
// first thread exit on one such block is always committed. One thread that
// exits before the first count puts every count in that state; otherwise a
// pool worker that retires between two counts looks like a leak of that size.
void RetireOneThread() {
    HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
    if (thread == nullptr) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace

unsigned long HandleCount() { return static_cast<unsigned long>(OwnHandles().size()); }

std::map<std::string, int> HandleKinds() {
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    std::map<std::string, int> kinds;
    for (USHORT value : OwnHandles()) {
        const HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
        // Receives a UnicodeText followed by the characters it points to, so it needs pointer
        // alignment.
        alignas(8) unsigned char info[1024];
        std::string kind = "?";
        if (query(h, kObjectTypeInformation, info, sizeof info, nullptr) >= 0) {
            // The type information begins with the type's name, so its start can be read as a
            // UnicodeText. Narrow copies it out before the next query overwrites the buffer.
            kind = Narrow(*reinterpret_cast<const UnicodeText*>(info));
        }
        if (query(h, kObjectNameInformation, info, sizeof info, nullptr) >= 0) {
            const auto& name = *reinterpret_cast<const UnicodeText*>(info);
            // Unnamed objects have length 0 and are counted under their type alone.
            if (name.length > 0) kind += ":" + Narrow(name);
        }
        ++kinds[kind];
    }
    return kinds;
}

unsigned long ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry;
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    unsigned long count = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of all processes, whatever process ID it was asked for.
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

std::size_t PrivateBytes() {
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char* address = nullptr;
    // The query fails past the end of the user address range, which ends the walk.
    while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
        // Reserved address space, mapped files and loaded images are left out.
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        // Stops if the address wraps round at the top, which would otherwise restart the walk.
        if (next <= address) break;
        address = next;
    }
    return total;
}

ProcessStats Snapshot() {
    // The static's initializer runs once, before the first figures are taken; the comma expression
    // only supplies a value.
    static const bool retired = (RetireOneThread(), true);
    (void)retired;
    ProcessStats stats;
    stats.handles = HandleCount();
    stats.threads = ThreadCount();
    stats.privateBytes = PrivateBytes();
    return stats;
}

ProcessStats SettledSnapshot(const ProcessStats& since, unsigned long maxWaitMs) {
    ProcessStats now = Snapshot();
    // Memory is not waited for. Only the sleeps count towards the limit, so 10000 allows at most
    // 100 retries, however long each snapshot takes.
    for (unsigned long waited = 0;
         waited < maxWaitMs && (now.handles > since.handles || now.threads > since.threads);
         waited += 100) {
        Sleep(100);
        now = Snapshot();
    }
    return now;
}

}  // namespace testkit
