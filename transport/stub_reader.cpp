#include "stub_reader.h"

#include <initializer_list>

#include "diag/library_module.h"

DWORD g_stubFirstReplyMs = 60000;

namespace {

constexpr char kSendFailed[] = "IoStub::SendCtrlPacket() WriteFile is fail.\n";

// News for the caller before the read's end: the record's event, and a wake
// of a caller waiting in WaitReaderNews.
void Signal(StubReader& r) {
    if (r.overlapped->hEvent != nullptr) SetEvent(r.overlapped->hEvent);
    AcquireSRWLockExclusive(&r.lock);
    ++r.news;
    ReleaseSRWLockExclusive(&r.lock);
    WakeAllConditionVariable(&r.ended);
}

// The read's first request, which StartReader sent with the control pipe held.
bool FinishFirstRequest(StubReader& r) {
    DWORD written = 0;
    if (r.first == StubReader::First::Sent &&
        FinishMove(r.control->pipe, &r.requestRecord, &r.wake, INFINITE, &written) &&
        written == kCtrlPacketBytes) {
        return true;
    }
    OutputDebugStringA(kSendFailed);
    return false;
}

// Asks the stub for data until it says that the data is there, then reads it.
// Runs on a thread of the pool, or on a caller's (see Drive).
VOID CALLBACK RunReader(PTP_CALLBACK_INSTANCE, PVOID parameter) {
    StubReader& r = *static_cast<StubReader*>(parameter);
    StubControl& control = *r.control;
    r.threadId = GetCurrentThreadId();
    DWORD replyTimeout = g_stubFirstReplyMs;
    bool dataReady = false;
    bool failed = false;
    // A first request that has gone out already has its reply taken even when
    // a cancel came first, or the next exchange would take it for its own.
    bool firstRequest = r.first != StubReader::First::NotSent;
    while (firstRequest || !r.wake.cancel) {
        uint8_t tag = r.requestTag;
        bool asked;
        if (firstRequest) {
            asked = FinishFirstRequest(r);
        } else {
            // Cancelled while it waits for the pipe: nothing went out.
            if (!TakeControl(control, StubOwner::Reader, &r.wake, INFINITE)) break;
            tag = NextTag(control);
            asked = SendRequest(control.pipe, kStubReceive, 0, r.wanted, tag, &r.wake, r.step,
                                INFINITE);
        }
        firstRequest = false;
        uint8_t reply[kCtrlPacketBytes];
        const bool answered =
            asked && ReceiveReply(reply, control.pipe, replyTimeout, tag, &r.wake, r.step,
                                  control.dataPipe);
        GiveControl(control);
        if (!answered) {
            failed = true;
            break;
        }
        if (ReplyDataThere(reply)) {
            dataReady = true;
            break;
        }
        if (ReplyReady(reply)) {
            // The caller may look; the read goes on until the data.
            Signal(r);
            replyTimeout = INFINITE;
        }
    }
    // What the data read moved is what the read delivered, also when it failed:
    // a failure fails the read, and no more is ever reported than arrived.
    DWORD received = 0;
    DWORD readError = 0;
    if (dataReady && !r.wake.cancel &&
        !MoveBytes(r.receivePipe, false, r.buffer, r.wanted, &r.wake, INFINITE, &received, r.step)) {
        readError = GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
    }
    r.received = received;
    // A cancelled read is no failure, whichever wait the cancel cut short.
    r.error = r.wake.cancel ? 0 : failed ? ERROR_BAD_COMMAND : readError;
    r.threadId = 0;
    // The hand-back: the record's event when it has one, then the release,
    // which wakes a caller in WaitReaderNews. A caller woken by the event finds
    // finished set and waits, without a server request, for the release; only
    // then may it start the next read or close the event.
    const HANDLE signal = r.overlapped->hEvent;
    InterlockedExchange(&r.finished, 1);
    if (signal != nullptr) SetEvent(signal);
    AcquireSRWLockExclusive(&r.lock);
    r.released = true;
    // Woken under the lock: once released is seen, the reader may be freed.
    WakeAllConditionVariable(&r.ended);
    ReleaseSRWLockExclusive(&r.lock);
}

// With the reader's lock held: sleeps on it until done() or for limit ms
// (INFINITE: no limit), whichever comes first.
template <typename Done>
void SleepUntil(StubReader& r, DWORD limit, Done done) {
    const DWORD start = GetTickCount();
    while (!done()) {
        DWORD left = INFINITE;
        if (limit != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= limit) return;
            left = limit - spent;
        }
        SleepConditionVariableSRW(&r.ended, &r.lock, left, 0);
    }
}

// True once the reader has released its read, within limit ms; the thread
// that sees it first marks the read seen (busy cleared).
bool WaitReleased(StubReader& r, DWORD limit) {
    AcquireSRWLockExclusive(&r.lock);
    SleepUntil(r, limit, [&r] { return r.released; });
    const bool released = r.released;
    if (released) r.busy = false;
    ReleaseSRWLockExclusive(&r.lock);
    return released;
}

// True when this thread took the parked read, and so must run it.
bool Unpark(StubReader& r) {
    AcquireSRWLockExclusive(&r.lock);
    const bool mine = r.parked;
    r.parked = false;
    ReleaseSRWLockExclusive(&r.lock);
    return mine;
}

// The pool the reads run on, holding a reference on this library while a read
// runs, so that the library is not unloaded under it.
PTP_CALLBACK_ENVIRON ReaderPool() {
    static TP_CALLBACK_ENVIRON environment;
    static volatile LONG ready;
    if (InterlockedCompareExchange(&ready, 0, 0) != 2) {
        if (InterlockedCompareExchange(&ready, 1, 0) == 0) {
            InitializeThreadpoolEnvironment(&environment);
            if (LibraryModule() != nullptr) {
                SetThreadpoolCallbackLibrary(&environment, LibraryModule());
            }
            InterlockedExchange(&ready, 2);
        }
        while (InterlockedCompareExchange(&ready, 0, 0) != 2) Sleep(0);
    }
    return &environment;
}

// Hands a taken read to the pool; without a pool thread it cannot go on
// unless this thread takes it.
void HandToPool(StubReader& r) {
    if (!TrySubmitThreadpoolCallback(RunReader, &r, ReaderPool())) RunReader(nullptr, &r);
}

// Runs a parked read on this thread; a limit that runs out cancels it, as a
// wait that ran out would. WAIT_TIMEOUT when it did, with the read ended.
DWORD Drive(StubReader& r, DWORD limit) {
    if (limit != INFINITE) {
        r.wake.deadline = GetTickCount() + limit;
        r.wake.hasDeadline = true;
    }
    RunReader(nullptr, &r);
    r.wake.hasDeadline = false;
    return r.wake.deadlineHit ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

// Gives up a claim of StartReader's whose read never ran.
void Unclaim(StubReader& r) {
    AcquireSRWLockExclusive(&r.lock);
    r.parked = false;
    r.released = true;
    r.busy = false;
    ReleaseSRWLockExclusive(&r.lock);
    WakeAllConditionVariable(&r.ended);
}

}  // namespace

bool StartReader(StubReader& r, StubControl& control, HANDLE receivePipe, void* buffer,
                 DWORD length, OVERLAPPED* overlapped) {
    // The reader serves one read at a time; a finished one that nobody
    // collected is let go here.
    if (!ReadOver(r)) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    // Pass-through reads take no side of the device: two threads may start
    // a read on one reader at once. The one that claims it under the lock
    // goes on; without the claim both would set the reader up and run it,
    // and one run would go on writing into a buffer whose call had returned.
    // finished is cleared with the claim, so that a ReadOver meanwhile does
    // not take this read for one that is only finishing.
    AcquireSRWLockExclusive(&r.lock);
    const bool taken = r.busy;
    if (!taken) {
        r.busy = true;
        r.released = false;
        r.finished = 0;
    }
    ReleaseSRWLockExclusive(&r.lock);
    if (taken) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    if (r.step == nullptr) r.step = CreateStubEvent(TRUE);
    if (r.wake.event == nullptr) r.wake.event = CreateStubEvent(TRUE);
    // Only a cancel sets the wake event; each pipe step clears step as it
    // starts. A wake left set would cancel the read as it begins.
    if (r.step == nullptr || r.wake.event == nullptr || (r.wake.cancel && !ResetEvent(r.wake.event))) {
        Unclaim(r);
        ReleaseReader(r);
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    r.wake.cancel = 0;
    r.wake.deadlineHit = 0;
    r.wake.hasDeadline = false;
    r.control = &control;
    r.receivePipe = receivePipe;
    r.buffer = buffer;
    r.wanted = length;
    r.received = 0;
    r.overlapped = overlapped;
    r.error = 0;
    r.news = r.newsSeen = 0;
    r.first = StubReader::First::NotSent;
    r.requestTag = 0;
    // The first request goes from this thread when the control pipe is free:
    // the stub answers it while the pool hands the read to one of its threads.
    if (TryTakeControl(control, StubOwner::Reader)) {
        r.requestTag = NextTag(control);
        BuildRequest(r.request, kStubReceive, 0, length);
        r.request[kPacketTag] = r.requestTag;
        r.requestRecord = OVERLAPPED{};
        r.requestRecord.hEvent = r.step;
        r.first = StartMove(control.pipe, true, r.request, kCtrlPacketBytes, &r.requestRecord)
                      ? StubReader::First::Sent
                      : StubReader::First::Failed;
    }
    // Nothing to signal: the read waits for a thread that looks for it. Once
    // parked it may be taken at once, so parked is not looked at again here.
    const bool parked = overlapped->hEvent == nullptr;
    AcquireSRWLockExclusive(&r.lock);
    r.parked = parked;
    ReleaseSRWLockExclusive(&r.lock);
    if (parked) return true;
    if (!TrySubmitThreadpoolCallback(RunReader, &r, ReaderPool())) {
        if (r.first == StubReader::First::Sent) {
            DWORD ignored;
            CancelIoEx(control.pipe, &r.requestRecord);
            GetOverlappedResult(control.pipe, &r.requestRecord, &ignored, TRUE);
        }
        if (r.first != StubReader::First::NotSent) GiveControl(control);
        Unclaim(r);
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    return true;
}

bool ReadOver(StubReader& r) {
    AcquireSRWLockExclusive(&r.lock);
    const bool busy = r.busy;
    ReleaseSRWLockExclusive(&r.lock);
    if (!busy) return true;
    if (Unpark(r)) HandToPool(r);
    if (!r.finished) return false;
    return WaitReleased(r, INFINITE);
}

bool WaitReaderEnd(StubReader& r, DWORD limit) {
    if (limit == 0) return false;
    AcquireSRWLockExclusive(&r.lock);
    const bool busy = r.busy;
    ReleaseSRWLockExclusive(&r.lock);
    if (!busy) return true;
    // Cancelled, a parked read ends within the cancel's grace.
    if (Unpark(r)) {
        if (r.wake.cancel || limit == INFINITE) {
            RunReader(nullptr, &r);
        } else {
            HandToPool(r);
        }
    }
    return WaitReleased(r, limit);
}

DWORD WaitReaderNews(StubReader& r, DWORD limit) {
    AcquireSRWLockExclusive(&r.lock);
    const bool busy = r.busy;
    ReleaseSRWLockExclusive(&r.lock);
    if (!busy) return WAIT_OBJECT_0;
    if (Unpark(r)) {
        // A wait leaves the thread's error as it was, as the system's do.
        const DWORD error = GetLastError();
        const DWORD driven = Drive(r, limit);
        SetLastError(error);
        return driven;
    }
    AcquireSRWLockExclusive(&r.lock);
    SleepUntil(r, limit, [&r] { return r.released || r.news != r.newsSeen; });
    const bool news = r.released || r.news != r.newsSeen;
    r.newsSeen = r.news;
    ReleaseSRWLockExclusive(&r.lock);
    return news ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void LetParkedReadRun(StubReader& r) {
    if (!Unpark(r) || TrySubmitThreadpoolCallback(RunReader, &r, ReaderPool())) return;
    // Without a pool thread it stays parked: it is not this thread's to run.
    AcquireSRWLockExclusive(&r.lock);
    r.parked = true;
    ReleaseSRWLockExclusive(&r.lock);
}

bool EndReader(StubReader& r) {
    AcquireSRWLockExclusive(&r.lock);
    const bool busy = r.busy;
    ReleaseSRWLockExclusive(&r.lock);
    if (!busy) return true;
    RaiseWake(r.wake);
    // A reader asleep waiting for the control pipe looks at its wake.
    if (r.control != nullptr) NudgeControl(*r.control);
    return WaitReaderEnd(r, kStubCancelMs);
}

bool ReleaseReader(StubReader& r) {
    AcquireSRWLockExclusive(&r.lock);
    const bool idle = !r.busy && r.released;
    ReleaseSRWLockExclusive(&r.lock);
    if (!idle) return false;
    for (HANDLE* event : {&r.step, &r.wake.event}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
    r.wake.cancel = 0;
    return true;
}
