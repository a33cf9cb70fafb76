#include "stub_channel.h"

namespace {

HANDLE CreateUnnamedEvent(BOOL manualReset) {
    return CreateEventA(nullptr, manualReset, FALSE, nullptr);
}

constexpr char kSendFailed[] = "IoStub::SendCtrlPacket() WriteFile is fail.\n";
constexpr char kEventFailed[] = "IoStub::RecvCtrlPacket() CreateEvent is fail.\r\n";
constexpr char kReceiveFailed[] = "IoStub::RecvCtrlPacket() Recive is fail.\r\n";
constexpr char kReplyTimedOut[] = "RecvCtrlPacket() is timeout.\n";
constexpr char kReplyFailed[] = "RecvCtrlPacket() is fail.\n";

constexpr DWORD kWoken = WAIT_OBJECT_0 + 1;

// MoveBytes' account of a request that never waited.
constexpr DWORD kNoEvent = 0xFFFF0001;
constexpr DWORD kNotStarted = 0xFFFF0002;

// Milliseconds from now to a GetTickCount value; 0 once it has passed.
DWORD UntilTick(DWORD at) {
    const LONG left = static_cast<LONG>(at - GetTickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// How a request waits for its end: WAIT_OBJECT_0 once it has ended; any other
// answer has it cancelled.
using WaitPolicy = DWORD (*)(HANDLE event, StubWake* wake, DWORD limit);

// Waits for the reply's read. A wake ends the wait early, but a reply already
// on its way is still taken, within the grace and the time-out.
DWORD WaitForReply(HANDLE event, StubWake* wake, DWORD timeout) {
    const DWORD start = GetTickCount();
    const DWORD woken = WaitOrWake(event, wake, timeout);
    if (woken != kWoken) return woken;
    DWORD grace = kStubCancelGraceMs;
    if (timeout != INFINITE) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left = spent < timeout ? timeout - spent : 0;
        if (left < grace) grace = left;
    }
    return WaitForSingleObject(event, grace) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : kWoken;
}

// As MoveBytes; waited, if given: the wait's answer (WAIT_OBJECT_0 also for a
// request that ended at once), kNoEvent or kNotStarted.
bool Move(HANDLE handle, bool write, void* buffer, DWORD length, StubWake* wake, DWORD limit,
          DWORD* moved, WaitPolicy wait, DWORD* waited, HANDLE kept) {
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
        // This thread started it: CancelIo reaches it; CancelIoEx when that fails.
        if (*waited != WAIT_OBJECT_0 && !CancelIo(handle)) CancelIoEx(handle, &overlapped);
        done = GetOverlappedResult(handle, &overlapped, moved, TRUE);
    }
    if (kept == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(event);
        SetLastError(error);
    }
    return done != FALSE;
}

// With the control lock held: sleeps until done(), the wake or the limit;
// true when done() holds.
template <typename Done>
bool SleepOnControl(StubControl& control, StubWake* wake, DWORD limit, Done done) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (wake != nullptr && wake->cancel) return false;
        DWORD left = INFINITE;
        if (limit != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= limit) return false;
            left = limit - spent;
        }
        bool byDeadline = false;
        if (wake != nullptr && wake->hasDeadline) {
            const DWORD untilDeadline = UntilTick(wake->deadline);
            if (untilDeadline < left) {
                left = untilDeadline;
                byDeadline = true;
            }
        }
        if (!SleepConditionVariableSRW(&control.changed, &control.lock, left, 0) && byDeadline &&
            UntilTick(wake->deadline) == 0 && !done()) {
            InterlockedExchange(&wake->deadlineHit, 1);
            InterlockedExchange(&wake->cancel, 1);
            return false;
        }
    }
}

}  // namespace

HANDLE (*CreateStubEvent)(BOOL manualReset) = CreateUnnamedEvent;

void RaiseWake(StubWake& wake) {
    InterlockedExchange(&wake.cancel, 1);
    if (wake.event != nullptr) SetEvent(wake.event);
}

DWORD WaitOrWake(HANDLE event, StubWake* wake, DWORD limit) {
    if (wake == nullptr) return WaitForSingleObject(event, limit);
    if (wake->cancel) return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : kWoken;
    DWORD bound = limit;
    bool byDeadline = false;
    if (wake->hasDeadline) {
        const DWORD left = UntilTick(wake->deadline);
        if (left < bound) {
            bound = left;
            byDeadline = true;
        }
    }
    const HANDLE waits[2] = {event, wake->event};
    const DWORD waited =
        WaitForMultipleObjects(wake->event != nullptr ? 2 : 1, waits, FALSE, bound);
    if (waited == WAIT_TIMEOUT && byDeadline) {
        // A deadline that passes cancels, as a cancel would.
        InterlockedExchange(&wake->deadlineHit, 1);
        InterlockedExchange(&wake->cancel, 1);
        return kWoken;
    }
    return waited;
}

bool TakeControl(StubControl& control, StubOwner who, StubWake* wake, DWORD limit) {
    AcquireSRWLockExclusive(&control.lock);
    const bool writer = who == StubOwner::Writer;
    if (writer) ++control.writersWaiting;
    const bool taken = SleepOnControl(control, wake, limit, [&control, writer] {
        return control.owner == StubOwner::None && (writer || control.writersWaiting == 0);
    });
    if (writer) --control.writersWaiting;
    if (taken) control.owner = who;
    ReleaseSRWLockExclusive(&control.lock);
    // A reader that waits behind a write that gave up looks again.
    if (writer && !taken) WakeAllConditionVariable(&control.changed);
    return taken;
}

bool TryTakeControl(StubControl& control, StubOwner who) {
    AcquireSRWLockExclusive(&control.lock);
    const bool free = control.owner == StubOwner::None && control.writersWaiting == 0;
    if (free) control.owner = who;
    ReleaseSRWLockExclusive(&control.lock);
    return free;
}

void GiveControl(StubControl& control) {
    AcquireSRWLockExclusive(&control.lock);
    control.owner = StubOwner::None;
    ReleaseSRWLockExclusive(&control.lock);
    WakeAllConditionVariable(&control.changed);
}

void NudgeControl(StubControl& control) {
    AcquireSRWLockExclusive(&control.lock);
    ReleaseSRWLockExclusive(&control.lock);
    WakeAllConditionVariable(&control.changed);
}

uint8_t NextTag(StubControl& control) {
    if (!control.tagged) return 0;
    // Only the owner asks, so no two requests share a tag in flight.
    if (++control.lastTag == 0) control.lastTag = 1;
    return control.lastTag;
}

bool StartMove(HANDLE handle, bool write, void* buffer, DWORD length, OVERLAPPED* record) {
    const BOOL done = write ? WriteFile(handle, buffer, length, nullptr, record)
                            : ReadFile(handle, buffer, length, nullptr, record);
    return done || GetLastError() == ERROR_IO_PENDING;
}

bool FinishMove(HANDLE handle, OVERLAPPED* record, StubWake* wake, DWORD limit, DWORD* moved) {
    if (!HasOverlappedIoCompleted(record) && WaitOrWake(record->hEvent, wake, limit) != WAIT_OBJECT_0) {
        // The request may have come from another thread.
        CancelIoEx(handle, record);
    }
    return GetOverlappedResult(handle, record, moved, TRUE) != FALSE;
}

bool MoveBytes(HANDLE handle, bool write, void* buffer, DWORD length, StubWake* wake, DWORD limit,
               DWORD* moved, HANDLE kept) {
    return Move(handle, write, buffer, length, wake, limit, moved, WaitOrWake, nullptr, kept);
}

bool SendRequest(HANDLE pipe, uint8_t command, uint8_t argument, uint32_t count, uint8_t tag,
                 StubWake* wake, HANDLE event, DWORD limit) {
    uint8_t packet[kCtrlPacketBytes];
    BuildRequest(packet, command, argument, count);
    packet[kPacketTag] = tag;
    DWORD written = 0;
    if (MoveBytes(pipe, true, packet, kCtrlPacketBytes, wake, limit, &written, event) &&
        written == kCtrlPacketBytes) {
        return true;
    }
    OutputDebugStringA(kSendFailed);
    return false;
}

bool ReceiveReply(uint8_t* packet, HANDLE pipe, DWORD timeout, uint8_t tag, StubWake* wake,
                  HANDLE event, HANDLE dataPipe) {
    const DWORD start = GetTickCount();
    for (;;) {
        ZeroMemory(packet, kCtrlPacketBytes);
        DWORD got = 0;
        DWORD waited = 0;
        DWORD left = timeout;
        if (timeout != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            left = spent < timeout ? timeout - spent : 0;
        }
        const bool collected = Move(pipe, false, packet, kCtrlPacketBytes, wake, left, &got,
                                    WaitForReply, &waited, event);
        switch (waited) {
        case kNoEvent:
            OutputDebugStringA(kEventFailed);
            return false;
        case kNotStarted:
            break;
        case kWoken:
            // Cancelled by the exchange's owner: no failure to report.
            return false;
        case WAIT_TIMEOUT:
            OutputDebugStringA(kReplyTimedOut);
            break;
        case WAIT_OBJECT_0:
            // A shorter reply fails without a message; a late answer to an
            // abandoned exchange is dropped and the wait goes on.
            if (collected && got == kCtrlPacketBytes && !ReplyAnswers(packet, tag)) {
                DropReply(packet, dataPipe);
                continue;
            }
            if (collected) return got == kCtrlPacketBytes;
            OutputDebugStringA(kReplyFailed);
            break;
        default:
            OutputDebugStringA(kReplyFailed);
        }
        OutputDebugStringA(kReceiveFailed);
        return false;
    }
}

void DropReply(const uint8_t* reply, HANDLE dataPipe) {
    if (dataPipe == INVALID_HANDLE_VALUE || reply[kPacketCommand] != kStubReceive ||
        reply[kPacketTag] == 0 || !ReplyDataThere(reply)) {
        return;
    }
    uint8_t scrap[4096];
    DWORD left = ReplyCount(reply);
    while (left > 0) {
        DWORD moved = 0;
        const DWORD take = left < sizeof scrap ? left : static_cast<DWORD>(sizeof scrap);
        if (!MoveBytes(dataPipe, false, scrap, take, nullptr, kStubReplyMs, &moved) || moved == 0) {
            return;
        }
        left -= moved;
    }
}

void DropStrayReplies(HANDLE pipe, HANDLE dataPipe) {
    uint8_t scrap[8 * kCtrlPacketBytes];
    // Bounded: a stub that floods the pipe only delays its own answer.
    for (int round = 0; round < 64; ++round) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) return;
        DWORD moved = 0;
        const DWORD take = waiting < sizeof scrap ? waiting : static_cast<DWORD>(sizeof scrap);
        if (!MoveBytes(pipe, false, scrap, take, nullptr, kStubReplyMs, &moved) || moved == 0) return;
        // Whole replies, as a stub writes them, are looked at for their data.
        for (DWORD at = 0; at + kCtrlPacketBytes <= moved; at += kCtrlPacketBytes) {
            DropReply(scrap + at, dataPipe);
        }
    }
}

bool IoStub::SendCtrlPacket(HANDLE pipe, uint8_t command, uint8_t argument, uint32_t count) {
    // A write that nothing can wake waits no longer than a reply does: a stub
    // that stops reading its pipes must not hold the caller for ever.
    return SendRequest(pipe, command, argument, count, 0, nullptr, nullptr, kStubReplyMs);
}

bool IoStub::RecvCtrlPacket(uint8_t* packet, HANDLE pipe, DWORD timeout) {
    return ReceiveReply(packet, pipe, timeout, 0, nullptr, nullptr);
}
