// Transfers that do not block: Tandrelo_SubmitRecv/SubmitSend hand a request to
// its device's worker, which starts it, waits for it, ends it once
// (time-out, cancel, close) and runs its callback or keeps its outcome for
// Tandrelo_WaitTransfer.
//
// One worker per device that has submitted transfers, run on the process's
// thread pool: the submit that finds none in flight starts it, and it returns
// once the device has nothing in flight. The worker alone calls the transport for the device's submitted requests
// and alone removes them from its list; other threads only queue, mark a
// cancel, and wake it. Transports that wait themselves (Wait slot, the stub)
// get one request at a time, run by a second piece of pool work (the runner)
// through the blocking calls' steps, holding the side of its direction.
//
// Locks: g_lock (this room's, one SRWLOCK for the transfer table and every
// device's list) is never held across the application's callback, a wait on
// the system or a device-table call, nor across a transport slot except the
// stub's cancel in Tandrelo_CancelTransfer. A device's runLock (the stub
// request running now) comes after g_lock, never before, and nothing takes
// g_lock while holding it.
#pragma once

#include "api/transfer.h"

// The close's hook (open_close.h): asks the device's submitted transfers to
// end and wakes their worker; from the device's own worker (a callback closing
// its device) it also cancels what runs and waits for it to end. True in that
// case: the close must not wait for the calls to leave.
bool CloseSubmittedTransfers(IoDevice* device);
