// The stub device's reads: a reader per pipe index of a device, which asks the
// stub for data over the control pipe (one exchange at a time, with the pipe
// held), until the stub says that the data is there, and then reads it from
// the receive pipe.
//
// A read with an event to signal runs on a thread of the system's thread
// pool: making a thread of its own for every read cost more than the whole
// exchange with the stub. The transfer calls' reads have none and run on the
// caller's thread, inside its wait: handing them over to the pool and back
// cost a sixth of the exchange. A reader's events are kept from read to read:
// under Wine every event made, reset or set is a server round trip.
#pragma once

#include <windows.h>

#include <cstdint>

#include "stub_channel.h"

// CancelRead gives up on a reader that has not ended after this long.
constexpr DWORD kStubCancelMs = 3000;
// How long a read waits for the stub's first reply (60000 ms); tests shorten it.
extern DWORD g_stubFirstReplyMs;

struct StubReader {
    HANDLE step = nullptr;  // manual-reset; the reader's pipe steps, each re-armed by its own start
    StubWake wake;          // a cancel, and the deadline of a read run inside a wait
    DWORD threadId = 0;     // the thread running the read, 0 when none
    StubControl* control = nullptr;
    HANDLE receivePipe = INVALID_HANDLE_VALUE;
    // The read's first request, sent by the thread that started the read when
    // the control pipe was free then (the stub answers it while the pool hands
    // the read to one of its threads).
    enum class First : uint8_t { NotSent, Sent, Failed } first = First::NotSent;
    uint8_t request[kCtrlPacketBytes] = {};
    uint8_t requestTag = 0;
    OVERLAPPED requestRecord = {};
    void* buffer = nullptr;
    DWORD wanted = 0;
    DWORD received = 0;
    OVERLAPPED* overlapped = nullptr;
    DWORD error = 0;  // 0, or ERROR_BAD_COMMAND when an exchange failed
    volatile LONG finished = 0;  // the result is in place; the read's last signal follows
    // Under lock: released is set once the reader has given its last signal
    // and touches the reader no more; ended is woken then and at every news.
    // busy: a read was started and its end has not been seen yet. parked: a
    // read started without an event waits for a thread that waits for it or
    // looks at it, and runs on that thread or on the pool; the thread that
    // clears it runs the read. Lock order: a leaf, as the control pipe's.
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE ended = CONDITION_VARIABLE_INIT;
    bool released = true;
    unsigned news = 0, newsSeen = 0;  // "ready" answers given, and seen by WaitTransfer
    bool busy = false;
    bool parked = false;
};

// Starts the reader's read. False with ERROR_BUSY while its last read still
// runs (that read is left alone), and with ERROR_INVALID_FUNCTION when the
// read could not be started. Never blocks.
bool StartReader(StubReader& reader, StubControl& control, HANDLE receivePipe, void* buffer,
                 DWORD length, OVERLAPPED* overlapped);
// True once the reader's read has ended (at once when there is none); false
// when limit ms pass first, and always for a limit of 0. INFINITE waits
// without limit. A parked read is run here (INFINITE, or cancelled) or handed
// to the pool.
bool WaitReaderEnd(StubReader& reader, DWORD limit);
// True once no read runs. A read that has delivered its result is only
// finishing, and is waited for; one still running is left alone (a parked
// one goes on on the pool).
bool ReadOver(StubReader& reader);
// Waits up to limit ms for the read to end or to have news (a "ready"
// answer); a parked read runs here, and is cancelled when the limit runs out
// (WAIT_TIMEOUT then comes once it has ended). WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WaitReaderNews(StubReader& reader, DWORD limit);
// A parked read that holds the control pipe would keep it until a thread
// looks at it: it goes on on the pool.
void LetParkedReadRun(StubReader& reader);
// Asks the read to end, from any thread, and waits up to kStubCancelMs for
// its end; false when it has not ended by then.
bool EndReader(StubReader& reader);
// Gives back the reader's events once no read runs; false (and nothing given
// back) while one does.
bool ReleaseReader(StubReader& reader);
