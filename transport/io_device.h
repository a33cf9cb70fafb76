// The open-device record and the operations its transport fills in.
#pragma once

#include <windows.h>

#include <cstdint>

#include "tandrelo.h"
#include "transport/device_path.h"

struct IoDevice;

// What a transport does for an open device, as a table of operations and the
// capabilities the calls above plan by. Every slot takes the device first,
// returns a Windows boolean and, on failure, leaves its reason in the calling
// thread's last-error value. Callers guarantee at most one read-side blocking
// request (receive, dual or chunked receive) and at most one write-side one
// (send) per device at a time; the two may run at once on two threads. The
// pass-through calls and the control transfer keep their own rules. A close
// may run on a third thread: it cancels what runs (the cancel slots, from its
// own thread), waits for the calls to leave, and only then calls the
// transport's close.
//
// Only the low 8 bits of a pipe index reach a slot; 0 and 1 select a channel.
// Any other index must fail without reading outside the four channel fields.
//
// How long a slot may block is given per transport: the kernel file and WinUSB
// transports hand requests to the system and return at once (a collect with
// wait blocks until the request ends); the stub's waits are in stub.h.
struct TransportOps {
    // Starts a read of up to length bytes into buffer. With an OVERLAPPED
    // record: true when it completed at once, false with ERROR_IO_PENDING when
    // it runs on (the record's event is signalled when it ends and the caller
    // must then collect it with GetReadResult, or cancel it and collect it with
    // wait set, before giving up the record, its event or the buffer); any other
    // failure means the read did not start. Never blocks: the stub's read runs
    // on a pool thread, or, with a record without an event, in Wait below (or
    // on the pool once collected without a wait).
    BOOL (*Read)(IoDevice* device, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
                 OVERLAPPED* overlapped);
    // Starts a write; the same overlapped rule as Read. The stub's write is
    // carried out before it returns: it may block up to 2 s for the control
    // pipe (held by a read's exchange; then ERROR_BUSY, nothing sent), as long
    // for the data to go and as long again for the announcement (kStubReplyMs
    // each). With a record, the control pipe stays held until GetWriteResult
    // collects the acknowledgement.
    BOOL (*Write)(IoDevice* device, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
                  OVERLAPPED* overlapped);
    // Collects a read. Without wait it fails with ERROR_IO_INCOMPLETE while the
    // read runs; with wait it returns once the read has ended (also a cancelled
    // one, then usually with ERROR_OPERATION_ABORTED). The stub looks at the
    // pipe's one reader, not at the record.
    BOOL (*GetReadResult)(IoDevice* device, uint8_t pipe, OVERLAPPED* overlapped,
                          DWORD* transferred, BOOL wait);
    // Collects a write; as GetReadResult. The stub's ignores the wait flag: it
    // waits for the stub's acknowledgement, up to 2 s (kStubReplyMs).
    BOOL (*GetWriteResult)(IoDevice* device, uint8_t pipe, OVERLAPPED* overlapped,
                           DWORD* transferred, BOOL wait);
    // Asks the read whose record is request to end, from any thread; null
    // means every read under way on the pipe. The caller still collects it.
    // The kernel file transport cancels by record (CancelIoEx); its null ends
    // every request on the channel, also a write where one handle serves both
    // directions. WinUSB's ends every transfer on the pipe and does not wait.
    // The stub ignores request (one reader per pipe), also honours a cancel
    // from another thread while one is inside its Wait, Read or Write on the
    // device, and makes that wait return within its cancel wait; it waits for
    // its reader to end, up to 3 s (kStubCancelMs), and fails with
    // ERROR_TIMEOUT after that.
    BOOL (*CancelRead)(IoDevice* device, uint8_t pipe, OVERLAPPED* request);
    // Asks the write whose record is request (null: every write on the pipe)
    // to end; the same reach as CancelRead. The stub's wakes a write of
    // another thread out of its waits and does not wait for it (Write returns
    // within kStubCancelGraceMs).
    BOOL (*CancelWrite)(IoDevice* device, uint8_t pipe, OVERLAPPED* request);
    // A USB control transfer with the 8-byte setup packet at setup; the same
    // overlapped rule as Read. Optional: transports without it keep the
    // always-failing default, which leaves the last-error value untouched.
    BOOL (*ControlTransfer)(IoDevice* device, const void* setup, void* buffer, DWORD length,
                            DWORD* transferred, OVERLAPPED* overlapped);

    // The capabilities: what the calls above the transport plan by, so that
    // none of them asks which transport it drives.
    //
    // A Read without an OVERLAPPED record is safe: it has ended when it
    // returns. Where it is not (a file handle opened for overlapped I/O, which
    // the system would read with nothing to wait on), such a read must never
    // reach the transport.
    bool readWithoutRecord;
    // Read may signal the record's event before the read has ended (at every
    // "ready" answer of the stub): a signal then only says "look again", and a
    // collect without wait may still find the read running.
    bool signalsEarly;
    // How many reads may be in flight on one pipe at once (the stub: one).
    uint8_t readsPerPipe;
    // Optional: waits up to limit ms (INFINITE: no limit) for the transfer on
    // the pipe to end, or to have news before its end where signalsEarly says
    // so; WAIT_OBJECT_0, or WAIT_TIMEOUT. Leaves the last-error value alone.
    // The transfer calls then wait here, and give the transport records
    // without an event. The stub runs such a read inside this wait, on the
    // calling thread, and cancels it when the limit runs out (WAIT_TIMEOUT
    // then comes once it has ended, within the cancel's grace).
    DWORD (*Wait)(IoDevice* device, uint8_t pipe, bool read, DWORD limit);
};

// The always-failing operations of a new record: they return 0 at once and
// touch nothing, not even the last-error value.
extern const TransportOps kFailingOps;

struct StubState;

// Where a blocking request lives: in the device, not on a caller's stack, so
// that a request its cancel did not end can never complete into a dead frame.
// Freed with the device, and only once the request has ended.
enum class RequestState : LONG {
    Idle,       // nothing under way; the record may be reused
    Running,    // handed to the transport and not yet seen to end
    Ended,      // ended and collected
    Abandoned,  // its cancel did not end it: it may still complete, until the
                // device's close has ended it
};

struct RequestRecord {
    OVERLAPPED overlapped;
    DWORD count;  // the transport's bytes-transferred output
    // Made on first use and kept until the record goes: under Wine every event
    // made and closed costs two server round trips per transfer.
    HANDLE event;
    volatile LONG state;  // RequestState
};

// Fields 1 to 6 use INVALID_HANDLE_VALUE for none; WinUSB keeps endpoint
// addresses in the low byte of its channels.
struct IoDevice {
    HANDLE mainHandle;
    HANDLE winusbInterface;
    HANDLE writeChannel[2];
    HANDLE readChannel[2];
    DeviceType type;
    char path[kDevicePathChars];
    // Written by whichever call fails last (under gate, device_table.h).
    StatusCode LastStatus;
    DWORD LastOsError;
    volatile DWORD Broken;
    HANDLE pathMutex;   // null for none
    HANDLE typeMutex;   // null for none
    TransportOps ops;
    // A transport close failed after releasing what it could; the fields say
    // none for what is gone, and the next close runs the transport close again.
    bool closePending;
    // The transport's open succeeded and its close has not.
    bool transportOpen;
    // The requests of the blocking calls: two reads (the dual and chunked
    // receives keep two in flight) and one write.
    RequestRecord reads[2];
    RequestRecord write;
    // The stub transport's state of this device; null for other transports.
    // Owned and freed by the stub's close.
    StubState* stub;

    // The handle value handed out for this record, and what the table keeps
    // under its locks (device_table.h).
    TandreloDevice handle;
    SRWLOCK gate;
    CONDITION_VARIABLE gateChanged;
    LONG calls;           // calls inside the device
    LONG waiters;         // threads asleep on gateChanged
    bool open;            // handed out and not yet being closed
    bool freeOnLeave;     // closed from inside a call: the last call out frees it
    DWORD heldBy[2];      // the thread holding the read (0) and write (1) side
    DWORD callbackThread; // the thread inside the progress callback, 0 for none
};

// The channel a pipe index selects; none for an index other than 0 or 1.
inline HANDLE ChannelFor(HANDLE const (&channels)[2], uint8_t pipe) {
    return pipe < 2 ? channels[pipe] : INVALID_HANDLE_VALUE;
}

// Sets the six handle fields to none; releases nothing.
inline void SetHandlesNone(IoDevice* device) {
    device->mainHandle = INVALID_HANDLE_VALUE;
    device->winusbInterface = INVALID_HANDLE_VALUE;
    device->writeChannel[0] = device->writeChannel[1] = INVALID_HANDLE_VALUE;
    device->readChannel[0] = device->readChannel[1] = INVALID_HANDLE_VALUE;
}
