// The watch thread and the watches.
//
// Lock order: g_life (starts and ends of the thread), then g_lock (the watch
// table and the thread's state). No lock is held while a proc runs.
//
// Unloading: a thread cannot be waited for in DllMain (its end needs the
// loader lock). So at the unload the thread is asked to leave: it finishes
// the proc that runs, destroys its window and then, in one system call,
// signals and waits for ever; the unload then ends it. A thread that ends
// because an unwatch inside a proc removed the last watch holds a reference
// to the module until it is gone (FreeLibraryAndExitThread), and a thread
// ended by an unwatch from another thread is waited for inside that call.
#include "watcher.h"

#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "device/device_table.h"
#include "device/device_types.h"
#include "device/open_close.h"
#include "diag/report.h"
#include "presence.h"
#include "tandrelo.h"

namespace {

constexpr int kMaxWatches = 64;
constexpr int kTypeSlots = kLastType - kStubType + 1;
// The stub device's pipes have no system notice: they are looked for this
// often while a watch covers the stub.
constexpr UINT kStubPollMs = 100;
constexpr UINT_PTR kStubTimer = 1;
constexpr UINT kMsgAdded = WM_APP + 2;  // new watches to make ready
constexpr UINT kMsgWake = WM_APP + 3;   // see whether the thread is still wanted
// How long an unload waits for the proc that runs to return.
constexpr DWORD kUnloadWaitMs = 5000;
constexpr int kMaxClasses = 8;
// The longest the thread sleeps without looking at its watches.
constexpr DWORD kLoopMs = 250;

struct Watch {
    uint32_t mask;
    uint32_t flags;
    TandreloDeviceEventProc proc;
    uintptr_t user;
    bool baselined;  // the thread has looked at its types since it came
    bool ready;      // has had its present devices; takes events from now on
};

// Gone: the thread has left the library's code, or is about to in a call that
// does not return to it.
enum class ThreadState { None, Running, Leaving, Gone };

SRWLOCK g_life = SRWLOCK_INIT;
SRWLOCK g_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_delivered = CONDITION_VARIABLE_INIT;
Watch* g_watches[kMaxWatches];
int g_watchCount;
Watch* g_current;  // the watch whose proc runs now
HANDLE g_thread;
DWORD g_threadId;
HWND g_window;
ThreadState g_state;
bool g_unloading;
HMODULE g_exitReference;
HANDLE g_parked;  // signalled by a thread that has left the library's code at an unload
HANDLE g_never;

// The thread's own state, touched by no other thread.
uint32_t t_mask;  // the types the ready watches cover
PresentList t_known[kTypeSlots];
bool t_scanDue, t_addedDue, t_stubDue;
int t_depth;  // procs running (a proc that pumps messages re-enters the window)
bool t_timer;
HDEVNOTIFY t_notices[kMaxClasses];
char t_className[64];
HMODULE t_module;

uint32_t Bit(int32_t type) { return 1u << (type - kStubType); }

void Lock() { AcquireSRWLockExclusive(&g_lock); }
void Unlock() { ReleaseSRWLockExclusive(&g_lock); }

// Hands one event to the watches of its type (only: to that one watch, ready
// or not), one proc at a time, with no lock held.
void Deliver(uint32_t event, int32_t type, const char* knownPath, Watch* only) {
    char path[kDevicePathChars];
    std::memcpy(path, knownPath, std::strlen(knownPath) + 1);
    Lock();
    for (Watch* const& slot : g_watches) {
        Watch* w = slot;
        if (w == nullptr || (w->mask & Bit(type)) == 0) continue;
        if (only != nullptr ? w != only : !w->ready) continue;
        const TandreloDeviceEventProc proc = w->proc;
        const uintptr_t user = w->user;
        g_current = w;
        Unlock();
        ++t_depth;
        proc(user, event, type, path);
        --t_depth;
        Lock();
        // w may be gone: unwatched inside proc.
        g_current = nullptr;
        WakeAllConditionVariable(&g_delivered);
    }
    Unlock();
}

bool Listed(const PresentList& list, const char* path) {
    for (int i = 0; i < list.count; ++i) {
        if (_stricmp(list.path[i], path) == 0) return true;
    }
    return false;
}

// Looks at the type again and reports the difference: removals first, each
// after the open devices at the path are broken, then arrivals.
void ScanType(int32_t type, bool report) {
    static PresentList now, gone;
    ListPresent(type, &now);
    PresentList& known = t_known[type - kStubType];
    gone.count = 0;
    for (int i = 0; i < known.count; ++i) {
        if (Listed(now, known.path[i])) continue;
        std::memcpy(gone.path[gone.count++], known.path[i], kDevicePathChars);
    }
    static PresentList before;
    before = known;
    known = now;
    if (!report) return;
    for (int i = 0; i < gone.count; ++i) {
        BreakDevicesAt(type, gone.path[i]);
        Deliver(TandreloDeviceRemoved, type, gone.path[i], nullptr);
    }
    for (int i = 0; i < now.count; ++i) {
        if (!Listed(before, now.path[i])) Deliver(TandreloDeviceArrived, type, now.path[i], nullptr);
    }
}

void ScanMask(uint32_t mask, bool report) {
    for (int32_t type = kStubType; type <= kLastType; ++type) {
        if ((mask & Bit(type)) != 0) ScanType(type, report);
    }
}

uint32_t ReadyMask() {
    uint32_t mask = 0;
    Lock();
    for (Watch* w : g_watches) {
        if (w != nullptr && w->ready) mask |= w->mask;
    }
    Unlock();
    return mask;
}

// A type no ready watch covers any more is forgotten, so that a later watch
// of it starts from what is there then.
void DropUnwatched() {
    const uint32_t mask = ReadyMask();
    for (int32_t type = kStubType; type <= kLastType; ++type) {
        if ((t_mask & Bit(type)) != 0 && (mask & Bit(type)) == 0) t_known[type - kStubType].count = 0;
    }
    t_mask = mask;
}

void UpdateTimer() {
    const bool wanted = (t_mask & Bit(kStubType)) != 0;
    if (wanted && !t_timer) t_timer = SetTimer(g_window, kStubTimer, kStubPollMs, nullptr) != 0;
    if (!wanted && t_timer) {
        KillTimer(g_window, kStubTimer);
        t_timer = false;
    }
}

bool StillWatching(Watch* w, bool markReady) {
    Lock();
    bool found = false;
    for (Watch* slot : g_watches) found = found || slot == w;
    if (found && markReady) w->ready = true;
    Unlock();
    return found;
}

// New watches: types new to the thread are looked at without report (what is
// there is where they start), the others brought up to date with reports;
// then each new watch with TandreloWatchPresent hears what is there.
void MakeReady() {
    Watch* fresh[kMaxWatches];
    int count = 0;
    uint32_t freshMask = 0;
    Lock();
    for (Watch* w : g_watches) {
        if (w == nullptr || w->ready) continue;
        fresh[count++] = w;
        freshMask |= w->mask;
    }
    Unlock();
    ScanMask(t_mask, true);
    ScanMask(freshMask & ~t_mask, false);
    t_mask |= freshMask;
    UpdateTimer();
    // What comes from now on is news to the new watches: their calls return.
    Lock();
    for (Watch* w : g_watches) {
        for (int i = 0; i < count; ++i) {
            if (w != nullptr && w == fresh[i]) w->baselined = true;
        }
    }
    WakeAllConditionVariable(&g_delivered);
    Unlock();
    for (int i = 0; i < count; ++i) {
        Watch* w = fresh[i];
        Lock();
        bool present = false;
        uint32_t mask = 0;
        for (Watch* slot : g_watches) {
            if (slot == w) {
                present = (w->flags & TandreloWatchPresent) != 0;
                mask = w->mask;
            }
        }
        Unlock();
        for (int32_t type = kStubType; present && type <= kLastType; ++type) {
            if ((mask & Bit(type)) == 0) continue;
            const PresentList& known = t_known[type - kStubType];
            for (int n = 0; n < known.count; ++n) Deliver(TandreloDeviceArrived, type, known.path[n], w);
        }
        StillWatching(w, true);
    }
}

// What the messages asked for, once no proc runs.
void RunDue() {
    while (t_depth == 0 && (t_scanDue || t_addedDue || t_stubDue)) {
        DropUnwatched();
        UpdateTimer();
        if (t_addedDue) {
            t_addedDue = false;
            MakeReady();
        } else if (t_scanDue) {
            t_scanDue = false;
            t_stubDue = false;
            ScanMask(t_mask, true);
        } else {
            t_stubDue = false;
            ScanMask(t_mask & Bit(kStubType), true);
        }
    }
}

LRESULT CALLBACK WatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DEVICECHANGE:
        // Every notice is a hint; the look runs once the sender's call has
        // returned (or the proc that pumped it has).
        t_scanDue = true;
        return TRUE;
    case kMsgAdded:
        t_addedDue = true;
        return 0;
    case kMsgWake:
        return 0;
    case WM_TIMER:
        if (wParam == kStubTimer) {
            t_stubDue = true;
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// The interface classes of the library's types, each once.
int InterfaceClasses(GUID* classes) {
    int count = 0;
    for (int32_t type = 0; type <= kLastType; ++type) {
        const TypeInfo* info = FindType(type);
        if (info == nullptr || info->interfaceClass == nullptr) continue;
        GUID id;
        std::memcpy(&id, info->interfaceClass, sizeof id);
        bool seen = false;
        for (int i = 0; i < count; ++i) seen = seen || IsEqualGUID(classes[i], id);
        if (!seen && count < kMaxClasses) classes[count++] = id;
    }
    return count;
}

bool MakeWindow() {
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&WatchWindowProc), &t_module)) {
        return false;
    }
    // One class per loaded copy of the code.
    std::snprintf(t_className, sizeof t_className, "TandreloWatch%p",
                  reinterpret_cast<void*>(&WatchWindowProc));
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WatchWindowProc;
    windowClass.hInstance = t_module;
    windowClass.lpszClassName = t_className;
    if (RegisterClassExA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return false;
    }
    // Top-level, never shown: broadcasts reach it (a message-only window
    // gets none).
    HWND window = CreateWindowExA(0, t_className, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  t_module, nullptr);
    if (window == nullptr) {
        UnregisterClassA(t_className, t_module);
        return false;
    }
    g_window = window;
    // Interface notices; without them DBT_DEVNODES_CHANGED, which every
    // top-level window gets, still says that something changed.
    GUID classes[kMaxClasses];
    const int count = InterfaceClasses(classes);
    for (int i = 0; i < count; ++i) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = classes[i];
        t_notices[i] = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    return true;
}

void DestroyWindowAndNotices() {
    for (HDEVNOTIFY& notice : t_notices) {
        if (notice != nullptr) UnregisterDeviceNotification(notice);
        notice = nullptr;
    }
    if (t_timer) KillTimer(g_window, kStubTimer);
    t_timer = false;
    DestroyWindow(g_window);
    UnregisterClassA(t_className, t_module);
    Lock();
    g_window = nullptr;
    Unlock();
    for (PresentList& known : t_known) known.count = 0;
    t_mask = 0;
    t_scanDue = t_addedDue = t_stubDue = false;
}

DWORD WINAPI WatchThread(void*) {
    Lock();
    g_threadId = GetCurrentThreadId();
    Unlock();
    const bool made = MakeWindow();
    Lock();
    g_state = made ? ThreadState::Running : ThreadState::Leaving;
    WakeAllConditionVariable(&g_delivered);
    Unlock();
    while (made) {
        Lock();
        const bool wanted = g_watchCount > 0 && !g_unloading;
        if (!wanted) g_state = ThreadState::Leaving;
        bool fresh = false;
        for (Watch* w : g_watches) fresh = fresh || (w != nullptr && !w->baselined);
        Unlock();
        if (!wanted) break;
        // A new watch is made ready even if the message that announced it was lost.
        if (fresh) t_addedDue = true;
        RunDue();
        // Sent notices, posted messages and timers wake the wait; the bound
        // lets a lost wake-up cost at most that long.
        MsgWaitForMultipleObjectsEx(0, nullptr, kLoopMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
        RunDue();
    }
    if (made) DestroyWindowAndNotices();
    Lock();
    const bool park = g_unloading;
    HMODULE reference = g_exitReference;
    g_exitReference = nullptr;
    if (!park) g_state = ThreadState::Gone;
    Unlock();
    // Signals and waits in one call: nothing of the library's code runs after
    // the signal, and the unload ends the thread.
    if (park) SignalObjectAndWait(g_parked, g_never, INFINITE, FALSE);
    if (reference != nullptr) FreeLibraryAndExitThread(reference, 0);
    return 0;
}

void Post(UINT message) {
    Lock();
    HWND window = g_window;
    Unlock();
    if (window != nullptr) PostMessageA(window, message, 0, 0);
}

void BeforeUnload(bool processExit) {
    // At process exit the other threads are gone already.
    if (processExit) return;
    Lock();
    g_unloading = true;
    for (Watch*& w : g_watches) {
        delete w;
        w = nullptr;
    }
    g_watchCount = 0;
    HANDLE thread = g_thread;
    const bool running = g_state == ThreadState::Running || g_state == ThreadState::Leaving;
    g_thread = nullptr;
    Unlock();
    if (thread == nullptr) return;
    if (running) {
        Post(kMsgWake);
        if (WaitForSingleObject(g_parked, kUnloadWaitMs) == WAIT_OBJECT_0) TerminateThread(thread, 0);
    }
    CloseHandle(thread);
}

// A wait that failed is tried again: going on would leave a thread running
// that the caller takes for ended.
void WaitUntilSignalled(HANDLE object) {
    for (int tries = 0; tries < 100 && WaitForSingleObject(object, INFINITE) == WAIT_FAILED; ++tries) {
        Sleep(10);
    }
}

// The events of an unload's hand-over live as long as a thread does.
void CloseParkEvents() {
    for (HANDLE* event : {&g_parked, &g_never}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
}

// Starts the thread; under g_life, with no thread running.
bool StartThread() {
    if (g_parked == nullptr) g_parked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_never == nullptr) g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_parked == nullptr || g_never == nullptr) {
        CloseParkEvents();
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, WatchThread, nullptr, 0, nullptr);
    if (thread == nullptr) {
        CloseParkEvents();
        return false;
    }
    // The thread says how its start went by its state (a wake that is lost
    // costs a tenth of a second).
    Lock();
    while (g_state == ThreadState::None) SleepConditionVariableSRW(&g_delivered, &g_lock, 100, 0);
    Unlock();
    Lock();
    const bool running = g_state == ThreadState::Running;
    if (running) g_thread = thread;
    Unlock();
    if (!running) {
        WaitUntilSignalled(thread);
        CloseHandle(thread);
        Lock();
        g_state = ThreadState::None;
        g_threadId = 0;
        Unlock();
        CloseParkEvents();
    }
    return running;
}

// Waits for a thread that is leaving or has left; under g_life.
void ReapThread() {
    Lock();
    HANDLE thread = g_thread;
    g_thread = nullptr;
    Unlock();
    if (thread == nullptr) return;
    WaitUntilSignalled(thread);
    CloseHandle(thread);
    Lock();
    g_state = ThreadState::None;
    g_threadId = 0;
    Unlock();
    CloseParkEvents();
}

int FreeSlot() {
    for (int i = 0; i < kMaxWatches; ++i) {
        if (g_watches[i] == nullptr) return i;
    }
    return -1;
}

StatusCode AddWatch(Watch* w, void** out) {
    Lock();
    const int slot = FreeSlot();
    const bool running = g_state == ThreadState::Running;
    if (slot >= 0 && running && !g_unloading) {
        *out = w;
        g_watches[slot] = w;
        ++g_watchCount;
    }
    Unlock();
    if (slot < 0) return NoMemory;
    if (!running) return IoError;
    Post(kMsgAdded);
    return Ok;
}

// Returns once the thread has looked at the new watch's types, so that a
// device that comes after the call is news to it; or once the watch is gone
// or the thread leaves.
void AwaitBaseline(Watch* w) {
    Lock();
    for (;;) {
        bool listed = false;
        for (Watch* slot : g_watches) listed = listed || slot == w;
        if (!listed || w->baselined || g_state != ThreadState::Running) break;
        SleepConditionVariableSRW(&g_delivered, &g_lock, 100, 0);
    }
    Unlock();
}

}  // namespace

uint32_t WatchMaskOf(int32_t request) {
    switch (request) {
    case kAnyType: {
        uint32_t mask = 0;
        for (int32_t type = 0; type <= kLastType; ++type) {
            if (IsConcreteType(type)) mask |= Bit(type);
        }
        return mask;
    }
    case 0:  // as the opens expand it
        return Bit(8) | Bit(9) | Bit(12) | Bit(kStubType);
    case 10:
        return Bit(5) | Bit(11);
    default:
        return IsConcreteType(request) ? Bit(request) : 0;
    }
}

bool OnWatchThread() {
    Lock();
    const bool on = g_threadId != 0 && g_threadId == GetCurrentThreadId();
    Unlock();
    return on;
}

StatusCode TANDRELO_CALL Tandrelo_WatchDevices(DeviceType type, uint32_t flags,
                                               TandreloDeviceEventProc proc, uintptr_t user,
                                               void** watch) {
    constexpr char kName[] = "Tandrelo_WatchDevices";
    const uint32_t mask = WatchMaskOf(type);
    if (proc == nullptr || watch == nullptr || mask == 0 || (flags & ~TandreloWatchPresent) != 0) {
        return ReportFailure(kName, BadParameter);
    }
    Watch* w = new (std::nothrow) Watch{mask, flags, proc, user, false, false};
    if (w == nullptr) return ReportFailure(kName, NoMemory);
    g_beforeDetach = BeforeUnload;

    // Inside a proc the thread runs, and goes on running for this watch.
    if (OnWatchThread()) {
        const StatusCode result = AddWatch(w, watch);
        if (result != Ok) delete w;
        return ReportFailure(kName, result);
    }
    AcquireSRWLockExclusive(&g_life);
    Lock();
    const bool running = g_state == ThreadState::Running;
    Unlock();
    StatusCode result = Ok;
    if (running) {
        result = AddWatch(w, watch);
    } else {
        // A thread that is leaving is let go first; the new one starts with
        // the watch in the table, or it would leave at once.
        ReapThread();
        Lock();
        const int slot = g_unloading ? -1 : FreeSlot();
        if (slot >= 0) {
            *watch = w;
            g_watches[slot] = w;
            ++g_watchCount;
        }
        Unlock();
        if (slot < 0) {
            result = NoMemory;
        } else if (!StartThread()) {
            Lock();
            g_watches[slot] = nullptr;
            --g_watchCount;
            Unlock();
            result = IoError;
        } else {
            Post(kMsgAdded);
        }
    }
    if (result != Ok) delete w;
    ReleaseSRWLockExclusive(&g_life);
    if (result == Ok) AwaitBaseline(w);
    return ReportFailure(kName, result);
}

StatusCode TANDRELO_CALL Tandrelo_UnwatchDevices(void* watch) {
    constexpr char kName[] = "Tandrelo_UnwatchDevices";
    if (watch == nullptr) return ReportFailure(kName, BadParameter);
    const bool onThread = OnWatchThread();
    Lock();
    int slot = -1;
    for (int i = 0; i < kMaxWatches; ++i) {
        if (g_watches[i] == watch) slot = i;
    }
    if (slot < 0) {
        Unlock();
        return ReportFailure(kName, BadHandle);
    }
    Watch* w = g_watches[slot];
    g_watches[slot] = nullptr;
    --g_watchCount;
    // From another thread: the proc of this watch, if it runs, returns first.
    while (!onThread && g_current == w) SleepConditionVariableSRW(&g_delivered, &g_lock, INFINITE, 0);
    const bool last = g_watchCount == 0;
    const bool unloading = g_unloading;
    Unlock();
    delete w;
    if (!last) return Ok;
    if (onThread) {
        // The thread leaves once the proc returns, and must not be in the
        // library's code when the module goes.
        HMODULE reference = nullptr;
        if (!unloading && GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                             reinterpret_cast<LPCSTR>(&WatchWindowProc), &reference)) {
            Lock();
            if (g_exitReference == nullptr) {
                g_exitReference = reference;
                reference = nullptr;
            }
            Unlock();
            if (reference != nullptr) FreeLibrary(reference);  // one is held already
        }
        return Ok;
    }
    AcquireSRWLockExclusive(&g_life);
    Lock();
    const bool idle = g_watchCount == 0;
    Unlock();
    if (idle) {
        Post(kMsgWake);
        ReapThread();
    }
    ReleaseSRWLockExclusive(&g_life);
    return Ok;
}
