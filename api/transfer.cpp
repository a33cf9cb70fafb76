#include "transfer.h"

#include <cstring>

#include "device/open_close.h"
#include "diag/report.h"
#include "transfer_trace.h"

namespace {

// How long a cancelled request is given to end before its channels are
// closed under it.
constexpr DWORD kEndWaitMs = 1000;

HANDLE CreateAutoResetEvent() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

}  // namespace

HANDLE (*CreateTransferEvent)() = CreateAutoResetEvent;

bool OpenTransfer(Transfer& t, IoDevice* device, int slot, Direction direction, uint8_t pipe,
                  DWORD* count) {
    t = Transfer{};
    t.device = device;
    t.slot = slot;
    t.direction = direction;
    t.pipe = pipe;
    t.count = count;
    HANDLE& event = device->transferEvents[slot];
    if (event == nullptr) {
        event = CreateTransferEvent();
        if (event == nullptr) return false;
    } else if (device->transferEventStale[slot]) {
        ResetEvent(event);
    }
    t.event = event;
    // A transport that waits itself never sees the event.
    if (device->ops.Wait != nullptr) return true;
    // Until a wait takes the request's signal, the event may be left set.
    device->transferEventStale[slot] = true;
    t.overlapped.hEvent = event;
    return true;
}

void CloseTransfer(Transfer& t) {
    if (t.event == nullptr) return;
    if (t.Has(kRequestSignalTaken)) t.device->transferEventStale[t.slot] = false;
    t.overlapped.hEvent = nullptr;
    t.event = nullptr;
}

DWORD StartTransfer(Transfer& t, void* buffer, DWORD length) {
    const TransportOps& ops = t.device->ops;
    t.Set(kRequestUncollected, false);
    t.Set(kRequestCancelled, false);
    t.Set(kRequestLateDone, false);
    TraceSubmit(t, buffer, length);
    const BOOL done = t.direction == Direction::Read
                          ? ops.Read(t.device, t.pipe, buffer, length, t.count, &t.overlapped)
                          : ops.Write(t.device, t.pipe, buffer, length, t.count, &t.overlapped);
    if (done) return 0;
    const DWORD error = GetLastError();
    t.Set(kRequestRunning, error == ERROR_IO_PENDING);
    return error;
}

namespace {

BOOL Collect(Transfer& t, DWORD* count, BOOL wait) {
    const TransportOps& ops = t.device->ops;
    return t.direction == Direction::Read
               ? ops.GetReadResult(t.device, t.pipe, &t.overlapped, count, wait)
               : ops.GetWriteResult(t.device, t.pipe, &t.overlapped, count, wait);
}

// What is left of a time-out that started at start.
DWORD Remaining(DWORD timeout, DWORD start) {
    if (timeout == INFINITE) return INFINITE;
    const DWORD spent = GetTickCount() - start;
    return spent < timeout ? timeout - spent : 0;
}

// Collects a request that was asked to end. A transport that signals only at
// the end shows by its event whether the request did; one that signals early
// ends its requests itself within its cancel. A request still running after
// its cancel would keep a waiting collect for ever: the device's channels are
// closed under it, which ends it.
BOOL CollectEnded(Transfer& t, DWORD* moved) {
    if (t.device->ops.signalsEarly) return Collect(t, moved, TRUE);
    if (WaitForSingleObject(t.overlapped.hEvent, kEndWaitMs) == WAIT_OBJECT_0) {
        return Collect(t, moved, TRUE);
    }
    AbandonTransport(t.device);
    t.Set(kRequestAbandoned, true);
    // The closed handles end the request; its record is let settle.
    WaitForSingleObject(t.overlapped.hEvent, kEndWaitMs);
    *moved = 0;
    return FALSE;
}

}  // namespace

Outcome AwaitTransfer(Transfer& t, DWORD timeout) {
    const DWORD before = GetLastError();
    const DWORD start = GetTickCount();
    DWORD left = timeout;
    for (;;) {
        const TransportOps& ops = t.device->ops;
        const DWORD waited =
            ops.Wait != nullptr ? ops.Wait(t.device, t.pipe, t.direction == Direction::Read, left)
                                : WaitForSingleObject(t.event, left);
        if (waited == WAIT_TIMEOUT) break;
        // The request runs on: for the caller to cancel.
        if (waited == WAIT_FAILED) return Outcome::Failed;
        // A transport that signals early may signal again at the end.
        t.Set(kRequestSignalTaken, !ops.signalsEarly);
        if (Collect(t, t.count, FALSE)) {
            t.Set(kRequestRunning, false);
            return Outcome::Done;
        }
        const DWORD error = GetLastError();
        if (waited != WAIT_OBJECT_0 || error != ERROR_IO_INCOMPLETE) {
            // Only an incomplete request is still running; any other failure
            // ended it.
            if (error != ERROR_IO_INCOMPLETE) t.Set(kRequestRunning, false);
            return Outcome::Failed;
        }
        // Signalled before its end: the stub's "ready", or a signal that the
        // reused event still held. The caller's time-out still bounds the
        // request, whatever the device answers meanwhile.
        SetLastError(before);
        left = Remaining(timeout, start);
        if (left == 0) break;
    }
    t.waitError = GetLastError();
    CancelTransfer(t);
    // A cancel can come too late: the request has completed. Dropping what it
    // moved would lose received bytes, or make the caller send bytes again
    // that the device already has.
    DWORD moved = 0;
    const BOOL completed = CollectEnded(t, &moved);
    t.Set(kRequestRunning, false);
    if (t.Has(kRequestAbandoned)) {
        SetLastError(t.cancelError != 0 ? t.cancelError : ERROR_TIMEOUT);
        return Outcome::Failed;
    }
    if (completed && moved > 0) {
        *t.count = moved;
        return Outcome::LateDone;
    }
    return Outcome::TimedOut;
}

void CancelTransfer(Transfer& t) {
    const BOOL cancelled = t.direction == Direction::Read ? t.device->ops.CancelRead(t.device, t.pipe)
                                                          : t.device->ops.CancelWrite(t.device, t.pipe);
    t.cancelError = cancelled ? 0 : GetLastError();
}

void LetFinish(Transfer& t) {
    if (!t.Has(kRequestRunning)) return;
    DWORD scratch = 0;
    CollectEnded(t, &scratch);
    TraceLetFinished(t);
    t.Set(kRequestRunning, false);
    // Whether this wait took the signal of the ended request is not known.
    t.Set(kRequestSignalTaken, false);
}

void RecordFailure(Transfer& t, DWORD error) {
    IoDevice* device = t.device;
    device->LastOsError = error;
    if (t.direction == Direction::Write || error != ERROR_OPERATION_ABORTED) {
        CancelTransfer(t);
        device->Broken = 1;
    }
    LetFinish(t);
    device->LastStatus = IoError;
}

bool WritableBuffer(void* buffer, DWORD length) {
    constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                                PAGE_EXECUTE_WRITECOPY;
    auto at = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t end = at + length;
    if (end < at) return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION region;
        // A query that fails tells nothing; the read itself will.
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) return true;
        if (region.State != MEM_COMMIT || (region.Protect & kWritable) == 0 ||
            (region.Protect & PAGE_GUARD) != 0) {
            return false;
        }
        at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

StatusCode RefuseBuffer(IoDevice* device, DWORD* length) {
    *length = 0;
    device->LastOsError = ERROR_NOACCESS;
    device->LastStatus = IoError;
    device->Broken = 1;
    SetLastError(ERROR_NOACCESS);
    return IoError;
}

StatusCode BeginRequest(Transfer& t, void* buffer, DWORD length) {
    const DWORD error = StartTransfer(t, buffer, length);
    TraceStarted(t, error);
    if (error == 0) return Ok;
    if (error != ERROR_IO_PENDING) {
        RecordFailure(t, error);
        return IoError;
    }
    t.device->LastOsError = error;
    SetLastError(0);
    return Ok;
}

StatusCode FinishRequest(Transfer& t, DWORD timeout) {
    const Outcome outcome = AwaitTransfer(t, timeout);
    TraceFinished(t, outcome);
    switch (outcome) {
    case Outcome::Done:
        return Ok;
    case Outcome::LateDone:
        t.Set(kRequestLateDone, true);
        return Ok;
    case Outcome::TimedOut:
        return t.device->LastStatus = Timeout;
    case Outcome::Failed:
        break;
    }
    RecordFailure(t, GetLastError());
    return IoError;
}

StatusCode RunRequest(Transfer& t, void* buffer, DWORD length, DWORD timeout) {
    const StatusCode status = BeginRequest(t, buffer, length);
    if (status != Ok || !t.Has(kRequestRunning)) return status;
    return FinishRequest(t, timeout);
}

StatusCode SendStep(IoDevice* device, const void* data, DWORD* length, DWORD timeout) {
    const StatusCode checked = CheckRequest(device, [&] { return IsBuffer(data, length); });
    if (checked != Ok) return ReportFailure(kSendStepName, checked);

    DWORD count = 0;
    Transfer t;
    if (!OpenTransfer(t, device, 0, Direction::Write, 0, &count)) {
        device->LastOsError = GetLastError();
        device->LastStatus = NoEvent;
        return ReportFailure(kSendStepName, NoEvent);
    }
    const StatusCode status = RunRequest(t, const_cast<void*>(data), *length, timeout);
    *length = count;
    CloseTransfer(t);
    return ReportFailure(kSendStepName, status);
}

StatusCode RecvStep(IoDevice* device, uint32_t pipe, void* buffer, DWORD* length, DWORD timeout) {
    const StatusCode checked =
        CheckRequest(device, [&] { return IsBuffer(buffer, length) && IsPipeIndex(pipe); });
    if (checked != Ok) return checked;

    const DWORD capacity = *length;
    if (!WritableBuffer(buffer, capacity)) return RefuseBuffer(device, length);
    DWORD count = 0;
    Transfer t;
    if (!OpenTransfer(t, device, 0, Direction::Read, static_cast<uint8_t>(pipe), &count)) {
        *length = 0;
        return device->LastStatus = NoEvent;
    }
    const StatusCode status = RunRequest(t, buffer, capacity, timeout);
    if (status != Ok) {
        // A receive leaves the error the wait left.
        if (status == Timeout) device->LastOsError = t.waitError;
        SetLastError(device->LastOsError);
    }

    if (count < capacity) std::memset(static_cast<char*>(buffer) + count, 0, capacity - count);
    *length = count;
    CloseTransfer(t);
    return status;
}

// ---- the six blocking calls ------------------------------------------------

StatusCode TANDRELO_CALL Tandrelo_SendData(TandreloDevice device, const void* data, uint32_t* length,
                                           uint32_t timeout) {
    return ReportFailure("Tandrelo_SendData",
                         SendStep(static_cast<IoDevice*>(device), data, reinterpret_cast<DWORD*>(length),
                                  timeout));
}

// Every send goes to pipe 0: applications written for this interface pass
// any value as the pipe.
StatusCode TANDRELO_CALL Tandrelo_SendDataPipe(TandreloDevice device, uint32_t, const void* data,
                                               uint32_t* length, uint32_t timeout) {
    return ReportFailure("Tandrelo_SendDataPipe",
                         SendStep(static_cast<IoDevice*>(device), data, reinterpret_cast<DWORD*>(length),
                                  timeout));
}

StatusCode TANDRELO_CALL Tandrelo_RecvData(TandreloDevice device, void* buffer, uint32_t* length,
                                           uint32_t timeout) {
    return ReportFailure("Tandrelo_RecvData",
                         RecvStep(static_cast<IoDevice*>(device), 0, buffer,
                                  reinterpret_cast<DWORD*>(length), timeout));
}

StatusCode TANDRELO_CALL Tandrelo_RecvDataPipe(TandreloDevice device, uint32_t pipe, void* buffer,
                                               uint32_t* length, uint32_t timeout) {
    return ReportFailure("Tandrelo_RecvDataPipe",
                         RecvStep(static_cast<IoDevice*>(device), pipe, buffer,
                                  reinterpret_cast<DWORD*>(length), timeout));
}

namespace {

// A time-out of a polling receive is expected and leaves no line.
StatusCode ReportPolled(const char* name, StatusCode status) {
    return status == Timeout ? status : ReportFailure(name, status);
}

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_RecvDammy(TandreloDevice device, void* buffer, uint32_t* length,
                                            uint32_t timeout) {
    return ReportPolled("Tandrelo_RecvDammy",
                        RecvStep(static_cast<IoDevice*>(device), 0, buffer,
                                 reinterpret_cast<DWORD*>(length), timeout));
}

StatusCode TANDRELO_CALL Tandrelo_RecvDammyPipe(TandreloDevice device, uint32_t pipe, void* buffer,
                                                uint32_t* length, uint32_t timeout) {
    return ReportPolled("Tandrelo_RecvDammyPipe",
                        RecvStep(static_cast<IoDevice*>(device), pipe, buffer,
                                 reinterpret_cast<DWORD*>(length), timeout));
}
