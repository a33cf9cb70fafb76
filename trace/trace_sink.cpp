// The Win32 side of the trace: the file, its lock and its bound. Every record
// is built whole, under the lock, at the end of a queue that a thread of the
// trace writes out, so that records of several threads never mix and a
// transfer never waits for the disk (only for memory: a queue past its limit
// makes the transfers that add to it wait for the writer).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/error_log.h"
#include "diag/library_module.h"
#include "tandrelo.h"
#include "pcapng.h"
#include "trace.h"
#include "trace_file.h"

namespace trace {

std::atomic<bool> g_tracing{false};

namespace {

constexpr int kDevices = 16;
// Requests in flight at once that the trace follows: two per device, and the
// pass-through reads an application keeps going.
constexpr int kPending = 64;
constexpr size_t kPathBytes = sizeof(Settings{}.path);
constexpr size_t kDescriptionChars = 640;
constexpr char kLogName[] = "Tandrelo_Trace";
constexpr char kApplication[] = "Tandrelo";
// Left free in a new file by a record cut to fit the bound.
constexpr uint64_t kRoomAfterCut = 1024;
// Queued bytes past which a record waits for the writer to catch up.
constexpr size_t kQueueLimit = 16u << 20;
// The writer looks at the queue this often, and is woken sooner only when
// this much is queued: a transfer seldom has to wake it.
constexpr DWORD kWriterPeriodMs = 10;
constexpr size_t kWakeBytes = 1u << 20;
// How long a close at the process's end tries for a lock that a thread the
// system ended may have held.
constexpr int kCloseLockTries = 500;

struct DeviceEntry {
    const void* device;
    uint16_t number;
    char description[kDescriptionChars];
};

struct Buffer {
    uint8_t* bytes;
    size_t used;
    size_t capacity;
};

struct Pending {
    const void* key;
    uint16_t device;
    uint8_t endpoint;
    bool control;
    uint64_t irpId;
    const void* buffer;
    uint32_t length;
};

// Lock order: the sink's lock is the innermost; nothing else is taken under it
// but the log's file.
struct Sink {
    SRWLOCK lock;
    HANDLE file;
    HANDLE claim;  // the named mutex by which this process holds the file
    char path[kPathBytes];
    uint64_t maxBytes;
    uint64_t written;
    size_t headerBytes;
    // A trace session runs from the first open to the last close, also when
    // its file failed (tracing then stays off until the session ends).
    bool session;
    bool truncatedOnce;
    DeviceEntry devices[kDevices];
    int openDevices;
    uint16_t nextDevice;
    Pending pending[kPending];
    uint64_t nextIrp;
    Buffer queue;  // records not yet written
    Buffer spare;  // the writer's, while it writes
    HANDLE writer;  // the writer thread; null: records are written at once
    unsigned generation;  // of the session the writer serves
    bool writing;
    CONDITION_VARIABLE wake;  // the queue has records
    CONDITION_VARIABLE idle;  // the writer has written a batch
    uint64_t baseUs;
    LARGE_INTEGER baseCount;
    LARGE_INTEGER frequency;
};

Sink g_sink;

class Locked {
public:
    // bounded: gives up after a while (held() false) rather than wait for a
    // lock that no thread may ever release.
    explicit Locked(bool bounded = false) : saved_(GetLastError()) {
        if (!bounded) {
            AcquireSRWLockExclusive(&g_sink.lock);
            return;
        }
        for (int i = 0; i < kCloseLockTries && !held_; ++i) {
            held_ = TryAcquireSRWLockExclusive(&g_sink.lock) != 0;
            if (!held_) Sleep(1);
        }
    }
    ~Locked() {
        if (held_) ReleaseSRWLockExclusive(&g_sink.lock);
        SetLastError(saved_);
    }
    bool held() const { return held_; }

private:
    DWORD saved_;
    bool held_ = true;
};

void LogLine(StatusCode status, DWORD error, const char* what, const char* path) {
    WriteLogLine(LibraryModule(), "%-32s:Status=0x%08x:GetLastError=0x%08x %s %s", kLogName,
                 static_cast<unsigned>(status), static_cast<unsigned>(error), what, path);
}

uint64_t NowUs() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    const uint64_t ticks = static_cast<uint64_t>(count.QuadPart - g_sink.baseCount.QuadPart);
    const uint64_t f = static_cast<uint64_t>(g_sink.frequency.QuadPart);
    return g_sink.baseUs + ticks / f * 1000000 + ticks % f * 1000000 / f;
}

void StartClock() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t since1601 = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    g_sink.baseUs = since1601 / 10 - 11644473600ull * 1000000;
    QueryPerformanceFrequency(&g_sink.frequency);
    QueryPerformanceCounter(&g_sink.baseCount);
    if (g_sink.frequency.QuadPart == 0) g_sink.frequency.QuadPart = 1;
}

bool Reserve(Buffer& b, size_t bytes) {
    if (bytes <= b.capacity) return true;
    size_t grown = b.capacity < 65536 ? 65536 : b.capacity;
    while (grown < bytes) grown *= 2;
    void* fresh = std::realloc(b.bytes, grown);
    if (fresh == nullptr) return false;
    b.bytes = static_cast<uint8_t*>(fresh);
    b.capacity = grown;
    return true;
}

void Release(Buffer& b) {
    std::free(b.bytes);
    b = Buffer{};
}

// No file: null (as the sink starts) or INVALID_HANDLE_VALUE.
bool HaveFile() { return g_sink.file != nullptr && g_sink.file != INVALID_HANDLE_VALUE; }

void CloseFile() {
    if (HaveFile()) CloseHandle(g_sink.file);
    g_sink.file = nullptr;
}

// Tracing ends for this session; the transfers go on untouched.
void Stop(DWORD error, const char* what) {
    g_tracing.store(false, std::memory_order_relaxed);
    CloseFile();
    g_sink.queue.used = 0;
    LogLine(IoError, error, what, g_sink.path);
}

bool WriteOut(HANDLE file, const uint8_t* bytes, size_t n, DWORD* error) {
    DWORD done = 0;
    if (WriteFile(file, bytes, static_cast<DWORD>(n), &done, nullptr) && done == n) return true;
    *error = GetLastError() != 0 ? GetLastError() : ERROR_DISK_FULL;
    return false;
}

bool WriterAlive() {
    return g_sink.writer != nullptr && WaitForSingleObject(g_sink.writer, 0) == WAIT_TIMEOUT;
}

// Writes what is queued on the calling thread (no writer, or one that the
// system ended).
void FlushQueue() {
    DWORD error = 0;
    if (g_sink.queue.used != 0 && HaveFile() &&
        !WriteOut(g_sink.file, g_sink.queue.bytes, g_sink.queue.used, &error)) {
        Stop(error, "trace stopped: cannot write");
    }
    g_sink.queue.used = 0;
}

// Returns once everything queued is in the file (called holding the lock).
void Drain() {
    while ((g_sink.queue.used != 0 || g_sink.writing) && WriterAlive()) {
        WakeConditionVariable(&g_sink.wake);
        SleepConditionVariableSRW(&g_sink.idle, &g_sink.lock, 50, 0);
    }
    FlushQueue();
}

// The writer: takes the queue as it is, writes it without the lock, and
// tells the waiting ones. It holds the module while it runs.
HMODULE g_self;  // the module of this code, which each writer holds

DWORD WINAPI WriterMain(void* parameter) {
    const unsigned generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(parameter));
    AcquireSRWLockExclusive(&g_sink.lock);
    for (;;) {
        while (g_sink.generation == generation && g_sink.queue.used == 0) {
            SleepConditionVariableSRW(&g_sink.wake, &g_sink.lock, INFINITE, 0);
        }
        // A little more time for the records that follow, to write them at once.
        if (g_sink.generation == generation && g_sink.queue.used < kWakeBytes) {
            SleepConditionVariableSRW(&g_sink.wake, &g_sink.lock, kWriterPeriodMs, 0);
        }
        if (g_sink.generation != generation) break;
        const Buffer taken = g_sink.queue;
        g_sink.queue = g_sink.spare;
        g_sink.queue.used = 0;
        g_sink.writing = true;
        const HANDLE file = g_sink.file;
        ReleaseSRWLockExclusive(&g_sink.lock);
        DWORD error = 0;
        const bool ok = WriteOut(file, taken.bytes, taken.used, &error);
        AcquireSRWLockExclusive(&g_sink.lock);
        g_sink.spare = taken;
        g_sink.writing = false;
        if (!ok && g_sink.generation == generation && g_tracing.load(std::memory_order_relaxed)) {
            Stop(error, "trace stopped: cannot write");
        }
        WakeAllConditionVariable(&g_sink.idle);
    }
    ReleaseSRWLockExclusive(&g_sink.lock);
    FreeLibraryAndExitThread(g_self, 0);
    return 0;
}

// A writer holds a reference to the module, taken before it starts, so that
// the code it runs stays loaded until it has left it. Null when either
// fails: the records are then written by the transfers' threads.
HANDLE StartWriter(unsigned generation) {
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&WriterMain),
                            &g_self)) {
        return nullptr;
    }
    HANDLE writer = CreateThread(nullptr, 0, WriterMain,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(generation)), 0, nullptr);
    if (writer == nullptr) FreeLibrary(g_self);
    return writer;
}

// Room for a record of n bytes at the end of the queue; null (the record is
// lost) without memory.
uint8_t* Append(size_t n) {
    while (g_sink.queue.used > kQueueLimit && WriterAlive()) {
        SleepConditionVariableSRW(&g_sink.idle, &g_sink.lock, 50, 0);
    }
    if (!Reserve(g_sink.queue, g_sink.queue.used + n)) return nullptr;
    return g_sink.queue.bytes + g_sink.queue.used;
}

// The record built at Append is queued.
void Queue(size_t n) {
    g_sink.queue.used += n;
    g_sink.written += n;
    if (g_sink.writer != nullptr) {
        // The writer sleeps without a limit only on an empty queue.
        if (g_sink.queue.used == n || g_sink.queue.used >= kWakeBytes) WakeConditionVariable(&g_sink.wake);
    } else {
        FlushQueue();
    }
}

bool WriteHeaders() {
    char description[160];
    char exe[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    const char* base = exe;
    for (const char* c = exe; *c != '\0'; ++c) {
        if (*c == '\\') base = c + 1;
    }
    std::snprintf(description, sizeof description, "Tandrelo transfers of %s (process %lu)", base,
                  GetCurrentProcessId());
    const size_t appChars = sizeof kApplication - 1;
    const size_t nameChars = std::strlen(kLogName + 9);  // "Trace"
    const size_t descriptionChars = std::strlen(description);
    const size_t total = SectionBytes(appChars) + InterfaceBytes(nameChars, descriptionChars);
    uint8_t* at = Append(total);
    if (at == nullptr) {
        Stop(ERROR_NOT_ENOUGH_MEMORY, "trace stopped: no memory for");
        return false;
    }
    size_t n = WriteSection(at, kApplication, appChars);
    n += WriteInterface(at + n, kLogName + 9, nameChars, description, descriptionChars);
    g_sink.headerBytes = n;
    Queue(n);
    return g_tracing.load(std::memory_order_relaxed);
}

DeviceEntry* FindEntry(const void* device) {
    for (DeviceEntry& e : g_sink.devices) {
        if (e.device == device && device != nullptr) return &e;
    }
    return nullptr;
}

bool WriteRecord(const UsbHeader& header, const void* data, uint32_t length, const char* comment);

void WriteOpenRecord(const DeviceEntry& e) {
    UsbHeader h;
    h.irpId = g_sink.nextIrp++;
    h.function = kUrbSelectConfiguration;
    h.device = e.number;
    h.transfer = kTransferIrpInfo;
    WriteRecord(h, nullptr, 0, e.description);
}

// The file is full: it becomes the ".1" file, and a new one starts with the
// headers and the devices that are open.
bool Roll() {
    CloseFile();
    char rolled[kPathBytes];
    if (!RolledName(g_sink.path, rolled, sizeof rolled) ||
        !MoveFileExA(g_sink.path, rolled, MOVEFILE_REPLACE_EXISTING)) {
        Stop(GetLastError(), "trace stopped: cannot roll");
        return false;
    }
    g_sink.file = CreateFileA(g_sink.path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_sink.file == INVALID_HANDLE_VALUE) {
        Stop(GetLastError(), "trace stopped: cannot create");
        return false;
    }
    g_sink.written = 0;
    if (!WriteHeaders()) return false;
    for (const DeviceEntry& e : g_sink.devices) {
        if (e.device != nullptr) WriteOpenRecord(e);
    }
    return g_tracing.load(std::memory_order_relaxed);
}

// What a new file holds before its first transfer: the headers and a record
// for each open device.
uint64_t FreshBytes() {
    uint64_t bytes = g_sink.headerBytes;
    UsbHeader open;
    open.transfer = kTransferIrpInfo;
    for (const DeviceEntry& e : g_sink.devices) {
        if (e.device != nullptr) bytes += PacketBytes(open, 0, std::strlen(e.description));
    }
    return bytes;
}

bool WriteRecord(const UsbHeader& header, const void* data, uint32_t length, const char* comment) {
    const size_t commentChars = comment != nullptr ? std::strlen(comment) : 0;
    // A record never makes a file larger than its bound: what does not fit
    // in a new file (with room left for a few records after it) is cut; the
    // record keeps its original length.
    uint32_t captured = length;
    const uint64_t fresh = FreshBytes() + kRoomAfterCut;
    const uint64_t room = g_sink.maxBytes > fresh ? g_sink.maxBytes - fresh : 0;
    const size_t bare = PacketBytes(header, 0, commentChars);
    if (PacketBytes(header, captured, commentChars) > room) {
        captured = room > bare + 4 ? static_cast<uint32_t>(room - bare - 4) : 0;
    }
    const size_t bytes = PacketBytes(header, captured, commentChars);
    if (g_sink.written + bytes > g_sink.maxBytes) {
        // What is queued belongs to the file that is full.
        Drain();
        if (!g_tracing.load(std::memory_order_relaxed) || !Roll()) return false;
    }
    uint8_t* at = Append(bytes);
    if (at == nullptr) return true;  // this record is lost; the trace goes on
    WritePacket(at, NowUs(), header, data, length, captured, comment, commentChars);
    Queue(bytes);
    return g_tracing.load(std::memory_order_relaxed);
}

// The name of the mutex that claims a trace file for one process: the full
// path's upper case, hashed (FNV-1a), as a mutex name cannot hold '\'.
void ClaimName(const char* path, char* name, size_t capacity) {
    uint64_t hash = 14695981039346656037ull;
    for (const char* c = path; *c != '\0'; ++c) {
        char u = *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 32) : *c;
        if (u == '/') u = '\\';
        hash = (hash ^ static_cast<uint8_t>(u)) * 1099511628211ull;
    }
    std::snprintf(name, capacity, "Local\\TandreloTrace.%016llx", static_cast<unsigned long long>(hash));
}

HANDLE Claim(const char* path) {
    char name[64];
    ClaimName(path, name, sizeof name);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return nullptr;
    }
    return mutex;
}

// The settings: TANDRELO_TRACE, else [Trace] File= of the settings file (a
// relative path is of the DLL's folder); [Trace] MaxBytes= bounds it.
void ReadSettings(Settings* settings) {
    settings->path[0] = '\0';
    settings->maxBytes = kDefaultMaxBytes;
    char text[32];
    if (ReadModuleSetting(LibraryModule(), L"Trace", "Trace", L"MaxBytes", "MaxBytes", text, sizeof text)) {
        settings->maxBytes = ParseMaxBytes(text);
    }
    char given[kPathBytes];
    const DWORD n = GetEnvironmentVariableA("TANDRELO_TRACE", given, sizeof given);
    if (n > 0 && n < sizeof given) {
        if (GetFullPathNameA(given, sizeof settings->path, settings->path, nullptr) >= sizeof settings->path) {
            settings->path[0] = '\0';
        }
        return;
    }
    if (!ReadModuleSetting(LibraryModule(), L"Trace", "Trace", L"File", "File", given, sizeof given) ||
        given[0] == '\0') {
        return;
    }
    const bool absolute = given[0] == '\\' || given[0] == '/' || given[1] == ':';
    char joined[kPathBytes];
    if (absolute) {
        std::snprintf(joined, sizeof joined, "%s", given);
    } else {
        char folder[kPathBytes];
        if (!ModuleFolderAnsi(LibraryModule(), folder, sizeof folder)) return;
        if (std::snprintf(joined, sizeof joined, "%s%s", folder, given) >= static_cast<int>(sizeof joined)) return;
    }
    if (GetFullPathNameA(joined, sizeof settings->path, settings->path, nullptr) >= sizeof settings->path) {
        settings->path[0] = '\0';
    }
}

void StartSession() {
    g_sink.session = true;
    Settings settings;
    ReadSettings(&settings);
    if (settings.path[0] == '\0') return;
    std::memcpy(g_sink.path, settings.path, sizeof g_sink.path);
    g_sink.maxBytes = settings.maxBytes;
    if (g_sink.claim == nullptr) g_sink.claim = Claim(g_sink.path);
    if (g_sink.claim == nullptr) {
        // Another process traces to this file: this one writes a file of its own.
        char own[kPathBytes];
        if (!OwnName(settings.path, GetCurrentProcessId(), own, sizeof own)) {
            LogLine(DeviceBusy, ERROR_ALREADY_EXISTS, "trace file in use; not tracing:", settings.path);
            return;
        }
        std::memcpy(g_sink.path, own, sizeof g_sink.path);
        g_sink.claim = Claim(g_sink.path);
        LogLine(DeviceBusy, ERROR_ALREADY_EXISTS, "trace file in use by another process; tracing to",
                g_sink.path);
    }
    // The first trace of the process starts the file anew; a later one in the
    // same process adds a section to it.
    const DWORD disposition = g_sink.truncatedOnce ? OPEN_ALWAYS : CREATE_ALWAYS;
    // Opened for appending: every write goes to the end.
    g_sink.file = CreateFileA(g_sink.path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_sink.file == INVALID_HANDLE_VALUE) {
        LogLine(IoError, GetLastError(), "trace not started: cannot create", g_sink.path);
        return;
    }
    g_sink.truncatedOnce = true;
    LARGE_INTEGER size = {};
    GetFileSizeEx(g_sink.file, &size);
    g_sink.written = static_cast<uint64_t>(size.QuadPart);
    StartClock();
    g_tracing.store(true, std::memory_order_relaxed);
    // Without a writer thread the records are written at once.
    ++g_sink.generation;
    g_sink.writer = StartWriter(g_sink.generation);
    if (g_sink.written + 4096 > g_sink.maxBytes) {
        Roll();
    } else {
        WriteHeaders();
    }
}

void EndSession() {
    Drain();
    g_tracing.store(false, std::memory_order_relaxed);
    // The writer ends when it sees another generation.
    ++g_sink.generation;
    WakeAllConditionVariable(&g_sink.wake);
    if (g_sink.writer != nullptr) CloseHandle(g_sink.writer);
    g_sink.writer = nullptr;
    CloseFile();
    if (g_sink.claim != nullptr) CloseHandle(g_sink.claim);
    g_sink.claim = nullptr;
    g_sink.session = false;
    std::memset(g_sink.pending, 0, sizeof g_sink.pending);
    // The writer is idle (drained) and touches no buffer once it sees the
    // new generation.
    Release(g_sink.queue);
    Release(g_sink.spare);
}

Pending* Remember(const void* key) {
    Pending* free = nullptr;
    for (Pending& p : g_sink.pending) {
        if (p.key == key) return &p;  // its completion never came: replaced
        if (p.key == nullptr && free == nullptr) free = &p;
    }
    // Full: the request that went first is forgotten (it would then have no completion).
    if (free == nullptr) {
        free = &g_sink.pending[0];
        for (Pending& p : g_sink.pending) {
            if (p.irpId < free->irpId) free = &p;
        }
    }
    return free;
}

}  // namespace

void DeviceOpened(const void* device, int32_t type, const char* typeName, const char* path,
                  const char* transport) {
    Locked locked;
    if (g_sink.openDevices == 0 && !g_sink.session) StartSession();
    DeviceEntry* e = nullptr;
    for (DeviceEntry& slot : g_sink.devices) {
        if (slot.device == nullptr) {
            e = &slot;
            break;
        }
    }
    if (e == nullptr) return;
    ++g_sink.openDevices;
    e->device = device;
    e->number = ++g_sink.nextDevice;
    std::snprintf(e->description, sizeof e->description, "open device %u: type %ld %s, path %s, transport %s",
                  e->number, static_cast<long>(type), typeName != nullptr ? typeName : "", path, transport);
    if (Tracing()) WriteOpenRecord(*e);
}

void DeviceClosed(const void* device) {
    // At the process's end the system has ended the writer, perhaps holding
    // the lock: the close then gives up on the trace rather than hang.
    Locked locked(true);
    if (!locked.held()) return;
    DeviceEntry* e = FindEntry(device);
    if (e == nullptr) return;
    if (Tracing()) {
        UsbHeader h;
        h.irpId = g_sink.nextIrp++;
        h.function = kUrbAbortPipe;
        h.device = e->number;
        h.transfer = kTransferIrpInfo;
        char comment[32];
        std::snprintf(comment, sizeof comment, "close device %u", e->number);
        WriteRecord(h, nullptr, 0, comment);
    }
    for (Pending& p : g_sink.pending) {
        if (p.key != nullptr && p.device == e->number) p = Pending{};
    }
    e->device = nullptr;
    if (--g_sink.openDevices == 0) EndSession();
}

void SubmitSlow(const void* device, const void* key, uint8_t pipe, bool in, const void* buffer,
                uint32_t length) {
    Locked locked;
    const DeviceEntry* e = FindEntry(device);
    if (!Tracing() || e == nullptr) return;
    Pending* p = Remember(key);
    *p = Pending{key, e->number, EndpointOf(pipe, in), false, g_sink.nextIrp++, buffer, length};
    UsbHeader h;
    h.irpId = p->irpId;
    h.device = e->number;
    h.endpoint = p->endpoint;
    if (in) {
        char comment[32];
        std::snprintf(comment, sizeof comment, "room %lu bytes", static_cast<unsigned long>(length));
        WriteRecord(h, nullptr, 0, comment);
    } else {
        WriteRecord(h, buffer, length, nullptr);
    }
}

void ControlSlow(const void* device, const void* key, const void* setup, const void* buffer,
                 uint32_t length) {
    Locked locked;
    const DeviceEntry* e = FindEntry(device);
    if (!Tracing() || e == nullptr || setup == nullptr) return;
    const bool in = (static_cast<const uint8_t*>(setup)[0] & 0x80) != 0;
    Pending* p = Remember(key);
    *p = Pending{key, e->number, static_cast<uint8_t>(in ? kEndpointIn : 0), true, g_sink.nextIrp++,
                 buffer, length};
    UsbHeader h;
    h.irpId = p->irpId;
    h.function = kUrbControlTransfer;
    h.device = e->number;
    h.endpoint = p->endpoint;
    h.transfer = kTransferControl;
    h.stage = kStageSetup;
    if (!WriteRecord(h, setup, 8, nullptr)) return;
    if (!in && length != 0 && buffer != nullptr) {
        h.stage = kStageData;
        WriteRecord(h, buffer, length, nullptr);
    }
}

void CompleteSlow(const void* key, End end, uint32_t moved, uint32_t osError) {
    Locked locked;
    if (!Tracing()) return;
    Pending* p = nullptr;
    for (Pending& candidate : g_sink.pending) {
        if (candidate.key == key && key != nullptr) p = &candidate;
    }
    if (p == nullptr) return;
    const Pending done = *p;
    *p = Pending{};
    UsbHeader h;
    h.irpId = done.irpId;
    h.info = kInfoCompletion;
    h.device = done.device;
    h.endpoint = done.endpoint;
    static const uint32_t kStatus[] = {kUsbdSuccess, kUsbdTimeout, kUsbdCanceled, kUsbdDeviceNotResponding};
    h.status = kStatus[static_cast<int>(end)];
    if (done.control) {
        h.function = kUrbControlTransfer;
        h.transfer = kTransferControl;
        h.stage = kStageComplete;
    }
    if (moved > done.length) moved = done.length;
    char comment[64];
    int n = std::snprintf(comment, sizeof comment, "moved %lu bytes", static_cast<unsigned long>(moved));
    if (end != End::Ok && osError != 0) {
        std::snprintf(comment + n, sizeof comment - n, ", OS error %lu", static_cast<unsigned long>(osError));
    }
    const bool withData = (done.endpoint & kEndpointIn) != 0 && done.buffer != nullptr;
    WriteRecord(h, withData ? done.buffer : nullptr, withData ? moved : 0, comment);
}

}  // namespace trace
