// The stub device's operations, open and close, on the host named in the
// settings file. Failures below the transfer calls go to the debugger output
// only.
#include <cstdio>
#include <cstring>
#include <new>

#include "diag/error_log.h"
#include "diag/library_module.h"
#include "io_device.h"
#include "stub.h"
#include "transports.h"

DWORD g_stubClosePauseMs = 500;

namespace {

extern const TransportOps kStubOps;

constexpr size_t kMaxHostChars = 228;  // the longest host whose pipe names fit
constexpr int kPipeNameChars = 260;

void SetTransferred(DWORD* transferred, DWORD count) {
    if (transferred != nullptr) *transferred = count;
}

// The OS error of a step that failed, or fallback when it left none.
DWORD ErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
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

// A cancel left from the last write would end this one as it begins. The
// events are made once per device.
bool ArmWriteWake(StubState& s) {
    StubWake& wake = s.writeWake;
    if (wake.event == nullptr) {
        wake.event = CreateStubEvent(TRUE);
        if (wake.event == nullptr) return false;
    }
    if (s.writeStep == nullptr) {
        s.writeStep = CreateStubEvent(TRUE);
        if (s.writeStep == nullptr) return false;
    }
    if (wake.cancel && !ResetEvent(wake.event)) return false;
    wake.cancel = 0;
    return true;
}

// The acknowledgement of the write that holds the control pipe, of which
// written bytes went onto the send pipe: its count is the bytes transferred.
// Gives the pipe back.
BOOL CollectAck(StubState& s, DWORD written, DWORD* transferred) {
    uint8_t reply[kCtrlPacketBytes];
    const bool acknowledged =
        ReceiveReply(reply, s.control.pipe, kStubReplyMs, s.writeTag, &s.writeWake, s.writeStep,
                     s.control.dataPipe);
    s.writeHeld = false;
    GiveControl(s.control);
    if (acknowledged) {
        SetTransferred(transferred, AcknowledgedBytes(reply, written));
        return TRUE;
    }
    SetTransferred(transferred, 0);
    SetLastError(s.writeWake.cancel ? ERROR_OPERATION_ABORTED : ERROR_BAD_COMMAND);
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
    StubState& s = *device->stub;
    if (!StartReader(s.reader[pipe], s.control, device->readChannel[pipe], buffer, length,
                     overlapped)) {
        return FALSE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// The data first, then its announcement; the stub acknowledges the
// announcement once it has taken the data. All of it with the control pipe
// held, which a read's exchange gives up between its requests: a write waits
// for it up to kStubReplyMs and otherwise fails with ERROR_BUSY having sent
// nothing. Data that did not go is not announced: the write has failed.
BOOL Write(IoDevice* device, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
           OVERLAPPED* overlapped) {
    if (pipe >= 2) return FALSE;
    if (device->writeChannel[pipe] == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    StubState& s = *device->stub;
    SetTransferred(transferred, 0);
    if (!ArmWriteWake(s)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    for (StubReader& reader : s.reader) LetParkedReadRun(reader);
    if (!TakeControl(s.control, StubOwner::Writer, &s.writeWake, kStubReplyMs)) {
        SetLastError(s.writeWake.cancel ? ERROR_OPERATION_ABORTED : ERROR_BUSY);
        return FALSE;
    }
    DWORD written = 0;
    const bool sent = MoveBytes(device->writeChannel[pipe], true, buffer, length, &s.writeWake,
                                kStubReplyMs, &written, s.writeStep);
    SetTransferred(transferred, written);
    if (!sent) {
        const DWORD error = s.writeWake.cancel ? ERROR_OPERATION_ABORTED : ErrorOr(ERROR_WRITE_FAULT);
        GiveControl(s.control);
        SetLastError(error);
        return FALSE;
    }
    // A stray reply taken as the acknowledgement would report a count for
    // bytes the stub never acknowledged.
    DropStrayReplies(s.control.pipe, s.control.dataPipe);
    s.writeTag = NextTag(s.control);
    s.writeHeld = true;
    SendRequest(s.control.pipe, static_cast<uint8_t>(kStubWrite + pipe), 0, length, s.writeTag,
                &s.writeWake, s.writeStep, kStubReplyMs);
    if (overlapped != nullptr) {
        // Kept where the system keeps a request's count, for GetWriteResult.
        overlapped->InternalHigh = written;
        if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    return CollectAck(s, written, transferred);
}

// Only a wait blocks: without one, a read still running answers
// ERROR_IO_INCOMPLETE at once (its event may have been signalled by a "ready"
// answer only).
BOOL GetReadResult(IoDevice* device, uint8_t pipe, OVERLAPPED*, DWORD* transferred, BOOL wait) {
    if (pipe >= 2) return FALSE;
    StubReader& reader = device->stub->reader[pipe];
    if (wait) {
        WaitReaderEnd(reader, INFINITE);
    } else if (!ReadOver(reader)) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    SetTransferred(transferred, reader.received);
    if (reader.error != 0) {
        SetLastError(reader.error);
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
    StubState& s = *device->stub;
    const DWORD written = overlapped != nullptr ? static_cast<DWORD>(overlapped->InternalHigh) : 0;
    // With no write of its own under way it still waits for a reply, as a
    // collect of a write does, but never inside a read's exchange.
    if (!s.writeHeld) {
        if (!ArmWriteWake(s) ||
            !TakeControl(s.control, StubOwner::Writer, &s.writeWake, kStubReplyMs)) {
            SetTransferred(transferred, 0);
            SetLastError(ERROR_BAD_COMMAND);
            return FALSE;
        }
        s.writeTag = 0;
        s.writeHeld = true;
    }
    return CollectAck(s, written, transferred);
}

// A write has ended when Write returns; a read wakes this at its end and at
// every "ready" answer, through the reader's lock: no server request.
DWORD WaitTransfer(IoDevice* device, uint8_t pipe, bool read, DWORD limit) {
    if (!read || pipe >= 2) return WAIT_OBJECT_0;
    return WaitReaderNews(device->stub->reader[pipe], limit);
}

BOOL CancelRead(IoDevice* device, uint8_t pipe, OVERLAPPED*) {
    if (pipe >= 2) return FALSE;
    if (EndReader(device->stub->reader[pipe])) return TRUE;
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
}

// Wakes a write of another thread out of its waits; Write returns within the
// cancel's grace. A write that has returned has nothing left to end.
BOOL CancelWrite(IoDevice* device, uint8_t pipe, OVERLAPPED*) {
    if (pipe >= 2) return FALSE;
    StubState& s = *device->stub;
    RaiseWake(s.writeWake);
    NudgeControl(s.control);
    return TRUE;
}

// The stub has no control endpoint; nothing is sent.
BOOL ControlTransfer(IoDevice*, const void*, void*, DWORD, DWORD*, OVERLAPPED*) { return TRUE; }

// Closes what the state holds once nothing runs in it; false (and the state
// kept, for ever: a reader may still touch it) otherwise.
bool FreeState(IoDevice* device) {
    StubState* s = device->stub;
    bool idle = true;
    for (StubReader& reader : s->reader) idle = ReleaseReader(reader) && idle;
    if (!idle) return false;
    if (s->writeWake.event != nullptr) CloseHandle(s->writeWake.event);
    if (s->writeStep != nullptr) CloseHandle(s->writeStep);
    delete s;
    device->stub = nullptr;
    return true;
}

}  // namespace

bool IsUsableStubHost(const char* host) {
    const size_t length = std::strlen(host);
    return length > 0 && length <= kMaxHostChars && std::strpbrk(host, "\\/") == nullptr;
}

namespace {

BOOL OpenStub(IoDevice* device) {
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
    StubState* state = all ? new (std::nothrow) StubState : nullptr;
    if (state != nullptr) {
        IoStub::SendCtrlPacket(device->mainHandle, kStubHello, 0, 0);
        uint8_t reply[kCtrlPacketBytes];
        if (IoStub::RecvCtrlPacket(reply, device->mainHandle, kStubReplyMs)) {
            // The stub's name stands for the device from now on.
            HelloName(reply, device->path, sizeof device->path);
            state->control.pipe = device->mainHandle;
            state->control.tagged = HelloTagsReplies(reply);
            state->control.dataPipe = device->readChannel[0];
            device->stub = state;
            device->ops = kStubOps;
            return TRUE;
        }
        delete state;
    }
    ClosePipes(device);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

BOOL CloseStub(IoDevice* device) {
    StubState* s = device->stub;
    if (s == nullptr) return ClosePipes(device);
    // A read left running would meet the goodbye on the control pipe and then
    // lose its pipes under it.
    bool ended = true;
    for (StubReader& reader : s->reader) ended = EndReader(reader) && ended;
    RaiseWake(s->writeWake);
    if (ended && TryTakeControl(s->control, StubOwner::Writer)) {
        IoStub::SendCtrlPacket(device->mainHandle, kStubHello, kStubGoodbye, 0);
        uint8_t reply[kCtrlPacketBytes];
        IoStub::RecvCtrlPacket(reply, device->mainHandle, kStubReplyMs);
    }
    // The closed pipes end what still runs.
    const bool closed = ClosePipes(device);
    const DWORD error = GetLastError();
    for (StubReader& reader : s->reader) WaitReaderEnd(reader, kStubCancelMs);
    if (!FreeState(device)) device->stub = nullptr;
    Sleep(g_stubClosePauseMs);
    SetLastError(error);
    return closed;
}

const TransportOps kStubOps = {
    Read, Write, GetReadResult, GetWriteResult, CancelRead, CancelWrite, ControlTransfer,
    true,  // a read without a record does nothing
    true,  // the reader signals at every "ready" answer
    1,     // one reader per pipe index
    WaitTransfer,
};

}  // namespace

const TransportEntry kStubTransport = {OpenStub, CloseStub};
