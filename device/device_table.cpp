// The table of open devices and the calls inside each.
#include "device_table.h"

#include <tlhelp32.h>

#include <new>

#include "diag/library_module.h"

namespace {

// A handle is the generation shifted left by four bits with the slot number in the low four: slot
// 3 in generation 0x1001 gives 0x10013.
constexpr uintptr_t kSlotBits = 4;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
// Generations start here, so that no small number is ever a handle.
constexpr uintptr_t kFirstGeneration = 0x1001;
static_assert(kMaxDevices == 1 << kSlotBits, "the slot fits its bits");

DeviceTable g_table;
volatile LONG g_unloading = 0;

TandreloDevice HandleFor(int slot, uintptr_t generation) {
    return reinterpret_cast<TandreloDevice>(generation << kSlotBits | static_cast<uintptr_t>(slot));
}

// The record in the slot a handle names when the generation matches; under
// the table lock.
IoDevice* Lookup(const void* handle) {
    // The mask keeps the index within the 16 slots whatever value the caller passes. Comparing the
    // whole handle then turns away a closed one whose slot has since been given to another device.
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    IoDevice* device = g_table.slots[value & kSlotMask];
    return device != nullptr && device->handle == static_cast<const void*>(handle) ? device : nullptr;
}

void InitRecord(RequestRecord& r) {
    r.overlapped = OVERLAPPED{};
    r.count = 0;
    r.event = nullptr;
    r.state = static_cast<LONG>(RequestState::Idle);
}

// Wakes the threads asleep on the device's gate; under the gate.
void WakeGate(IoDevice* device) {
    if (device->waiters > 0) WakeAllConditionVariable(&device->gateChanged);
}

// Sleeps on the gate up to limit ms; false when the limit passed.
bool SleepOnGate(IoDevice* device, DWORD limit) {
    // The gate must be held exclusively: the sleep releases it and takes it again before
    // returning. A wake promises nothing about the state, so callers check their condition again
    // in a loop.
    ++device->waiters;
    const BOOL woken = SleepConditionVariableSRW(&device->gateChanged, &device->gate, limit, 0);
    --device->waiters;
    return woken != FALSE;
}

}  // namespace

void (*g_beforeDetach)(bool processExit);
void (*g_afterUnload)();

DeviceTable& Devices() { return g_table; }

// Returns null when memory or slots run out. The new record can be looked up at once but is not
// open, so EnterDevice refuses it until PublishDevice is called.
IoDevice* CreateDevice() {
    IoDevice* device = new (std::nothrow) IoDevice;
    if (device == nullptr) return nullptr;

    AcquireSRWLockExclusive(&g_table.lock);
    int slot = 0;
    while (slot < kMaxDevices && g_table.slots[slot] != nullptr) ++slot;
    if (slot == kMaxDevices) {
        ReleaseSRWLockExclusive(&g_table.lock);
        delete device;
        return nullptr;
    }
    uintptr_t& generation = g_table.generations[slot];
    // The mask drops the bits that the shift in HandleFor would lose. A slot's first use counts 0
    // up to 1 and is raised to 0x1001, the next gives 0x1002; after a wrap it starts again at
    // 0x1001.
    generation = (generation + 1) & (~uintptr_t{0} >> kSlotBits);
    if (generation < kFirstGeneration) generation = kFirstGeneration;
    // The record is listed before its fields are filled, so the table lock has to stay held
    // exclusively until the last one is set.
    g_table.slots[slot] = device;
    ++g_table.count;

    SetHandlesNone(device);
    device->type = 0;
    ZeroMemory(device->path, sizeof device->path);
    device->LastStatus = Ok;
    device->LastOsError = 0;
    device->Broken = 0;
    device->pathMutex = nullptr;
    device->typeMutex = nullptr;
    device->ops = kFailingOps;
    device->closePending = false;
    device->transportOpen = false;
    for (RequestRecord& r : device->reads) InitRecord(r);
    InitRecord(device->write);
    device->stub = nullptr;
    device->handle = HandleFor(slot, generation);
    InitializeSRWLock(&device->gate);
    InitializeConditionVariable(&device->gateChanged);
    device->calls = 0;
    device->waiters = 0;
    device->open = false;
    device->freeOnLeave = false;
    // Zero marks a side as free, which works because no thread has the id 0.
    device->heldBy[0] = device->heldBy[1] = 0;
    device->callbackThread = 0;
    ReleaseSRWLockExclusive(&g_table.lock);
    return device;
}

void PublishDevice(IoDevice* device) {
    AcquireSRWLockExclusive(&device->gate);
    device->open = true;
    ReleaseSRWLockExclusive(&device->gate);
}

// A record no longer in the table is left alone, so a repeated call frees nothing twice. With
// keepMemory the handle stops working, but the record and its events stay allocated.
void FreeDevice(IoDevice* device, bool keepMemory) {
    AcquireSRWLockExclusive(&g_table.lock);
    bool found = false;
    for (IoDevice*& slot : g_table.slots) {
        if (slot == device) {
            slot = nullptr;
            --g_table.count;
            found = true;
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_table.lock);
    if (!found || keepMemory) return;
    RequestRecord* records[] = {&device->reads[0], &device->reads[1], &device->write};
    for (RequestRecord* r : records) {
        if (r->event != nullptr) CloseHandle(r->event);
    }
    delete device;
}

bool FindDevice(const void* handle) { return DeviceRecord(handle) != nullptr; }

IoDevice* DeviceRecord(const void* handle) {
    AcquireSRWLockShared(&g_table.lock);
    IoDevice* device = Lookup(handle);
    ReleaseSRWLockShared(&g_table.lock);
    return device;
}

// The table lock is held until the call is counted, so FreeDevice cannot unlist and delete the
// record in between. The order is table lock first, then gate; taking them the other way round
// could deadlock. Each success needs one LeaveDevice.
IoDevice* EnterDevice(const void* handle) {
    AcquireSRWLockShared(&g_table.lock);
    IoDevice* device = Lookup(handle);
    if (device != nullptr) {
        AcquireSRWLockExclusive(&device->gate);
        const bool open = device->open;
        if (open) ++device->calls;
        ReleaseSRWLockExclusive(&device->gate);
        if (!open) device = nullptr;
    }
    ReleaseSRWLockShared(&g_table.lock);
    return device;
}

bool LeaveDevice(IoDevice* device) {
    AcquireSRWLockExclusive(&device->gate);
    // The answer is worked out under the gate, because once it is released a thread in
    // WaitCallsLeft may go on to free the record. True tells the caller that the free put off by
    // DeferFree is now its job.
    const bool last = --device->calls == 0;
    const bool finish = last && device->freeOnLeave;
    if (last) WakeGate(device);
    ReleaseSRWLockExclusive(&device->gate);
    return finish;
}

bool OnlyCallInside(IoDevice* device) {
    AcquireSRWLockShared(&device->gate);
    const bool alone = device->calls == 1;
    ReleaseSRWLockShared(&device->gate);
    return alone;
}

bool DeviceClosing(IoDevice* device) {
    AcquireSRWLockShared(&device->gate);
    const bool closing = !device->open;
    ReleaseSRWLockShared(&device->gate);
    return closing;
}

// Takes one side of the device for the calling thread. A close ends the wait with BadHandle. A
// thread that already holds the side gets Timeout at once, since it would be waiting for itself,
// and so does a limit of 0 on a taken side.
StatusCode HoldSide(IoDevice* device, Side side, DWORD limit) {
    const int s = static_cast<int>(side);
    const DWORD self = GetCurrentThreadId();
    const DWORD start = GetTickCount();
    StatusCode result = Ok;
    AcquireSRWLockExclusive(&device->gate);
    for (;;) {
        if (!device->open) {
            result = BadHandle;
            break;
        }
        if (device->heldBy[s] == 0) {
            device->heldBy[s] = self;
            break;
        }
        // Unsigned subtraction stays right when the tick count wraps. Each sleep gets only what
        // remains: with a limit of 100 and a wake after 30 that finds the side taken again, the
        // next sleep is 70.
        const DWORD spent = GetTickCount() - start;
        if (device->heldBy[s] == self || (limit != INFINITE && spent >= limit)) {
            result = Timeout;
            break;
        }
        SleepOnGate(device, limit == INFINITE ? INFINITE : limit - spent);
    }
    ReleaseSRWLockExclusive(&device->gate);
    return result;
}

void ReleaseSide(IoDevice* device, Side side) {
    AcquireSRWLockExclusive(&device->gate);
    device->heldBy[static_cast<int>(side)] = 0;
    // All sleepers are woken because they share one condition variable while waiting for different
    // things: either side, or the last call to leave.
    WakeGate(device);
    ReleaseSRWLockExclusive(&device->gate);
}

void RecordStatus(IoDevice* device, StatusCode status, const DWORD* osError) {
    AcquireSRWLockExclusive(&device->gate);
    device->LastStatus = status;
    // A null osError keeps the system error recorded earlier.
    if (osError != nullptr) device->LastOsError = *osError;
    ReleaseSRWLockExclusive(&device->gate);
}

// Clearing open under the gate lets just one of several closing threads get true. From then on
// EnterDevice refuses the handle, though the record stays in the table until FreeDevice. busy is
// written only when the handle names a record.
bool BeginClose(const void* handle, IoDevice** out, bool* busy) {
    AcquireSRWLockShared(&g_table.lock);
    IoDevice* device = Lookup(handle);
    bool began = false;
    if (device != nullptr) {
        AcquireSRWLockExclusive(&device->gate);
        began = device->open;
        device->open = false;
        *busy = device->calls > 0;
        // Threads waiting for a side see the close.
        WakeGate(device);
        ReleaseSRWLockExclusive(&device->gate);
    }
    ReleaseSRWLockShared(&g_table.lock);
    *out = began ? device : nullptr;
    return began;
}

// Meant to follow BeginClose, after which the count can only fall. A thread that is itself counted
// inside would wait here for its own call to end.
void WaitCallsLeft(IoDevice* device) {
    AcquireSRWLockExclusive(&device->gate);
    while (device->calls > 0) SleepOnGate(device, INFINITE);
    ReleaseSRWLockExclusive(&device->gate);
}

bool CalledFromInside(IoDevice* device) {
    AcquireSRWLockShared(&device->gate);
    const bool inside = device->callbackThread == GetCurrentThreadId();
    ReleaseSRWLockShared(&device->gate);
    return inside;
}

// Has to be set while a call is still counted inside, because only the last LeaveDevice looks at
// it.
void DeferFree(IoDevice* device) {
    AcquireSRWLockExclusive(&device->gate);
    device->freeOnLeave = true;
    ReleaseSRWLockExclusive(&device->gate);
}

// Calls can enter again under the same handle. Threads that saw the close while waiting for a side
// have already been given BadHandle.
void ReopenAfterFailedClose(IoDevice* device) {
    AcquireSRWLockExclusive(&device->gate);
    device->open = true;
    ReleaseSRWLockExclusive(&device->gate);
}

// An unknown handle gives Ok. A device being closed still answers, as open is not checked here.
StatusCode TANDRELO_CALL Tandrelo_GetLastError(TandreloDevice handle) {
    AcquireSRWLockShared(&g_table.lock);
    IoDevice* device = Lookup(handle);
    StatusCode status = Ok;
    if (device != nullptr) {
        AcquireSRWLockShared(&device->gate);
        status = device->LastStatus;
        ReleaseSRWLockShared(&device->gate);
    }
    ReleaseSRWLockShared(&g_table.lock);
    return status;
}

bool LibraryUnloading() { return g_unloading != 0; }

volatile LONG g_libraryCalls = 0;

namespace {

// How long the unload waits for calls on their way out.
constexpr DWORD kLeaveMs = 1000;

// Whether the thread's next instruction is in [base, end).
bool RunsIn(HANDLE thread, uintptr_t base, uintptr_t end) {
    // Nothing between suspend and resume may take a lock or allocate, since the stopped thread
    // could be holding that very lock. Failure to suspend or to read the context counts as not
    // running here.
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    const bool got = GetThreadContext(thread, &context) != 0;
    ResumeThread(thread);
#ifdef _WIN64
    const uintptr_t ip = context.Rip;
#else
    const uintptr_t ip = context.Eip;
#endif
    return got && ip >= base && ip < end;
}

}  // namespace

// One budget of 1000 ms covers the count and all the threads together. Once it is spent, each
// remaining thread is looked at once and not waited for.
void WaitOutLeavingCalls() {
    const DWORD start = GetTickCount();
    while (g_libraryCalls != 0 && GetTickCount() - start < kLeaveMs) Sleep(1);
    // What is left of a call after its count is the return through this
    // module's code: a look at where each other thread runs.
    const auto base = reinterpret_cast<uintptr_t>(LibraryModule());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const uintptr_t end = base + nt->OptionalHeader.SizeOfImage;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    const DWORD self = GetCurrentThreadId();
    const DWORD process = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot lists the threads of the whole system, hence the process check. The calling
        // thread is skipped because suspending itself would leave nobody to resume it.
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        while (RunsIn(thread, base, end) && GetTickCount() - start < kLeaveMs) Sleep(1);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}

void SetLibraryUnloading() { InterlockedExchange(&g_unloading, 1); }

void OnProcessAttach(HMODULE module) {
    SetLibraryModule(module);
    if (g_table.count == 0) {
        for (IoDevice*& slot : g_table.slots) slot = nullptr;
    }
}
