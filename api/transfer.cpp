#include "transfer.h"

#include <cstring>

#include "device/open_close.h"
#include "diag/report.h"
#include "transfer_trace.h"

namespace {

// How long a cancelled request is given to end before it is abandoned.
constexpr DWORD kEndWaitMs = 1000;

HANDLE CreateAutoResetEvent() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

}  // namespace

HANDLE (*CreateTransferEvent)() = CreateAutoResetEvent;

bool OpenTransfer(Transfer& t, IoDevice* device, int slot, Direction direction, uint8_t pipe) {
    t = Transfer{};
    t.device = device;
    t.record = direction == Direction::Write ? &device->write : &device->reads[slot];
    t.direction = direction;
    t.pipe = pipe;
    RequestRecord& r = *t.record;
    r.overlapped = OVERLAPPED{};
    r.count = 0;
    if (r.event == nullptr) {
        r.event = CreateTransferEvent();
        if (r.event == nullptr) return false;
    }
    t.SetState(RequestState::Idle);
    // A transport that waits itself never sees the event.
    if (device->ops.Wait != nullptr) return true;
    // A signal that the last request left (one that completed at once sets
    // it too) needs no reset of its own: ReadFile, WriteFile and the WinUSB
    // transfer calls clear the event when the next request starts.
    r.overlapped.hEvent = r.event;
    return true;
}

void CloseTransfer(Transfer& t) {
    if (t.record == nullptr) return;
    // An abandoned request keeps its record as it is until the close.
    if (t.state() != RequestState::Abandoned) {
        t.record->overlapped.hEvent = nullptr;
        t.SetState(RequestState::Idle);
    }
    t.record = nullptr;
}

DWORD StartTransfer(Transfer& t, void* buffer, DWORD length) {
    const TransportOps& ops = t.device->ops;
    RequestRecord& r = *t.record;
    r.count = 0;
    // Running before the start: a close that sees it cancels it, and one that
    // begins after the check below is cancelled here.
    t.SetState(RequestState::Running);
    TraceSubmit(t, buffer, length);
    const BOOL done = t.direction == Direction::Read
                          ? ops.Read(t.device, t.pipe, buffer, length, &r.count, &r.overlapped)
                          : ops.Write(t.device, t.pipe, buffer, length, &r.count, &r.overlapped);
    if (done) {
        t.SetState(RequestState::Ended);
        return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        t.SetState(RequestState::Ended);
        return error;
    }
    if (DeviceClosing(t.device)) CancelTransfer(t);
    SetLastError(error);
    return error;
}

namespace {

BOOL Collect(Transfer& t, DWORD* count, BOOL wait) {
    const TransportOps& ops = t.device->ops;
    OVERLAPPED* overlapped = &t.record->overlapped;
    return t.direction == Direction::Read
               ? ops.GetReadResult(t.device, t.pipe, overlapped, count, wait)
               : ops.GetWriteResult(t.device, t.pipe, overlapped, count, wait);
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
// its cancel would keep a waiting collect for ever: it is abandoned in its
// record, which lives until the device's close has ended it.
BOOL CollectEnded(Transfer& t, DWORD* moved) {
    if (t.device->ops.signalsEarly) return Collect(t, moved, TRUE);
    const HANDLE event = t.record->overlapped.hEvent;
    if (WaitForSingleObject(event, kEndWaitMs) == WAIT_OBJECT_0) return Collect(t, moved, TRUE);
    t.gaveUp = true;
    *moved = 0;
    // The last resort, when no other call uses the device's handles: closing
    // them ends the request, whose record is then let settle.
    if (AbandonTransport(t.device) &&
        (WaitForSingleObject(event, kEndWaitMs) == WAIT_OBJECT_0 ||
         HasOverlappedIoCompleted(&t.record->overlapped))) {
        t.SetState(RequestState::Ended);
    } else {
        t.SetState(RequestState::Abandoned);
    }
    return FALSE;
}

}  // namespace

Outcome AwaitTransfer(Transfer& t, DWORD timeout, DWORD* waitError) {
    const DWORD before = GetLastError();
    const DWORD start = GetTickCount();
    DWORD left = timeout;
    DWORD* count = &t.record->count;
    for (;;) {
        const TransportOps& ops = t.device->ops;
        const DWORD waited =
            ops.Wait != nullptr ? ops.Wait(t.device, t.pipe, t.direction == Direction::Read, left)
                                : WaitForSingleObject(t.record->event, left);
        if (waited == WAIT_TIMEOUT) break;
        // The request runs on: for the caller to cancel.
        if (waited == WAIT_FAILED) return Outcome::Failed;
        if (Collect(t, count, FALSE)) {
            t.SetState(RequestState::Ended);
            return Outcome::Done;
        }
        const DWORD error = GetLastError();
        if (waited != WAIT_OBJECT_0 || error != ERROR_IO_INCOMPLETE) {
            // Only an incomplete request is still running; any other failure
            // ended it.
            if (error != ERROR_IO_INCOMPLETE) t.SetState(RequestState::Ended);
            return Outcome::Failed;
        }
        // Signalled before its end: the stub's "ready", or a signal that the
        // reused event still held. The caller's time-out still bounds the
        // request, whatever the device answers meanwhile.
        SetLastError(before);
        left = Remaining(timeout, start);
        if (left == 0) break;
    }
    if (waitError != nullptr) *waitError = GetLastError();
    const DWORD cancelError = CancelTransfer(t);
    // A cancel can come too late: the request has completed. Dropping what it
    // moved would lose received bytes, or make the caller send bytes again
    // that the device already has.
    DWORD moved = 0;
    const BOOL completed = CollectEnded(t, &moved);
    if (t.gaveUp) {
        SetLastError(cancelError != 0 ? cancelError : ERROR_TIMEOUT);
        return Outcome::Abandoned;
    }
    t.SetState(RequestState::Ended);
    if (completed && moved > 0) {
        *count = moved;
        return Outcome::LateDone;
    }
    return Outcome::TimedOut;
}

DWORD CancelTransfer(Transfer& t) {
    OVERLAPPED* request = &t.record->overlapped;
    const BOOL cancelled = t.direction == Direction::Read
                               ? t.device->ops.CancelRead(t.device, t.pipe, request)
                               : t.device->ops.CancelWrite(t.device, t.pipe, request);
    return cancelled ? 0 : GetLastError();
}

void LetFinish(Transfer& t) {
    if (!t.Running()) return;
    DWORD scratch = 0;
    CollectEnded(t, &scratch);
    TraceLetFinished(t);
    if (!t.gaveUp) t.SetState(RequestState::Ended);
}

namespace {

// A failed request: cancelled unless it was a read that was aborted, let
// finish, and recorded.
StatusCode FailRequest(Transfer& t, DWORD error) {
    // A write refused as busy (the stub's control pipe held by a read's
    // exchange) started nothing: there is nothing to cancel.
    const bool startedNothing = t.direction == Direction::Write && error == ERROR_BUSY;
    if (!startedNothing && (t.direction == Direction::Write || error != ERROR_OPERATION_ABORTED)) {
        CancelTransfer(t);
    }
    LetFinish(t);
    const Outcome outcome = t.gaveUp ? Outcome::Abandoned : Outcome::Failed;
    return StatusOf(t.device, t.direction, outcome, error);
}

}  // namespace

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

StatusCode BeginRequest(Transfer& t, void* buffer, DWORD length) {
    const DWORD error = StartTransfer(t, buffer, length);
    TraceStarted(t, error);
    if (error == 0) return Ok;
    if (error != ERROR_IO_PENDING) return FailRequest(t, error);
    AcquireSRWLockExclusive(&t.device->gate);
    t.device->LastOsError = error;
    ReleaseSRWLockExclusive(&t.device->gate);
    SetLastError(0);
    return Ok;
}

StatusCode FinishRequest(Transfer& t, DWORD timeout, bool* lateDone, DWORD* waitError) {
    DWORD waited = 0;
    const Outcome outcome = AwaitTransfer(t, timeout, &waited);
    if (waitError != nullptr) *waitError = waited;
    TraceFinished(t, outcome, waited);
    if (lateDone != nullptr) *lateDone = outcome == Outcome::LateDone;
    if (outcome == Outcome::Failed) return FailRequest(t, GetLastError());
    return StatusOf(t.device, t.direction, outcome, GetLastError());
}

namespace {

// Both steps, waiting only for a request that did not complete at once.
StatusCode RunRequest(Transfer& t, void* buffer, DWORD length, DWORD timeout, DWORD* waitError) {
    const StatusCode status = BeginRequest(t, buffer, length);
    if (status != Ok || !t.Running()) return status;
    return FinishRequest(t, timeout, nullptr, waitError);
}

}  // namespace

StatusCode SendStep(DeviceCall& call, const void* data, DWORD* length, DWORD timeout) {
    IoDevice* device = call.device();
    StatusCode status = CheckRequest(device, Direction::Write, [&] { return IsBuffer(data, length); });
    if (status == Ok) status = call.Begin(Side::Write, timeout);
    if (status == Timeout) *length = 0;
    if (status == Ok) {
        Transfer t;
        if (OpenTransfer(t, device, 0, Direction::Write, 0)) {
            status = RunRequest(t, const_cast<void*>(data), *length, call.Left(timeout), nullptr);
            *length = t.count();
        } else {
            status = StatusOf(device, Direction::Write, Outcome::NoEvent, GetLastError());
        }
        CloseTransfer(t);
    }
    return ReportCall(kSendStepName, call.End(status));
}

StatusCode RecvStep(DeviceCall& call, uint32_t pipe, void* buffer, DWORD* length, DWORD timeout) {
    IoDevice* device = call.device();
    StatusCode status = CheckRequest(device, Direction::Read,
                                     [&] { return IsBuffer(buffer, length) && IsPipeIndex(pipe); });
    if (status != Ok) return status;

    const DWORD capacity = *length;
    if (!WritableBuffer(buffer, capacity)) {
        *length = 0;
        return StatusOf(device, Direction::Read, Outcome::Unwritable, 0);
    }
    status = call.Begin(Side::Read, timeout);
    if (status != Ok) {
        std::memset(buffer, 0, capacity);
        *length = 0;
        return call.End(status);
    }
    Transfer t;
    if (!OpenTransfer(t, device, 0, Direction::Read, static_cast<uint8_t>(pipe))) {
        CloseTransfer(t);
        *length = 0;
        return StatusOf(device, Direction::Read, Outcome::NoEvent, 0);
    }
    DWORD waitError = 0;
    status = RunRequest(t, buffer, capacity, call.Left(timeout), &waitError);
    if (status != Ok) {
        // A receive leaves the error the wait left.
        AcquireSRWLockExclusive(&device->gate);
        if (status == Timeout) device->LastOsError = waitError;
        const DWORD error = device->LastOsError;
        ReleaseSRWLockExclusive(&device->gate);
        SetLastError(error);
    }
    const DWORD count = t.count();
    if (count < capacity) std::memset(static_cast<char*>(buffer) + count, 0, capacity - count);
    *length = count;
    CloseTransfer(t);
    return call.End(status);
}

// ---- the six blocking calls ------------------------------------------------

StatusCode TANDRELO_CALL Tandrelo_SendData(TandreloDevice device, const void* data, uint32_t* length,
                                           uint32_t timeout) {
    DeviceCall call(device);
    return ReportCall("Tandrelo_SendData",
                         SendStep(call, data, reinterpret_cast<DWORD*>(length), timeout));
}

// Every send goes to pipe 0: applications written for this interface pass
// any value as the pipe.
StatusCode TANDRELO_CALL Tandrelo_SendDataPipe(TandreloDevice device, uint32_t, const void* data,
                                               uint32_t* length, uint32_t timeout) {
    DeviceCall call(device);
    return ReportCall("Tandrelo_SendDataPipe",
                         SendStep(call, data, reinterpret_cast<DWORD*>(length), timeout));
}

StatusCode TANDRELO_CALL Tandrelo_RecvData(TandreloDevice device, void* buffer, uint32_t* length,
                                           uint32_t timeout) {
    DeviceCall call(device);
    return ReportCall("Tandrelo_RecvData", RecvStep(call, 0, buffer, reinterpret_cast<DWORD*>(length), timeout));
}

StatusCode TANDRELO_CALL Tandrelo_RecvDataPipe(TandreloDevice device, uint32_t pipe, void* buffer,
                                               uint32_t* length, uint32_t timeout) {
    DeviceCall call(device);
    return ReportCall("Tandrelo_RecvDataPipe", RecvStep(call, pipe, buffer, reinterpret_cast<DWORD*>(length), timeout));
}

namespace {

// A time-out of a polling receive is expected and leaves no line.
StatusCode ReportPolled(const char* name, StatusCode status) {
    return status == Timeout ? status : ReportCall(name, status);
}

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_RecvDammy(TandreloDevice device, void* buffer, uint32_t* length,
                                            uint32_t timeout) {
    DeviceCall call(device);
    return ReportPolled("Tandrelo_RecvDammy", RecvStep(call, 0, buffer, reinterpret_cast<DWORD*>(length), timeout));
}

StatusCode TANDRELO_CALL Tandrelo_RecvDammyPipe(TandreloDevice device, uint32_t pipe, void* buffer,
                                                uint32_t* length, uint32_t timeout) {
    DeviceCall call(device);
    return ReportPolled("Tandrelo_RecvDammyPipe", RecvStep(call, pipe, buffer, reinterpret_cast<DWORD*>(length), timeout));
}
