// Blocking transfers: one overlapped request per transfer, in a record of the
// device with an event of its own, waited for with the caller's time-out, then
// collected, or cancelled and let finish. A request that its cancel does not
// end stays in its record (abandoned) until the device's close has ended it.
#pragma once

#include "api/device_call.h"
#include "api/outcome.h"
#include "device/device_table.h"
#include "tandrelo.h"

constexpr char kSendStepName[] = "Tandrelo_SendData";

// Creates the unnamed auto-reset event of a device's request record. A
// variable so that tests can make creation fail.
extern HANDLE (*CreateTransferEvent)();

// Pipe indexes are the low 8 bits of the caller's value; 0 and 1 exist.
inline bool IsPipeIndex(uint32_t pipe) { return static_cast<uint8_t>(pipe) < 2; }

// One request on one pipe of an open device, in one of the device's records
// (whose state says where the request is).
struct Transfer {
    IoDevice* device = nullptr;
    RequestRecord* record = nullptr;
    Direction direction = Direction::Read;
    uint8_t pipe = 0;
    // Its cancel did not end it (the call fails; the device is broken).
    bool gaveUp = false;

    RequestState state() const { return static_cast<RequestState>(record->state); }
    void SetState(RequestState s) { InterlockedExchange(&record->state, static_cast<LONG>(s)); }
    bool Running() const { return state() == RequestState::Running; }
    DWORD count() const { return record->count; }
};

// Readies the device's record (0 or 1 of the reads, or its write) for a
// request, making its event on first use; false, with the OS error, when it
// cannot be made.
bool OpenTransfer(Transfer& t, IoDevice* device, int slot, Direction direction, uint8_t pipe);
// Gives the record back to the device; the request must have ended (or been
// abandoned).
void CloseTransfer(Transfer& t);

// Hands the request to the transport: 0 when it completed at once,
// ERROR_IO_PENDING when it runs on, otherwise the error (it did not start).
// A request that starts while the device is being closed is cancelled at
// once.
DWORD StartTransfer(Transfer& t, void* buffer, DWORD length);
// Waits for a started request up to timeout, then collects it. A signal that
// comes before the request has ended (the collect finds it incomplete) sends
// it back to its wait for what is left of the time-out. On time-out it is
// cancelled and let finish (TimedOut, or LateDone when it moved data all the
// same); the OS error is then what letting it finish left, and *waitError
// what it was after the wait. A failed collect leaves its error as the
// last-error value (Failed), and a request still running then is for the
// caller to cancel. So does a failed wait. A request that its cancel does not
// end is Abandoned, with the cancel's error.
Outcome AwaitTransfer(Transfer& t, DWORD timeout, DWORD* waitError = nullptr);
// Asks the transport to end this request; 0, or the cancel's error.
DWORD CancelTransfer(Transfer& t);
// Returns once a cancelled request has ended; its result is not used. One that
// does not end soon after its cancel is given up: the device's handles are
// closed under it when no other call is inside the device, and otherwise (or
// when not even that ends it) it stays abandoned in its record until the
// device's close.
void LetFinish(Transfer& t);

// The check at the top of every transfer call: BadHandle for no device (a
// handle that is not an open device); BadParameter when valid() says the
// arguments are not (a missing buffer, an empty length, a pipe index beyond
// the two: the caller's mistake, refused before it could mark the device
// broken); NoDevice once the device is broken.
template <typename Arguments>
StatusCode CheckRequest(IoDevice* device, Direction direction, Arguments valid) {
    if (device == nullptr) return BadHandle;
    if (!valid()) return StatusOf(device, direction, Outcome::BadArguments, 0);
    if (device->Broken) return StatusOf(device, direction, Outcome::Broken, 0);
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
// Ok when it moved its data (*lateDone then says whether that was during its
// cancel); Timeout, also as the device's last status; IoError with the
// failure recorded.
StatusCode FinishRequest(Transfer& t, DWORD timeout, bool* lateDone = nullptr,
                         DWORD* waitError = nullptr);

// False when the system would refuse to write the whole range (ERROR_NOACCESS):
// not committed, or not writable.
bool WritableBuffer(void* buffer, DWORD length);

// The steps of the send and receive calls, for a device a DeviceCall entered
// (null: BadHandle). The send step writes its own line.
StatusCode SendStep(DeviceCall& call, const void* data, DWORD* length, DWORD timeout);
StatusCode RecvStep(DeviceCall& call, uint32_t pipe, void* buffer, DWORD* length, DWORD timeout);
