// The stub device's packet moves: single requests on its overlapped pipes,
// carried out as if the pipes were synchronous, the control packets both
// ways, and the control pipe's owner (one exchange on it at a time).
#pragma once

#include <windows.h>

#include <cstdint>

#include "stub_packet.h"

// A reply to a hello, a goodbye or a write, and each of a write's two pipe
// writes, is waited for this long at most.
constexpr DWORD kStubReplyMs = 2000;
// A cancelled exchange still takes its reply if it comes this soon, so that
// the reply cannot be mistaken for the answer to the next request. A cancel
// wakes the reader out of every other wait at once, so a read has ended at
// most this long after its cancel: the blocking receives, which cancel at
// their time-out, return within it plus this grace.
constexpr DWORD kStubCancelGraceMs = 1000;

// Makes the unnamed events of the stub transport; tests make it fail.
extern HANDLE (*CreateStubEvent)(BOOL manualReset);

// What ends the waits of one party (a reader, or the writes) early: a cancel
// from any thread, or a deadline that passes. A cancel sets cancel and then
// the event; a deadline that passes sets both flags and leaves the event.
struct StubWake {
    HANDLE event = nullptr;  // manual-reset
    volatile LONG cancel = 0;
    bool hasDeadline = false;
    DWORD deadline = 0;  // a GetTickCount value
    volatile LONG deadlineHit = 0;
};

// Asks the wake's party to stop waiting.
void RaiseWake(StubWake& wake);
// Waits for event until it is set, the wake comes (WAIT_OBJECT_0 + 1) or limit
// ms pass (WAIT_TIMEOUT). A wake without an event or deadline is never woken.
DWORD WaitOrWake(HANDLE event, StubWake* wake, DWORD limit);

// Who holds the control pipe: every exchange (a request and its reply) runs
// with the pipe held, so that no reply reaches the wrong request. A write that
// waits is let in before the reader's next exchange.
enum class StubOwner : uint8_t { None, Reader, Writer };

struct StubControl {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Lock order: this lock is a leaf; nothing is called with it held but the
    // condition sleep.
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    StubOwner owner = StubOwner::None;
    unsigned writersWaiting = 0;
    // The stub copies a request's tag into its reply (it said so in its hello
    // reply): a reply whose tag is not the awaited one is a late answer to an
    // abandoned exchange and is dropped.
    bool tagged = false;
    uint8_t lastTag = 0;
    // The receive pipe, for the data of late answers.
    HANDLE dataPipe = INVALID_HANDLE_VALUE;
};

// Takes the control pipe for who within limit ms (INFINITE: no limit); false
// when the limit or the wake came first, with nothing taken.
bool TakeControl(StubControl& control, StubOwner who, StubWake* wake, DWORD limit);
// Takes it only if it is free now and no write waits for it.
bool TryTakeControl(StubControl& control, StubOwner who);
void GiveControl(StubControl& control);
// Wakes the sleepers on the control pipe, so that they look at their wakes.
void NudgeControl(StubControl& control);
// The tag of the next request, 1 to 255; 0 when the stub does not tag.
uint8_t NextTag(StubControl& control);

// Starts one request on an overlapped handle with record; true when it
// completed or runs on, false when it failed to start.
bool StartMove(HANDLE handle, bool write, void* buffer, DWORD length, OVERLAPPED* record);
// Waits for a request that StartMove started, on any thread; the wake or the
// limit cancels it. True when it succeeded.
bool FinishMove(HANDLE handle, OVERLAPPED* record, StubWake* wake, DWORD limit, DWORD* moved);
// One request carried out to its end; the wake or the limit cancels it. Uses
// the kept event when given, else one of its own. False when it failed or
// was cancelled.
bool MoveBytes(HANDLE handle, bool write, void* buffer, DWORD length, StubWake* wake, DWORD limit,
               DWORD* moved, HANDLE kept = nullptr);

// Writes a request packet, with tag at kPacketTag, within limit ms; as
// IoStub::SendCtrlPacket.
bool SendRequest(HANDLE pipe, uint8_t command, uint8_t argument, uint32_t count, uint8_t tag,
                 StubWake* wake, HANDLE event, DWORD limit);
// Reads replies until one whose tag is tag (or 0: the stub does not tag)
// arrives; as IoStub::RecvCtrlPacket. Replies with another tag are dropped
// (see DropReply).
bool ReceiveReply(uint8_t* packet, HANDLE pipe, DWORD timeout, uint8_t tag, StubWake* wake,
                  HANDLE event, HANDLE dataPipe = INVALID_HANDLE_VALUE);
// Drops a reply that no exchange waits for. A late answer "the data is
// there" that names its request (a stub that tags) put its count of bytes
// into dataPipe before it: they are read and dropped too, or the next read
// would take them for its own.
void DropReply(const uint8_t* reply, HANDLE dataPipe);
// Drops the replies already waiting in the pipe that no exchange waits for
// (a stub that answered one request twice, a reply after its exchange gave
// up): untagged, one would be taken as the answer to the next request.
void DropStrayReplies(HANDLE pipe, HANDLE dataPipe = INVALID_HANDLE_VALUE);

class IoStub {
public:
    // Writes the request (command, argument, count; every other byte zero) and
    // returns once it is written, within kStubReplyMs.
    static bool SendCtrlPacket(HANDLE pipe, uint8_t command, uint8_t argument, uint32_t count);
    // True when a whole reply arrived within timeout (INFINITE: no limit).
    static bool RecvCtrlPacket(uint8_t* packet, HANDLE pipe, DWORD timeout);
};
