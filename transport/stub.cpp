// The stub device program, reached over three named pipes on the host named
// in the settings file. Failures below the transfer calls go to the debugger
// output only.
#include "stub.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "io_device.h"
#include "diag/error_log.h"
#include "diag/library_module.h"
#include "transports.h"

DWORD g_stubFirstReplyMs = 60000;
DWORD g_stubClosePauseMs = 500;

namespace {

HANDLE CreateUnnamedEvent(BOOL manualReset) {
    return CreateEventA(nullptr, manualReset, FALSE, nullptr);
}

constexpr size_t kMaxHostChars = 228;  // the longest host whose pipe names fit
constexpr int kPipeNameChars = 260;

constexpr char kSendFailed[] = "IoStub::SendCtrlPacket() WriteFile is fail.\n";
constexpr char kEventFailed[] = "IoStub::RecvCtrlPacket() CreateEvent is fail.\r\n";
constexpr char kReceiveFailed[] = "IoStub::RecvCtrlPacket() Recive is fail.\r\n";
constexpr char kReplyTimedOut[] = "RecvCtrlPacket() is timeout.\n";
constexpr char kReplyFailed[] = "RecvCtrlPacket() is fail.\n";

// WaitForReply's answer when a wake ended the wait and no reply followed.
constexpr DWORD kWoken = WAIT_OBJECT_0 + 1;

void SetTransferred(DWORD* transferred, DWORD count) {
    if (transferred != nullptr) *transferred = count;
}

// The OS error of a step that failed, or fallback when it left none.
DWORD ErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

// Ends the request: CancelIo ends the thread's requests on the handle, and
// when it fails CancelIoEx ends this one whoever started it.
void CancelRequest(HANDLE handle, OVERLAPPED* overlapped) {
    if (!CancelIo(handle)) CancelIoEx(handle, overlapped);
}

// How a request waits for its end: WAIT_OBJECT_0 once it has ended; any other
// answer has it cancelled.
using WaitPolicy = DWORD (*)(HANDLE event, HANDLE wake, DWORD limit);

// Until the request ends, a wake is set or the limit runs out.
DWORD WaitOrWake(HANDLE event, HANDLE wake, DWORD limit) {
    const HANDLE waits[2] = {event, wake};
    return WaitForMultipleObjects(wake != nullptr ? 2 : 1, waits, FALSE, limit);
}

// MoveBytes' account of a request that never waited.
constexpr DWORD kNoEvent = 0xFFFF0001;
constexpr DWORD kNotStarted = 0xFFFF0002;

// Starts one request on an overlapped handle with record; true when it
// completed or runs on, false when it failed to start.
bool StartMove(HANDLE handle, bool write, void* buffer, DWORD length, OVERLAPPED* record) {
    const BOOL done = write ? WriteFile(handle, buffer, length, nullptr, record)
                            : ReadFile(handle, buffer, length, nullptr, record);
    return done || GetLastError() == ERROR_IO_PENDING;
}

// Waits for a request that StartMove started, on any thread; as MoveBytes.
bool FinishMove(HANDLE handle, OVERLAPPED* record, HANDLE wake, DWORD limit, DWORD* moved) {
    if (!HasOverlappedIoCompleted(record) &&
        WaitOrWake(record->hEvent, wake, limit) != WAIT_OBJECT_0) {
        // The request may have come from another thread.
        CancelIoEx(handle, record);
    }
    return GetOverlappedResult(handle, record, moved, TRUE) != FALSE;
}

// One request on an overlapped handle, carried out as if the handle were
// synchronous. The wait ends it early by a wake or the limit, and then cancels
// it; either way it has ended when this returns. False when it failed or was
// cancelled. waited, if given: the wait's answer (WAIT_OBJECT_0 also for a
// request that ended at once), kNoEvent or kNotStarted. Uses the kept event
// when given (starting the request clears it), otherwise one of its own.
bool MoveBytes(HANDLE handle, bool write, void* buffer, DWORD length, HANDLE wake, DWORD limit,
               DWORD* moved, WaitPolicy wait = WaitOrWake, DWORD* waited = nullptr,
               HANDLE kept = nullptr) {
    DWORD scratch = 0;
    if (waited == nullptr) waited = &scratch;
    *moved = 0;
    *waited = kNoEvent;
    HANDLE event = kept != nullptr ? kept : CreateStubEvent(TRUE);
    if (event == nullptr) return false;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    BOOL done = write ? WriteFile(handle, buffer, length, nullptr, &overlapped)
                      : ReadFile(handle, buffer, length, nullptr, &overlapped);
    *waited = kNotStarted;
    if (done || GetLastError() == ERROR_IO_PENDING) {
        *waited = done ? WAIT_OBJECT_0 : wait(event, wake, limit);
        if (*waited != WAIT_OBJECT_0) CancelRequest(handle, &overlapped);
        done = GetOverlappedResult(handle, &overlapped, moved, TRUE);
    }
    if (kept == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(event);
        SetLastError(error);
    }
    return done != FALSE;
}

// A write that nothing can wake (the caller's own, not a reader's) waits no
// longer than a reply does: a stub that stops reading its pipes must not hold
// the caller for ever.
DWORD WriteLimit(HANDLE wake) { return wake != nullptr ? INFINITE : kStubReplyMs; }

// Replies that no exchange waits for (a stub that answered one request twice,
// or a reply that came after its exchange had given up). Replies carry no tag:
// one left in the pipe would be taken as the answer to the next request.
void DropStrayReplies(HANDLE pipe) {
    uint8_t scrap[8 * kCtrlPacketBytes];
    // Bounded: a stub that floods the pipe only delays its own answer.
    for (int round = 0; round < 64; ++round) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) return;
        DWORD moved = 0;
        const DWORD take = waiting < sizeof scrap ? waiting : static_cast<DWORD>(sizeof scrap);
        if (!MoveBytes(pipe, false, scrap, take, nullptr, kStubReplyMs, &moved) || moved == 0) return;
    }
}

// Waits for the reply's read. A wake ends the wait early, but a reply already
// on its way is still taken, within the grace and the time-out.
DWORD WaitForReply(HANDLE event, HANDLE wake, DWORD timeout) {
    if (wake == nullptr) return WaitForSingleObject(event, timeout);
    const DWORD start = GetTickCount();
    const HANDLE waits[2] = {event, wake};
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, timeout);
    if (woken != WAIT_OBJECT_0 + 1) return woken;
    DWORD grace = kStubCancelGraceMs;
    if (timeout != INFINITE) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left = spent < timeout ? timeout - spent : 0;
        if (left < grace) grace = left;
    }
    return WaitForSingleObject(event, grace) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : kWoken;
}

// News for the caller before the read's end: the record's event, and a wake
// of a caller waiting in WaitTransfer.
void Signal(ReaderSlot& slot) {
    if (slot.overlapped->hEvent != nullptr) SetEvent(slot.overlapped->hEvent);
    AcquireSRWLockExclusive(&slot.lock);
    ++slot.news;
    WakeAllConditionVariable(&slot.ended);
    ReleaseSRWLockExclusive(&slot.lock);
}

// The read's first request, which StartReader sent; as SendCtrlPacket.
bool FinishFirstRequest(ReaderSlot& slot) {
    DWORD written = 0;
    if (slot.requestStarted &&
        FinishMove(slot.controlPipe, &slot.requestRecord, slot.wake, INFINITE, &written) &&
        written == kCtrlPacketBytes) {
        return true;
    }
    OutputDebugStringA(kSendFailed);
    return false;
}

// Asks the stub for data until it says that the data is there, then reads it.
// Runs on a thread of the pool, or on the caller's (see DriveHere).
VOID CALLBACK RunReader(PTP_CALLBACK_INSTANCE, PVOID parameter) {
    ReaderSlot& slot = *static_cast<ReaderSlot*>(parameter);
    slot.threadId = GetCurrentThreadId();
    DWORD replyTimeout = g_stubFirstReplyMs;
    bool dataReady = false;
    bool failed = false;
    // The first request has gone out already: its reply is taken even when a
    // cancel came first, or the next exchange would take it for its own.
    bool firstRequest = true;
    while (firstRequest || !slot.cancel) {
        uint8_t reply[kCtrlPacketBytes];
        const bool asked =
            firstRequest ? FinishFirstRequest(slot)
                         : IoStub::SendCtrlPacket(slot.controlPipe, kStubReceive, 0, slot.wanted,
                                                  slot.wake, slot.step);
        firstRequest = false;
        if (!asked ||
            !IoStub::RecvCtrlPacket(reply, slot.controlPipe, replyTimeout, slot.wake, slot.step)) {
            failed = true;
            break;
        }
        if (ReplyDataThere(reply)) {
            dataReady = true;
            break;
        }
        if (ReplyReady(reply)) {
            // The caller may look; the read goes on until the data.
            Signal(slot);
            replyTimeout = INFINITE;
        }
    }
    // What the data read moved is what the read delivered, also when it failed:
    // a failure fails the read, and no more is ever reported than arrived.
    DWORD received = 0;
    DWORD readError = 0;
    if (dataReady && !slot.cancel &&
        !MoveBytes(slot.receivePipe, false, slot.buffer, slot.wanted, slot.wake, INFINITE,
                   &received, WaitOrWake, nullptr, slot.step)) {
        readError = ErrorOr(ERROR_READ_FAULT);
    }
    slot.received = received;
    // A cancelled read is no failure, whichever wait the cancel cut short.
    slot.error = slot.cancel ? 0 : failed ? ERROR_BAD_COMMAND : readError;
    slot.threadId = 0;
    // The hand-back: the record's event when it has one, then the release,
    // which wakes a caller in WaitTransfer. A caller woken by the event finds
    // finished set and waits, without a server request, for the release; only
    // then may it start the next read or close the event.
    const HANDLE signal = slot.overlapped->hEvent;
    InterlockedExchange(&slot.finished, 1);
    if (signal != nullptr) SetEvent(signal);
    AcquireSRWLockExclusive(&slot.lock);
    slot.released = true;
    WakeAllConditionVariable(&slot.ended);
    ReleaseSRWLockExclusive(&slot.lock);
}

// With the slot's lock held: sleeps on it until done() or for limit ms
// (INFINITE: no limit), whichever comes first.
template <typename Done>
void SleepUntil(ReaderSlot& slot, DWORD limit, Done done) {
    const DWORD start = GetTickCount();
    while (!done()) {
        DWORD left = INFINITE;
        if (limit != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= limit) return;
            left = limit - spent;
        }
        SleepConditionVariableSRW(&slot.ended, &slot.lock, left, 0);
    }
}

// True once the slot's reader has released it, within limit ms (INFINITE:
// no limit).
bool WaitReleased(ReaderSlot& slot, DWORD limit) {
    AcquireSRWLockExclusive(&slot.lock);
    SleepUntil(slot, limit, [&slot] { return slot.released; });
    const bool released = slot.released;
    ReleaseSRWLockExclusive(&slot.lock);
    return released;
}

// The pool the reads run on, holding a reference on this library while a read
// runs, so that the library is not unloaded under it.
PTP_CALLBACK_ENVIRON ReaderPool() {
    static TP_CALLBACK_ENVIRON environment;
    static bool ready;
    if (!ready) {
        InitializeThreadpoolEnvironment(&environment);
        if (LibraryModule() != nullptr) SetThreadpoolCallbackLibrary(&environment, LibraryModule());
        ready = true;
    }
    return &environment;
}

// A parked read (one without an event) runs on the thread that waits for it:
// without a pool thread in between, the exchange costs what it costs raw.
void DriveHere(ReaderSlot& slot) {
    slot.parked = false;
    RunReader(nullptr, &slot);
}

// A parked read that is looked at without a wait goes on on the pool.
void HandToPool(ReaderSlot& slot) {
    slot.parked = false;
    // Without a pool thread it cannot go on unless this thread takes it.
    if (!TrySubmitThreadpoolCallback(RunReader, &slot, ReaderPool())) RunReader(nullptr, &slot);
}

VOID CALLBACK DeadlineReached(PTP_CALLBACK_INSTANCE, PVOID parameter, PTP_TIMER) {
    ReaderSlot& slot = *static_cast<ReaderSlot*>(parameter);
    if (slot.finished) return;
    slot.deadlineHit = true;
    InterlockedExchange(&slot.cancel, 1);
    SetEvent(slot.wake);
    slot.wakeSet = true;
}

// Runs a parked read on this thread; a limit that runs out cancels it, as a
// wait that ran out would. WAIT_TIMEOUT when it did, with the read ended.
DWORD DriveWithin(ReaderSlot& slot, DWORD limit) {
    slot.deadlineHit = false;
    if (limit == INFINITE) {
        DriveHere(slot);
        return WAIT_OBJECT_0;
    }
    if (slot.deadline == nullptr) {
        slot.deadline = CreateThreadpoolTimer(DeadlineReached, &slot, ReaderPool());
        if (slot.deadline == nullptr) return WAIT_FAILED;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(limit) * 10000;  // relative, in 100 ns
    FILETIME when;
    when.dwLowDateTime = due.LowPart;
    when.dwHighDateTime = static_cast<DWORD>(due.HighPart);
    SetThreadpoolTimer(slot.deadline, &when, 0, 0);
    DriveHere(slot);
    SetThreadpoolTimer(slot.deadline, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(slot.deadline, TRUE);
    return slot.deadlineHit ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

// True once no read runs in the slot. A read that has delivered its result is
// only finishing, and is waited for; one still running is left alone.
bool ReadOver(ReaderSlot& slot) {
    if (!slot.busy) return true;
    if (slot.parked) HandToPool(slot);
    if (!slot.finished) return false;
    WaitReleased(slot, INFINITE);
    slot.busy = false;
    return true;
}

// Ends the slot's read, if one runs, within the cancel's time.
bool EndReader(uint8_t pipe) {
    ReaderSlot& slot = g_readerSlots[pipe];
    if (!slot.busy) return true;
    InterlockedExchange(&slot.cancel, 1);
    SetEvent(slot.wake);
    slot.wakeSet = true;
    return WaitReaderEnd(kStubCancelMs, pipe);
}

// Gives back the slot's events once no read runs.
void ReleaseSlot(ReaderSlot& slot) {
    if (slot.busy) return;
    if (slot.deadline != nullptr) {
        CloseThreadpoolTimer(slot.deadline);  // never left set
        slot.deadline = nullptr;
    }
    for (HANDLE* event : {&slot.step, &slot.wake}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
    slot.wakeSet = false;
}

// Closes each pipe once; false, with the error of a close that failed.
bool ClosePipes(IoDevice* device) {
    HANDLE* fields[3] = {&device->mainHandle, &device->writeChannel[0], &device->readChannel[0]};
    bool all = true;
    DWORD error = 0;
    for (HANDLE* field : fields) {
        if (*field != INVALID_HANDLE_VALUE && !CloseHandle(*field)) {
            all = false;
            error = GetLastError();
        }
        *field = INVALID_HANDLE_VALUE;
    }
    if (!all) SetLastError(error);
    return all;
}

// The acknowledgement of the last write, of which written bytes went onto the
// send pipe: its count is the bytes transferred.
BOOL CollectAck(IoDevice* device, DWORD written, DWORD* transferred) {
    uint8_t reply[kCtrlPacketBytes];
    if (IoStub::RecvCtrlPacket(reply, device->mainHandle, kStubReplyMs)) {
        SetTransferred(transferred, AcknowledgedBytes(reply, written));
        return TRUE;
    }
    SetTransferred(transferred, 0);
    SetLastError(ERROR_BAD_COMMAND);
    return FALSE;
}

// Pipe indexes of 2 or more fail without an error of their own; index 1 has
// no channel.
BOOL Read(IoDevice* device, uint8_t pipe, void* buffer, DWORD length, DWORD*,
          OVERLAPPED* overlapped) {
    if (pipe >= 2) return FALSE;
    if (device->readChannel[pipe] == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only overlapped reads are served; the transfer calls always pass one.
    if (overlapped == nullptr) return TRUE;
    if (!StartReader(pipe, device, buffer, length, overlapped)) return FALSE;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL Write(IoDevice* device, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
           OVERLAPPED* overlapped) {
    if (pipe >= 2) return FALSE;
    if (device->writeChannel[pipe] == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The data first, then its announcement; the stub acknowledges the
    // announcement once it has taken the data. Data that did not go is not
    // announced: the write has failed.
    DWORD written = 0;
    const bool sent = MoveBytes(device->writeChannel[pipe], true, buffer, length, nullptr,
                                WriteLimit(nullptr), &written);
    SetTransferred(transferred, written);
    if (!sent) {
        SetLastError(ErrorOr(ERROR_WRITE_FAULT));
        return FALSE;
    }
    // A stray reply taken as the acknowledgement would report a count for
    // bytes the stub never acknowledged.
    DropStrayReplies(device->mainHandle);
    IoStub::SendCtrlPacket(device->mainHandle, static_cast<uint8_t>(kStubWrite + pipe), 0, length);
    if (overlapped != nullptr) {
        // Kept where the system keeps a request's count, for GetWriteResult.
        overlapped->InternalHigh = written;
        if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    return CollectAck(device, written, transferred);
}

// Only a wait blocks: without one, a read still running answers
// ERROR_IO_INCOMPLETE at once (its event may have been signalled by a "ready"
// answer only).
BOOL GetReadResult(IoDevice*, uint8_t pipe, OVERLAPPED*, DWORD* transferred, BOOL wait) {
    if (pipe >= 2) return FALSE;
    ReaderSlot& slot = g_readerSlots[pipe];
    if (wait) {
        WaitReaderEnd(INFINITE, pipe);
    } else if (!ReadOver(slot)) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    SetTransferred(transferred, slot.received);
    if (slot.error != 0) {
        SetLastError(slot.error);
        return FALSE;
    }
    return TRUE;
}

BOOL GetWriteResult(IoDevice* device, uint8_t pipe, OVERLAPPED* overlapped, DWORD* transferred,
                    BOOL) {
    if (pipe >= 2) return FALSE;
    if (device->writeChannel[pipe] == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const DWORD written = overlapped != nullptr ? static_cast<DWORD>(overlapped->InternalHigh) : 0;
    return CollectAck(device, written, transferred);
}

// A write has ended when Write returns; a read wakes this at its end and at
// every "ready" answer, through the slot's lock: no server request.
DWORD WaitTransfer(IoDevice*, uint8_t pipe, bool read, DWORD limit) {
    if (!read || pipe >= 2) return WAIT_OBJECT_0;
    ReaderSlot& slot = g_readerSlots[pipe];
    if (!slot.busy) return WAIT_OBJECT_0;
    if (slot.parked) {
        // A wait leaves the thread's error as it was, as the system's do.
        const DWORD error = GetLastError();
        const DWORD driven = DriveWithin(slot, limit);
        SetLastError(error);
        if (driven != WAIT_FAILED) return driven;
        HandToPool(slot);
    }
    AcquireSRWLockExclusive(&slot.lock);
    SleepUntil(slot, limit, [&slot] { return slot.released || slot.news != slot.newsSeen; });
    const bool news = slot.released || slot.news != slot.newsSeen;
    slot.newsSeen = slot.news;
    ReleaseSRWLockExclusive(&slot.lock);
    return news ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CancelRead(IoDevice*, uint8_t pipe, OVERLAPPED*) {
    if (pipe >= 2) return FALSE;
    if (EndReader(pipe)) return TRUE;
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
}

// A write is complete when Write returns.
BOOL CancelWrite(IoDevice*, uint8_t pipe, OVERLAPPED*) { return pipe < 2; }

// The stub has no control endpoint; nothing is sent.
BOOL ControlTransfer(IoDevice*, const void*, void*, DWORD, DWORD*, OVERLAPPED*) { return TRUE; }

const TransportOps kStubOps = {
    Read, Write, GetReadResult, GetWriteResult, CancelRead, CancelWrite, ControlTransfer,
    true,  // a read without a record does nothing
    true,  // the reader signals at every "ready" answer
    1,     // one reader per pipe index
    WaitTransfer,
};

}  // namespace

HANDLE (*CreateStubEvent)(BOOL manualReset) = CreateUnnamedEvent;

ReaderSlot g_readerSlots[2];

bool IsUsableStubHost(const char* host) {
    const size_t length = std::strlen(host);
    return length > 0 && length <= kMaxHostChars && std::strpbrk(host, "\\/") == nullptr;
}

bool IoStub::SendCtrlPacket(HANDLE pipe, uint8_t command, uint8_t argument, uint32_t count,
                            HANDLE wake, HANDLE event) {
    uint8_t packet[kCtrlPacketBytes];
    BuildRequest(packet, command, argument, count);
    DWORD written = 0;
    if (MoveBytes(pipe, true, packet, kCtrlPacketBytes, wake, WriteLimit(wake), &written,
                  WaitOrWake, nullptr, event) &&
        written == kCtrlPacketBytes) {
        return true;
    }
    OutputDebugStringA(kSendFailed);
    return false;
}

bool IoStub::RecvCtrlPacket(uint8_t* packet, HANDLE pipe, DWORD timeout, HANDLE wake,
                            HANDLE kept) {
    ZeroMemory(packet, kCtrlPacketBytes);
    DWORD got = 0;
    DWORD waited = 0;
    const bool collected = MoveBytes(pipe, false, packet, kCtrlPacketBytes, wake, timeout, &got,
                                     WaitForReply, &waited, kept);
    switch (waited) {
    case kNoEvent:
        OutputDebugStringA(kEventFailed);
        return false;
    case kNotStarted:
        break;
    case kWoken:
        // Cancelled by the reader's owner: no failure to report.
        return false;
    case WAIT_TIMEOUT:
        OutputDebugStringA(kReplyTimedOut);
        break;
    case WAIT_OBJECT_0:
        // A shorter reply fails without a message.
        if (collected) return got == kCtrlPacketBytes;
        OutputDebugStringA(kReplyFailed);
        break;
    default:
        OutputDebugStringA(kReplyFailed);
    }
    OutputDebugStringA(kReceiveFailed);
    return false;
}

bool StartReader(uint8_t pipe, IoDevice* device, void* buffer, DWORD length,
                 OVERLAPPED* overlapped) {
    ReaderSlot& slot = g_readerSlots[pipe];
    // The slot serves one read at a time; a finished one that nobody collected
    // is let go here.
    if (!ReadOver(slot)) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    if (slot.step == nullptr) slot.step = CreateStubEvent(TRUE);
    if (slot.wake == nullptr) slot.wake = CreateStubEvent(TRUE);
    if (slot.step == nullptr || slot.wake == nullptr) {
        ReleaseSlot(slot);
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    // Only a cancel sets wake; each pipe step clears step as it starts. A wake
    // left set would cancel the read as it begins: new events are made for
    // the next read instead.
    if (slot.wakeSet) {
        if (!ResetEvent(slot.wake)) {
            ReleaseSlot(slot);
            SetLastError(ERROR_INVALID_FUNCTION);
            return false;
        }
        slot.wakeSet = false;
    }
    slot.controlPipe = device->mainHandle;
    slot.receivePipe = device->readChannel[pipe];
    slot.buffer = buffer;
    slot.wanted = length;
    slot.received = 0;
    slot.overlapped = overlapped;
    slot.cancel = 0;
    slot.error = 0;
    slot.finished = 0;
    slot.released = false;
    slot.news = slot.newsSeen = 0;
    // The first request goes from this thread: the stub answers it while the
    // pool hands the read to one of its threads.
    BuildRequest(slot.request, kStubReceive, 0, length);
    slot.requestRecord = OVERLAPPED{};
    slot.requestRecord.hEvent = slot.step;
    slot.requestStarted = StartMove(slot.controlPipe, true, slot.request, kCtrlPacketBytes,
                                    &slot.requestRecord);
    if (overlapped->hEvent == nullptr) {
        // Nothing to signal: the read waits for a thread that looks for it.
        slot.parked = true;
        slot.busy = true;
        return true;
    }
    slot.parked = false;
    if (!TrySubmitThreadpoolCallback(RunReader, &slot, ReaderPool())) {
        if (slot.requestStarted) {
            DWORD ignored;
            CancelIoEx(slot.controlPipe, &slot.requestRecord);
            GetOverlappedResult(slot.controlPipe, &slot.requestRecord, &ignored, TRUE);
        }
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    slot.busy = true;
    return true;
}

bool WaitReaderEnd(DWORD limit, uint8_t pipe) {
    if (limit == 0 || pipe >= 2) return false;
    ReaderSlot& slot = g_readerSlots[pipe];
    if (!slot.busy) return true;
    if (slot.parked) {
        // Cancelled, a parked read ends within the cancel's grace.
        if (slot.cancel || limit == INFINITE) {
            DriveHere(slot);
        } else {
            HandToPool(slot);
        }
    }
    if (!WaitReleased(slot, limit)) return false;
    slot.busy = false;
    return true;
}

static BOOL OpenStub(IoDevice* device) {
    char host[256];
    if (!ReadStubHost(LibraryModule(), host) || !IsUsableStubHost(host)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    HANDLE* fields[3] = {&device->mainHandle, &device->writeChannel[0], &device->readChannel[0]};
    bool all = true;
    for (int i = 0; i < 3; ++i) {
        char name[kPipeNameChars];
        std::snprintf(name, sizeof name, "\\\\%s" TANDRELO_STUB_PIPE_FOLDER "%s", host,
                      kStubPipeLeaves[i]);
        *fields[i] = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        all = all && *fields[i] != INVALID_HANDLE_VALUE;
    }
    if (all) {
        IoStub::SendCtrlPacket(device->mainHandle, kStubHello, 0, 0);
        uint8_t reply[kCtrlPacketBytes];
        if (IoStub::RecvCtrlPacket(reply, device->mainHandle, kStubReplyMs)) {
            // The stub's name stands for the device from now on.
            HelloName(reply, device->path, sizeof device->path);
            device->ops = kStubOps;
            return TRUE;
        }
    }
    ClosePipes(device);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

static BOOL CloseStub(IoDevice* device) {
    // A read left running would meet the goodbye on the control pipe and then
    // lose its pipes under it.
    for (uint8_t pipe = 0; pipe < 2; ++pipe) {
        ReaderSlot& slot = g_readerSlots[pipe];
        if (slot.controlPipe != device->mainHandle) continue;
        EndReader(pipe);
        ReleaseSlot(slot);
    }
    IoStub::SendCtrlPacket(device->mainHandle, kStubHello, kStubGoodbye, 0);
    uint8_t reply[kCtrlPacketBytes];
    IoStub::RecvCtrlPacket(reply, device->mainHandle, kStubReplyMs);
    const bool closed = ClosePipes(device);
    const DWORD error = GetLastError();
    Sleep(g_stubClosePauseMs);
    SetLastError(error);
    return closed;
}

const TransportEntry kStubTransport = {OpenStub, CloseStub};
