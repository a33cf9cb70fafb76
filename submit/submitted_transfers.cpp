// The submitted transfers' engine and its four exports.
#include "submitted_transfers.h"

#include <algorithm>
#include <new>

#include "device/open_close.h"
#include "diag/report.h"

namespace {

constexpr char kSubmitRecvName[] = "Tandrelo_SubmitRecv";
constexpr char kSubmitSendName[] = "Tandrelo_SubmitSend";

// A transfer value: the slot in the low bits, the slot's generation above.
constexpr uintptr_t kSlotBits = 12;
constexpr size_t kSlots = size_t{1} << kSlotBits;
constexpr uintptr_t kSlotMask = kSlots - 1;
// No small number, and no device handle, is ever a transfer value.
constexpr uintptr_t kFirstGeneration = 0x5A1;
// Requests with the system at once per device.
constexpr size_t kMaxStarted = MAXIMUM_WAIT_OBJECTS - 1;
// Idle states kept with their event, so that a submit that finds nothing in
// flight makes no system object.
constexpr int kSpareStates = 8;
// How long a cancelled request is given to end before the worker goes on.
constexpr DWORD kCancelEndMs = 1000;
// The longest sleep of a worker: the bound on what a lost wake costs.
constexpr DWORD kRelookMs = 1000;
// How long a close from a callback waits for the stub's running request: the
// stub's cancel wait and a send's two reply waits.
constexpr DWORD kStubRunEndMs = 8000;

// A list of fixed room: the library is built without exceptions, and a
// growing std::vector that meets a failed allocation ends the process. Its
// room is the most a device can hold.
struct Submitted;
struct TransferList {
    Submitted* items[kSlots];
    size_t count = 0;
    Submitted** begin() { return items; }
    Submitted** end() { return items + count; }
    Submitted* const* begin() const { return items; }
    Submitted* const* end() const { return items + count; }
    bool empty() const { return count == 0; }
    void clear() { count = 0; }
    void push_back(Submitted* value) {
        if (count < kSlots) items[count++] = value;
    }
};

enum class Phase {
    Queued,   // not yet with the transport (or restarted)
    Started,  // with the transport
    Ended,    // outcome known; waits for its turn to be delivered
    Done,     // delivered to Tandrelo_WaitTransfer's side; no longer in a list
};

struct SubmitState;

struct Submitted {
    uintptr_t value;
    SubmitState* state;
    Direction direction;
    uint8_t pipe;
    void* buffer;
    DWORD length;
    DWORD timeout;
    DWORD startTick;
    TandreloTransferProc proc;
    uintptr_t user;
    Submitted* next;  // in the device's list
    OVERLAPPED overlapped;  // its event: the state's wake
    DWORD count;
    Phase phase;
    bool cancelAsked;   // by the application (under g_lock)
    bool cancelIssued;  // the worker asked the transport
    bool timedOut;
    StatusCode status;
};

struct SubmitState {
    IoDevice* device;
    Submitted* first;  // the list, in submission order
    Submitted* last;
    // Auto-reset: the event of every request the worker starts, and the wake
    // of a submit, cancel or close while the worker sleeps. A start resets it,
    // so the worker looks at every request again after a pass that started one.
    HANDLE wake;
    DWORD workerId;
    // Under g_lock: the worker sleeps on wake; something changed since the
    // worker last looked (it does not sleep then). Signalling only a sleeping
    // worker spares a system call per submit from inside a callback.
    bool waiting;
    bool dirty;
    // The stub's request running now, for a cancel from another thread.
    SRWLOCK runLock;
    Submitted* running;
    // The stub's runner is on (under g_lock).
    bool runnerActive;
    SubmitState* nextSpare;
    // The worker's lists, here rather than on its stack, which the callbacks use.
    TransferList view;
    TransferList ready;
    // A close from a callback's list.
    TransferList closing;
};

SRWLOCK g_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_ended = CONDITION_VARIABLE_INIT;
Submitted* g_slots[kSlots];
uintptr_t g_generations[kSlots];
// The devices with a worker; a device is in it from its first submit until
// its worker ends.
SubmitState* g_states[kMaxDevices];
SubmitState* g_spareStates;
int g_spareCount;

// Under g_lock: the worker is to look again. A wake the system refused
// leaves the worker counted as asleep, so that the next one signals again.
void Wake(SubmitState* s) {
    s->dirty = true;
    if (s->waiting && SetEvent(s->wake)) s->waiting = false;
}

// The worker's sleep, up to limit ms, unless something changed since it last
// looked. Never longer than kRelookMs: a refused wake would otherwise leave it
// asleep with an ended transfer undelivered, and its device's close waiting
// for it for good.
void Doze(SubmitState* s, DWORD limit) {
    AcquireSRWLockExclusive(&g_lock);
    const bool changed = s->dirty;
    s->dirty = false;
    s->waiting = !changed;
    ReleaseSRWLockExclusive(&g_lock);
    if (changed) return;
    WaitForSingleObject(s->wake, std::min(limit, kRelookMs));
    AcquireSRWLockExclusive(&g_lock);
    s->waiting = false;
    ReleaseSRWLockExclusive(&g_lock);
}

// Under g_lock.
Submitted* Lookup(TandreloTransfer transfer) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(transfer);
    Submitted* t = g_slots[value & kSlotMask];
    return t != nullptr && t->value == value ? t : nullptr;
}

// Under g_lock.
void FreeSlot(Submitted* t) {
    g_slots[t->value & kSlotMask] = nullptr;
    delete t;
}

bool Asked(Submitted* t) {
    AcquireSRWLockShared(&g_lock);
    const bool asked = t->cancelAsked;
    ReleaseSRWLockShared(&g_lock);
    return asked;
}

// Under g_lock.
void Unlink(SubmitState* s, Submitted* t) {
    Submitted** link = &s->first;
    Submitted* before = nullptr;
    while (*link != t) {
        before = *link;
        link = &(*link)->next;
    }
    *link = t->next;
    if (s->last == t) s->last = before;
    t->next = nullptr;
}

void End(Submitted* t, StatusCode status, DWORD count) {
    t->status = status;
    t->count = count;
    t->phase = Phase::Ended;
}

// The end of a stub request, seen by the worker.
void EndShared(SubmitState* s, Submitted* t, StatusCode status, DWORD count) {
    AcquireSRWLockExclusive(&g_lock);
    End(t, status, count);
    Wake(s);
    ReleaseSRWLockExclusive(&g_lock);
}

// The failure line of a transfer's end; a cancel is the application's wish.
StatusCode Reported(Submitted* t, StatusCode status) {
    if (status == Ok || status == TandreloCancelled) return status;
    return ReportCall(t->direction == Direction::Read ? kSubmitRecvName : kSubmitSendName, status);
}

// ---- transports that hand requests to the system ----------------------------

BOOL Collect(IoDevice* d, Submitted* t, DWORD* moved) {
    return t->direction == Direction::Read
               ? d->ops.GetReadResult(d, t->pipe, &t->overlapped, moved, TRUE)
               : d->ops.GetWriteResult(d, t->pipe, &t->overlapped, moved, TRUE);
}

// Asks the transport to end this one request and gives it a moment to do so.
// WinUSB's cancel aborts the pipe: the others it ends are restarted (Finish).
// The waits may take other requests' signals: the caller looks at all again.
// A cancel the system refused is asked again at the next pass: otherwise a
// request without a time-out would wait for it for good.
void IssueCancel(SubmitState* s, Submitted* t) {
    IoDevice* d = s->device;
    const BOOL issued = t->direction == Direction::Read ? d->ops.CancelRead(d, t->pipe, &t->overlapped)
                                                        : d->ops.CancelWrite(d, t->pipe, &t->overlapped);
    t->cancelIssued = issued != FALSE;
    const DWORD start = GetTickCount();
    for (DWORD spent = 0; !HasOverlappedIoCompleted(&t->overlapped) && spent < kCancelEndMs;
         spent = GetTickCount() - start) {
        WaitForSingleObject(s->wake, kCancelEndMs - spent);
    }
}

void Start(SubmitState* s, Submitted* t) {
    IoDevice* d = s->device;
    t->overlapped = OVERLAPPED{};
    t->overlapped.hEvent = s->wake;
    t->count = 0;
    t->cancelIssued = false;
    t->startTick = GetTickCount();
    DWORD moved = 0;
    const BOOL done = t->direction == Direction::Read
                          ? d->ops.Read(d, t->pipe, t->buffer, t->length, &moved, &t->overlapped)
                          : d->ops.Write(d, t->pipe, t->buffer, t->length, &moved, &t->overlapped);
    if (done) {
        End(t, Ok, moved);
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        End(t, Reported(t, StatusOf(d, t->direction, Outcome::Failed, error)), 0);
        return;
    }
    t->phase = Phase::Started;
    // A close that began meanwhile may have cancelled before this request ran.
    if (DeviceClosing(d)) IssueCancel(s, t);
}

// A started request that has completed: its outcome, or back to the queue when
// someone else's cancel ended it before it moved a byte (WinUSB's pipe abort).
// True when it went back.
bool Finish(SubmitState* s, Submitted* t) {
    IoDevice* d = s->device;
    DWORD moved = 0;
    const BOOL ok = Collect(d, t, &moved);
    const DWORD error = ok ? 0 : GetLastError();
    if (ok) {
        End(t, Ok, moved);
    } else if (error == ERROR_OPERATION_ABORTED && (Asked(t) || DeviceClosing(d))) {
        End(t, TandreloCancelled, moved);
    } else if (error == ERROR_OPERATION_ABORTED && t->timedOut) {
        End(t, Reported(t, StatusOf(d, t->direction, Outcome::TimedOut, 0)), moved);
    } else if (error == ERROR_OPERATION_ABORTED && t->cancelIssued) {
        // Ours, for a reason gone by now: a cancel that named it.
        End(t, TandreloCancelled, moved);
    } else if (error == ERROR_OPERATION_ABORTED && moved == 0) {
        t->phase = Phase::Queued;
        return true;
    } else if (error == ERROR_OPERATION_ABORTED) {
        // What it moved is real: a short transfer, nothing lost.
        End(t, Ok, moved);
    } else {
        End(t, Reported(t, StatusOf(d, t->direction, Outcome::Failed, error)), moved);
    }
    return false;
}

// Passes over the list: starts, collects, time-outs and cancels, until one
// pass starts nothing (a start resets the event a completion set). Gives the
// sleep's limit.
void Scan(SubmitState* s, const TransferList& view, DWORD* limit) {
    IoDevice* d = s->device;
    for (bool again = true; again;) {
        again = false;
        *limit = INFINITE;
        const bool closing = DeviceClosing(d);
        size_t started = 0;
        for (Submitted* t : view) started += t->phase == Phase::Started;
        for (Submitted* t : view) {
            if (t->phase == Phase::Queued) {
                if (closing || Asked(t)) {
                    End(t, TandreloCancelled, 0);
                    continue;
                }
                if (started >= kMaxStarted) continue;
                Start(s, t);
                again = true;
                if (t->phase == Phase::Started) ++started;
            }
            if (t->phase != Phase::Started) continue;
            if (HasOverlappedIoCompleted(&t->overlapped)) {
                if (Finish(s, t)) again = true;
                if (t->phase != Phase::Started) --started;
                continue;
            }
            if (t->cancelIssued) continue;
            const DWORD spent = GetTickCount() - t->startTick;
            if (closing || Asked(t) || (t->timeout != INFINITE && spent >= t->timeout)) {
                t->timedOut = !(closing || Asked(t));
                IssueCancel(s, t);
                // The cancel may have ended others on the pipe: look again, in
                // order, so that they restart in order.
                again = true;
                break;
            }
            if (t->timeout != INFINITE) *limit = std::min(*limit, t->timeout - spent);
        }
    }
}

// ---- transports that wait themselves (the stub) ------------------------------

// Runs the first queued request on this thread, as a blocking call would.
void RunOne(SubmitState* s, Submitted* t) {
    IoDevice* d = s->device;
    const Side side = t->direction == Direction::Read ? Side::Read : Side::Write;
    if (DeviceClosing(d) || Asked(t)) {
        EndShared(s, t, TandreloCancelled, 0);
        return;
    }
    const StatusCode held = HoldSide(d, side, t->timeout);
    if (held != Ok) {
        EndShared(s, t, held == Timeout ? Reported(t, StatusOf(d, t->direction, Outcome::TimedOut, 0))
                               : StatusCode{TandreloCancelled},
            0);
        return;
    }
    AcquireSRWLockExclusive(&s->runLock);
    s->running = t;
    ReleaseSRWLockExclusive(&s->runLock);
    StatusCode status = Ok;
    DWORD moved = 0;
    Transfer request;
    if (Asked(t)) {
        status = TandreloCancelled;
    } else if (d->Broken) {
        status = StatusOf(d, t->direction, Outcome::Broken, 0);
    } else if (!OpenTransfer(request, d, 0, t->direction, t->pipe)) {
        status = StatusOf(d, t->direction, Outcome::NoEvent, GetLastError());
    } else {
        status = BeginRequest(request, t->buffer, t->length);
        if (status == Ok && request.Running()) {
            // A cancel that came before the request ran found nothing to end.
            if (Asked(t)) CancelTransfer(request);
            status = FinishRequest(request, t->timeout);
        }
        moved = request.count();
    }
    CloseTransfer(request);
    AcquireSRWLockExclusive(&s->runLock);
    s->running = nullptr;
    ReleaseSRWLockExclusive(&s->runLock);
    ReleaseSide(d, side);
    if ((status != Ok || moved == 0) && (Asked(t) || DeviceClosing(d))) status = TandreloCancelled;
    EndShared(s, t, Reported(t, status), moved);
}

// The stub's requests, one after the other, on a thread of their own, so
// that the worker stays free to end and deliver a queued transfer that is
// cancelled while another runs.
DWORD WINAPI Runner(void* parameter) {
    SubmitState* s = static_cast<SubmitState*>(parameter);
    for (;;) {
        Submitted* next = nullptr;
        AcquireSRWLockExclusive(&g_lock);
        for (Submitted* t = s->first; t != nullptr && next == nullptr; t = t->next) {
            if (t->phase == Phase::Queued && !t->cancelAsked) next = t;
        }
        if (next == nullptr) {
            // The last touch of the state: the worker may give it up from now on.
            s->runnerActive = false;
            Wake(s);
            ReleaseSRWLockExclusive(&g_lock);
            break;
        }
        next->phase = Phase::Started;
        ReleaseSRWLockExclusive(&g_lock);
        RunOne(s, next);
    }
    return 0;
}

// Runs proc on the process's thread pool, holding a reference to the module
// until proc has returned, so that its code stays loaded until then.
bool StartWork(LPTHREAD_START_ROUTINE proc, void* parameter);

// The worker's turn for a transport that waits itself: ends the queued
// transfers that were cancelled, and starts the runner when one waits.
void Steer(SubmitState* s) {
    const bool closing = DeviceClosing(s->device);
    AcquireSRWLockExclusive(&g_lock);
    bool waiting = false;
    for (Submitted* t = s->first; t != nullptr; t = t->next) {
        if (t->phase != Phase::Queued) continue;
        if (t->cancelAsked || closing) {
            End(t, TandreloCancelled, 0);
        } else {
            waiting = true;
        }
    }
    const bool start = waiting && !s->runnerActive;
    if (start) s->runnerActive = true;
    ReleaseSRWLockExclusive(&g_lock);
    if (start && !StartWork(Runner, s)) {
        // Each ends with its failure line, written outside the lock; this
        // thread delivers them only after.
        size_t ended[2] = {0, 0};
        AcquireSRWLockExclusive(&g_lock);
        s->runnerActive = false;
        for (Submitted* t = s->first; t != nullptr; t = t->next) {
            if (t->phase != Phase::Queued) continue;
            End(t, NoMemory, 0);
            ++ended[t->direction == Direction::Read ? 0 : 1];
        }
        ReleaseSRWLockExclusive(&g_lock);
        for (size_t i = 0; i < ended[0]; ++i) ReportCall(kSubmitRecvName, NoMemory);
        for (size_t i = 0; i < ended[1]; ++i) ReportCall(kSubmitSendName, NoMemory);
    }
}

// ---- delivery ----------------------------------------------------------------

// The end of one transfer, outside every lock: its callback, or its outcome
// for the waiter. It leaves the device when the worker says (Worker).
void Deliver(SubmitState* s, Submitted* t) {
    AcquireSRWLockExclusive(&g_lock);
    Unlink(s, t);
    // Read under the lock: once Done, the waiter may free it at any moment.
    const TandreloTransferProc proc = t->proc;
    if (proc == nullptr) {
        t->phase = Phase::Done;
        WakeAllConditionVariable(&g_ended);
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (proc != nullptr) {
        proc(t->user, reinterpret_cast<TandreloTransfer>(t->value), t->status, t->count);
        AcquireSRWLockExclusive(&g_lock);
        FreeSlot(t);
        ReleaseSRWLockExclusive(&g_lock);
    }
}

// The delivered transfers leave their device; the last may finish its close.
void LeaveDelivered(IoDevice* d, size_t* owed) {
    for (; *owed > 0; --*owed) {
        if (LeaveDevice(d)) FinishDeferredClose(d);
    }
}

// Delivers every ended transfer whose earlier ones of the same direction and
// pipe have been delivered, and every one that failed having moved nothing;
// gives how many it delivered.
size_t DeliverInOrder(SubmitState* s, const TransferList& view) {
    bool blocked[4] = {false, false, false, false};
    TransferList& ready = s->ready;
    ready.clear();
    AcquireSRWLockShared(&g_lock);
    for (Submitted* t : view) {
        const int key = (t->direction == Direction::Write ? 2 : 0) + (t->pipe & 1);
        // One that moved nothing and failed (cancelled, timed out) carries no
        // data to keep in order: it ends at once.
        const bool empty = t->phase == Phase::Ended && t->count == 0 && t->status != Ok;
        if (blocked[key] && !empty) continue;
        if (t->phase != Phase::Ended) {
            blocked[key] = true;
            continue;
        }
        ready.push_back(t);
    }
    ReleaseSRWLockShared(&g_lock);
    for (Submitted* t : ready) Deliver(s, t);
    return ready.count;
}

DWORD WINAPI Worker(void* parameter) {
    SubmitState* s = static_cast<SubmitState*>(parameter);
    TransferList& view = s->view;
    // The delivered transfers stay inside their device until the worker gives
    // up the state or sleeps with others in flight: a close that waits for
    // them returns only then, and a reopened device's first submit finds the
    // state among the spares rather than making another.
    size_t owed = 0;
    AcquireSRWLockExclusive(&g_lock);
    s->workerId = GetCurrentThreadId();
    ReleaseSRWLockExclusive(&g_lock);
    for (;;) {
        AcquireSRWLockExclusive(&g_lock);
        if (s->first == nullptr && s->runnerActive) {
            ReleaseSRWLockExclusive(&g_lock);
            Doze(s, INFINITE);
            continue;
        }
        if (s->first == nullptr) {
            IoDevice* device = s->device;
            for (SubmitState*& entry : g_states) {
                if (entry == s) entry = nullptr;
            }
            // Kept for the next device's first submit, its event with it.
            const bool keep = g_spareCount < kSpareStates;
            if (keep) {
                // Field by field: a whole new state is too big for this stack.
                s->device = nullptr;
                s->first = nullptr;
                s->last = nullptr;
                s->workerId = 0;
                s->waiting = false;
                s->dirty = false;
                InitializeSRWLock(&s->runLock);
                s->running = nullptr;
                s->runnerActive = false;
                s->view.clear();
                s->ready.clear();
                s->closing.clear();
                s->nextSpare = g_spareStates;
                g_spareStates = s;
                ++g_spareCount;
            }
            ReleaseSRWLockExclusive(&g_lock);
            if (!keep) {
                CloseHandle(s->wake);
                delete s;
            }
            LeaveDelivered(device, &owed);
            break;
        }
        // What changed up to here is in the view.
        s->dirty = false;
        view.clear();
        for (Submitted* t = s->first; t != nullptr; t = t->next) view.push_back(t);
        ReleaseSRWLockExclusive(&g_lock);

        IoDevice* d = s->device;
        DWORD limit = INFINITE;
        if (d->ops.Wait != nullptr) {
            Steer(s);
        } else {
            Scan(s, view, &limit);
        }
        const size_t delivered = DeliverInOrder(s, view);
        owed += delivered;
        if (delivered > 0) continue;
        // The device keeps calls inside for the transfers still listed: no
        // leave here finishes its close.
        LeaveDelivered(d, &owed);
        Doze(s, limit);
    }
    return 0;
}

// The module reference travels with the work: a look-up at its end that
// failed would keep the module loaded for good.
struct Work {
    LPTHREAD_START_ROUTINE proc;
    void* parameter;
    HMODULE module;
};

void CALLBACK RunWork(PTP_CALLBACK_INSTANCE instance, void* context) {
    const Work work = *static_cast<Work*>(context);
    delete static_cast<Work*>(context);
    // It waits for devices: the pool is to start others for its other work.
    CallbackMayRunLong(instance);
    // The reference StartWork took goes once this returns, outside the code.
    FreeLibraryWhenCallbackReturns(instance, work.module);
    work.proc(work.parameter);
}

bool StartWork(LPTHREAD_START_ROUTINE proc, void* parameter) {
    Work* work = new (std::nothrow) Work{proc, parameter, nullptr};
    if (work == nullptr) return false;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(proc),
                            &module)) {
        delete work;
        return false;
    }
    work->module = module;
    if (!TrySubmitThreadpoolCallback(RunWork, work, nullptr)) {
        FreeLibrary(module);
        delete work;
        return false;
    }
    return true;
}

// At an unload no work runs (each holds a reference to the module).
void FreeSpareStates() {
    while (g_spareStates != nullptr) {
        SubmitState* s = g_spareStates;
        g_spareStates = s->nextSpare;
        CloseHandle(s->wake);
        delete s;
    }
    g_spareCount = 0;
}

// Under g_lock: the device's state, with a running worker, or null.
SubmitState* StateFor(IoDevice* device, StatusCode* status) {
    SetSubmittedCloseHook(CloseSubmittedTransfers);
    g_afterUnload = FreeSpareStates;
    SubmitState** free = nullptr;
    for (SubmitState*& entry : g_states) {
        if (entry != nullptr && entry->device == device) return entry;
        if (entry == nullptr && free == nullptr) free = &entry;
    }
    *status = NoMemory;
    // A device that is open has no worker of a freed one: each close waits
    // for its transfers, so there is always a free entry.
    if (free == nullptr) return nullptr;
    SubmitState* s = g_spareStates;
    if (s != nullptr) {
        g_spareStates = s->nextSpare;
        --g_spareCount;
        s->nextSpare = nullptr;
    } else {
        s = new (std::nothrow) SubmitState{};
        if (s == nullptr) return nullptr;
        InitializeSRWLock(&s->runLock);
        s->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (s->wake == nullptr) {
            delete s;
            return nullptr;
        }
    }
    s->device = device;
    if (!StartWork(Worker, s)) {
        s->device = nullptr;
        s->nextSpare = g_spareStates;
        g_spareStates = s;
        ++g_spareCount;
        return nullptr;
    }
    *free = s;
    return s;
}

StatusCode Submit(const char* name, TandreloDevice handle, Direction direction, uint32_t pipe,
                  void* buffer, uint32_t length, uint32_t timeout, TandreloTransferProc proc,
                  uintptr_t user, TandreloTransfer* out) {
    if (out != nullptr) *out = nullptr;
    IoDevice* device = EnterDevice(handle);
    StatusCode status = CheckRequest(device, direction, [&] {
        return buffer != nullptr && length != 0 && out != nullptr &&
               (direction == Direction::Write || IsPipeIndex(pipe));
    });
    if (status == Ok && direction == Direction::Read && !WritableBuffer(buffer, length)) {
        status = StatusOf(device, direction, Outcome::Unwritable, 0);
    }
    Submitted* t = nullptr;
    if (status == Ok) {
        t = new (std::nothrow) Submitted{};
        if (t == nullptr) status = NoMemory;
    }
    if (status == Ok) {
        t->direction = direction;
        t->pipe = direction == Direction::Write ? 0 : static_cast<uint8_t>(pipe);
        t->buffer = buffer;
        t->length = length;
        t->timeout = timeout;
        t->proc = proc;
        t->user = user;
        t->phase = Phase::Queued;
        AcquireSRWLockExclusive(&g_lock);
        size_t slot = 0;
        while (slot < kSlots && g_slots[slot] != nullptr) ++slot;
        SubmitState* s = slot < kSlots ? StateFor(device, &status) : nullptr;
        if (slot == kSlots) status = NoMemory;
        if (s != nullptr) {
            uintptr_t& generation = g_generations[slot];
            generation = (generation + 1) & (~uintptr_t{0} >> kSlotBits);
            if (generation < kFirstGeneration) generation = kFirstGeneration;
            t->value = generation << kSlotBits | slot;
            t->state = s;
            g_slots[slot] = t;
            if (s->last != nullptr) {
                s->last->next = t;
            } else {
                s->first = t;
            }
            s->last = t;
            *out = reinterpret_cast<TandreloTransfer>(t->value);
            Wake(s);
            status = Ok;
        }
        ReleaseSRWLockExclusive(&g_lock);
        if (status != Ok) delete t;
    }
    // A running transfer stays counted inside its device until its end.
    if (status != Ok && device != nullptr && LeaveDevice(device)) FinishDeferredClose(device);
    return ReportFailure(name, status);
}

}  // namespace

bool CloseSubmittedTransfers(IoDevice* device) {
    AcquireSRWLockExclusive(&g_lock);
    SubmitState* s = nullptr;
    for (SubmitState* entry : g_states) {
        if (entry != nullptr && entry->device == device) s = entry;
    }
    const bool inside = s != nullptr && s->workerId == GetCurrentThreadId();
    if (s != nullptr) Wake(s);
    TransferList* view = inside ? &s->closing : nullptr;
    if (view != nullptr) view->clear();
    for (Submitted* t = inside ? s->first : nullptr; t != nullptr; t = t->next) view->push_back(t);
    ReleaseSRWLockExclusive(&g_lock);
    if (!inside) return false;
    // A callback closes its own device: what runs ends now, and its callbacks
    // follow the current one's.
    if (device->ops.Wait == nullptr) {
        for (Submitted* t : *view) {
            if (t->phase == Phase::Started && !t->cancelIssued) IssueCancel(s, t);
        }
        return true;
    }
    // The stub's request runs on the runner: end it and wait for its end.
    const DWORD start = GetTickCount();
    for (bool first = true;; first = false) {
        AcquireSRWLockExclusive(&s->runLock);
        Submitted* running = s->running;
        if (running != nullptr && first) {
            if (running->direction == Direction::Read) {
                device->ops.CancelRead(device, running->pipe, nullptr);
            } else {
                device->ops.CancelWrite(device, running->pipe, nullptr);
            }
        }
        ReleaseSRWLockExclusive(&s->runLock);
        if (running == nullptr || GetTickCount() - start > kStubRunEndMs) break;
        Sleep(1);
    }
    return true;
}

StatusCode TANDRELO_CALL Tandrelo_SubmitRecv(TandreloDevice device, uint32_t pipe, void* buffer,
                                             uint32_t length, uint32_t timeout,
                                             TandreloTransferProc proc, uintptr_t user,
                                             TandreloTransfer* transfer) {
    return Submit(kSubmitRecvName, device, Direction::Read, pipe, buffer, length, timeout, proc, user,
                  transfer);
}

StatusCode TANDRELO_CALL Tandrelo_SubmitSend(TandreloDevice device, uint32_t pipe, const void* data,
                                             uint32_t length, uint32_t timeout,
                                             TandreloTransferProc proc, uintptr_t user,
                                             TandreloTransfer* transfer) {
    return Submit(kSubmitSendName, device, Direction::Write, pipe, const_cast<void*>(data), length,
                  timeout, proc, user, transfer);
}

StatusCode TANDRELO_CALL Tandrelo_CancelTransfer(TandreloTransfer transfer) {
    StatusCode status = BadHandle;
    AcquireSRWLockExclusive(&g_lock);
    Submitted* t = Lookup(transfer);
    if (t != nullptr && (t->phase == Phase::Queued || t->phase == Phase::Started)) {
        t->cancelAsked = true;
        SubmitState* s = t->state;
        Wake(s);
        status = Ok;
        IoDevice* d = s->device;
        if (d->ops.Wait != nullptr) {
            // The stub's request runs inside the runner's wait: end it from
            // here. Under g_lock, so that the state outlives the cancel (the
            // stub's cancel takes no lock of this room); the run lock keeps it
            // from reaching the request after this one.
            AcquireSRWLockExclusive(&s->runLock);
            if (s->running == t) {
                if (t->direction == Direction::Read) {
                    d->ops.CancelRead(d, t->pipe, nullptr);
                } else {
                    d->ops.CancelWrite(d, t->pipe, nullptr);
                }
            }
            ReleaseSRWLockExclusive(&s->runLock);
        }
    }
    ReleaseSRWLockExclusive(&g_lock);
    return ReportFailure("Tandrelo_CancelTransfer", status);
}

StatusCode TANDRELO_CALL Tandrelo_WaitTransfer(TandreloTransfer transfer, uint32_t timeout,
                                               uint32_t* length) {
    const DWORD start = GetTickCount();
    StatusCode status = BadHandle;
    bool collected = false;
    if (length != nullptr) *length = 0;
    AcquireSRWLockExclusive(&g_lock);
    for (;;) {
        Submitted* t = Lookup(transfer);
        if (t == nullptr) break;
        if (t->proc != nullptr) {
            status = BadParameter;
            break;
        }
        if (t->phase == Phase::Done) {
            status = t->status;
            collected = true;
            if (length != nullptr) *length = t->count;
            FreeSlot(t);
            break;
        }
        const DWORD spent = GetTickCount() - start;
        if (timeout != INFINITE && spent >= timeout) {
            // It still runs: the normal way to poll, no line. Not Timeout,
            // which a transfer's own time-out gives.
            status = TandreloPending;
            collected = true;
            break;
        }
        SleepConditionVariableSRW(&g_ended, &g_lock, timeout == INFINITE ? INFINITE : timeout - spent, 0);
    }
    ReleaseSRWLockExclusive(&g_lock);
    // A transfer's own failure had its line when it ended.
    return collected ? status : ReportFailure("Tandrelo_WaitTransfer", status);
}
