// Blocking transfers: one overlapped request per transfer, with an event of its
// own, waited for with the caller's time-out, then collected, or cancelled and
// let finish. No request outlives the call that started it.
#pragma once

#include "device/device_table.h"
#include "tandrelo.h"

constexpr char kSendStepName[] = "Tandrelo_SendData";

// Creates the unnamed auto-reset event of a device's transfer slot. A
// variable so that tests can make creation fail.
extern HANDLE (*CreateTransferEvent)();

enum class Direction { Read, Write };

// Pipe indexes are the low 8 bits of the caller's value; 0 and 1 exist.
inline bool IsPipeIndex(uint32_t pipe) { return static_cast<uint8_t>(pipe) < 2; }

// What a request has been through, one bit each.
enum RequestFlag : uint8_t {
    // Went to the transport and has not ended.
    kRequestRunning = 1 << 0,
    // A wait took the request's one signal: the event is clear again.
    kRequestSignalTaken = 1 << 1,
    // Started and its outcome not yet taken (a chunk in flight).
    kRequestUncollected = 1 << 2,
    // A cancel of its pipe came after it started.
    kRequestCancelled = 1 << 3,
    // Completed, with data, while it was being cancelled after its time-out.
    kRequestLateDone = 1 << 4,
    // Did not end after its cancel: the device's channels were closed under it.
    kRequestAbandoned = 1 << 5,
};

// One request on one pipe of an open device.
struct Transfer {
    IoDevice* device = nullptr;
    int slot = 0;  // which of the device's transfer events it uses
    Direction direction = Direction::Read;
    uint8_t pipe = 0;
    DWORD* count = nullptr;  // the transport's bytes-transferred output
    OVERLAPPED overlapped = {};
    // The device's event of the slot; in the record unless the transport
    // waits for its transfers itself.
    HANDLE event = nullptr;
    uint8_t flags = 0;  // RequestFlag bits
    // The thread's OS error as the wait left it, when the time-out ran out.
    DWORD waitError = 0;
    // The error of the last cancel, 0 when it succeeded.
    DWORD cancelError = 0;

    bool Has(RequestFlag flag) const { return (flags & flag) != 0; }
    void Set(RequestFlag flag, bool on) {
        flags = static_cast<uint8_t>(on ? flags | flag : flags & ~flag);
    }
};

// LateDone: the wait ran out, but the request completed, with data, while it
// was being cancelled. What it moved is real and is kept; the cancel may have
// ended other requests on the pipe.
enum class Outcome { Done, LateDone, TimedOut, Failed };

// Readies the device's event of the slot (0 or 1) for a request, making it on
// first use; false, with the OS error, when it cannot be made.
bool OpenTransfer(Transfer& t, IoDevice* device, int slot, Direction direction, uint8_t pipe,
                  DWORD* count);
// Gives the event back to the device; the request must have ended.
void CloseTransfer(Transfer& t);

// Hands the request to the transport: 0 when it completed at once,
// ERROR_IO_PENDING when it runs on, otherwise the error (it did not start).
DWORD StartTransfer(Transfer& t, void* buffer, DWORD length);
// Waits for a started request up to timeout, then collects it. A signal that
// comes before the request has ended (the collect finds it incomplete) sends
// it back to its wait for what is left of the time-out. On time-out it is
// cancelled and let finish (Outcome::TimedOut, or LateDone when it moved data
// all the same); the OS error is then what letting it finish left, and
// waitError what it was after the wait. A failed collect leaves its error as
// the last-error value (Outcome::Failed), and a request still running then is
// for the caller to cancel. So does a failed wait. A request that its cancel
// does not end makes the time-out a failure too, with the cancel's error.
Outcome AwaitTransfer(Transfer& t, DWORD timeout);
// Asks the transport to end the requests on the transfer's pipe.
void CancelTransfer(Transfer& t);
// Returns once a cancelled request has ended; its result is not used. One that
// does not end soon after its cancel is ended by closing the device's
// channels (the device is then broken).
void LetFinish(Transfer& t);

// The check at the top of every transfer call. BadHandle for a handle that
// is not an open device; BadParameter when valid() says the arguments are not
// (a missing buffer, an empty length, a pipe index beyond the two: the
// caller's mistake, refused before it could mark the device broken); NoDevice
// once the device is broken. Both are also the device's last status.
template <typename Arguments>
StatusCode CheckRequest(const void* handle, Arguments valid) {
    if (!FindDevice(handle)) return BadHandle;
    IoDevice* device = static_cast<IoDevice*>(const_cast<void*>(handle));
    if (!valid()) return device->LastStatus = BadParameter;
    if (device->Broken) return device->LastStatus = NoDevice;
    return Ok;
}

inline bool IsBuffer(const void* buffer, const DWORD* length) {
    return buffer != nullptr && length != nullptr && *length != 0;
}

// The start step: hands the request to the transport. Ok when it completed at
// once or runs on (the device's OS error then reads ERROR_IO_PENDING and the
// thread's is cleared for the wait); otherwise the failure is recorded and
// IoError returned.
StatusCode BeginRequest(Transfer& t, void* buffer, DWORD length);
// The finish step: waits for a started request up to timeout and collects it.
// Ok when it moved its data (kRequestLateDone when that was during its
// cancel); Timeout, also as the device's last status; IoError with the
// failure recorded.
StatusCode FinishRequest(Transfer& t, DWORD timeout);
// Both steps, waiting only for a request that did not complete at once.
StatusCode RunRequest(Transfer& t, void* buffer, DWORD length, DWORD timeout);

// False when the system would refuse to write the whole range (ERROR_NOACCESS):
// not committed, or not writable.
bool WritableBuffer(void* buffer, DWORD length);
// A receive into such a buffer fails as the system's read would, before
// anything is written: IoError, ERROR_NOACCESS, the device broken.
StatusCode RefuseBuffer(IoDevice* device, DWORD* length);

// Records a failed request on its device: IoError as the last status, the OS
// error, and lets the request finish if it may still be running. No error of a
// write is taken lightly: the write's pipe is cancelled and the device not used
// again. A read does the same unless it was aborted.
void RecordFailure(Transfer& t, DWORD error);

StatusCode SendStep(IoDevice* device, const void* data, DWORD* length, DWORD timeout);
StatusCode RecvStep(IoDevice* device, uint32_t pipe, void* buffer, DWORD* length, DWORD timeout);
