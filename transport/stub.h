// The stub device: a simulator program serving three named pipes. One pipe
// carries 32-byte control packets both ways, one data to the stub, one data
// from it. Writes are carried out at once; each overlapped read runs on a
// thread of the system's thread pool.
#pragma once

#include <windows.h>

#include <cstdint>

#include "stub_packet.h"

struct IoDevice;

// The fixed waits of the transport.
//
// A reply to a hello, a goodbye or a write, and each of a write's two pipe
// writes, is waited for this long at most.
constexpr DWORD kStubReplyMs = 2000;
// CancelRead gives up on a reader that has not ended after this long.
constexpr DWORD kStubCancelMs = 3000;
// A cancelled exchange still takes its reply if it comes this soon, so that
// the reply cannot be mistaken for the answer to the next request. A cancel
// wakes the reader out of every other wait at once, so a read has ended at
// most this long after its cancel: the blocking receives, which cancel at
// their time-out, return within it plus this grace.
constexpr DWORD kStubCancelGraceMs = 1000;

// How long a read waits for the stub's first reply (60000 ms); tests shorten it.
extern DWORD g_stubFirstReplyMs;
// The pause that ends every close (500 ms); the soak shortens it to run
// thousands of cycles.
extern DWORD g_stubClosePauseMs;
// Makes the unnamed events of the stub transport; tests make it fail.
extern HANDLE (*CreateStubEvent)(BOOL manualReset);

// A host that the pipe names can carry: 1 to 228 characters and no path
// separator, so that it names a machine and nothing else.
bool IsUsableStubHost(const char* host);

class IoStub {
public:
    // Writes the request (command, argument, count; every other byte zero) and
    // returns once it is written. wake, when given, ends the wait early;
    // without one the write waits no longer than kStubReplyMs.
    // event, when given, is the step event of a reader slot and is used in
    // place of one made for the call.
    static bool SendCtrlPacket(HANDLE pipe, uint8_t command, uint8_t argument, uint32_t count,
                               HANDLE wake = nullptr, HANDLE event = nullptr);
    // True when a whole reply arrived within timeout (INFINITE: no limit).
    // When wake is set meanwhile, the reply is still taken if it comes within
    // kStubCancelGraceMs; otherwise the read is cancelled and false returned.
    static bool RecvCtrlPacket(uint8_t* packet, HANDLE pipe, DWORD timeout,
                               HANDLE wake = nullptr, HANDLE event = nullptr);
};

// The reads under way, one per pipe index, for the whole process. A read with
// an event to signal runs on a thread of the system's thread pool: making a
// thread of its own for every read cost more than the whole exchange with the
// stub. The transfer calls' reads have none and run on the caller's thread,
// inside its wait: handing them over to the pool and back cost a sixth of the
// exchange. A slot's events are kept from read to read: under Wine every event
// made, reset or set is a server round trip.
struct ReaderSlot {
    HANDLE step;    // manual-reset; the reader's pipe steps, each re-armed by its own start
    HANDLE wake;    // manual-reset; set by a cancel to end the reader's waits
    bool wakeSet;   // a cancel set wake since it was last reset
    DWORD threadId;  // the thread running the read, 0 when none
    HANDLE controlPipe;
    HANDLE receivePipe;
    // The read's first request, sent by the thread that started the read.
    uint8_t request[kCtrlPacketBytes];
    OVERLAPPED requestRecord;
    bool requestStarted;
    void* buffer;
    DWORD wanted;
    DWORD received;
    OVERLAPPED* overlapped;
    volatile LONG cancel;
    DWORD error;  // 0, or ERROR_BAD_COMMAND when an exchange failed
    volatile LONG finished;  // the result is in place; the read's last signal follows
    // Under lock: released is set once the reader has given its last signal
    // and touches the slot no more; ended is woken then. Neither costs a
    // server request.
    SRWLOCK lock;
    CONDITION_VARIABLE ended;
    bool released;
    unsigned news, newsSeen;  // "ready" answers given, and seen by WaitTransfer
    bool busy;    // a read was started and its end has not been seen yet
    // A read started without an event waits, parked, for the thread that
    // waits for it or looks at it, and runs on that thread or on the pool.
    bool parked;
    PTP_TIMER deadline;          // cancels a parked read when its wait runs out
    volatile bool deadlineHit;
};

extern ReaderSlot g_readerSlots[2];

// Hands the pipe index's read to the thread pool. False with ERROR_BUSY while
// the slot's last read still runs (that read is left alone), and with
// ERROR_INVALID_FUNCTION when the read could not be started.
bool StartReader(uint8_t pipe, IoDevice* device, void* buffer, DWORD length,
                 OVERLAPPED* overlapped);
// True once the slot's reader has ended (at once when there is none); false
// when limit ms pass first, and always for a limit of 0. INFINITE waits
// without limit.
bool WaitReaderEnd(DWORD limit, uint8_t pipe);
