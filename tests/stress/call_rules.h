// What each call the stress makes may end with, and the log lines it writes,
// from the header's documented statuses. Free of windows.h.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tandrelo.h"

namespace stress {

enum class Kind {
    Open,
    OpenSingle,
    Close,
    CloseOther,  // a device another thread may be using
    Send,
    Recv,
    RecvPipe,
    RecvDammy,
    RecvEx,
    RecvExCloseInProgress,  // the progress callback closes the device
    RecvDual,
    PassThrough,  // a read started, cancelled and collected
    Stale,        // any call with a handle that was closed
    Invalid,      // any call with a value that never was a handle
    LastError,
    kCount
};

const char* KindName(Kind kind);

// Under contention a call may also find its device closed by another thread
// (BadHandle), broken by a failure another call met (NoDevice), or end with
// the failure of the request a close ended (IoError); a same-direction call
// that waits for another may run out of time (Timeout). The stub's one
// control pipe may refuse a transfer at once while a pass-through read holds
// it (DeviceBusy). Keeping today's
// rules, a thread's own device never gives BadHandle, and IoError only where
// the header says a transport refuses the call (the stub's dual receive).
inline bool StatusAllowed(Kind kind, StatusCode status, bool contended, bool stubDevice) {
    auto in = [status](std::initializer_list<StatusCode> set) {
        for (StatusCode s : set) {
            if (s == status) return true;
        }
        return false;
    };
    switch (kind) {
    case Kind::Open:
        return in({Ok, NoDevice, NoMemory});
    case Kind::OpenSingle:
        return in({Ok, NoDevice, NoMemory, DeviceBusy});
    case Kind::Close:
        return contended ? in({Ok, BadHandle}) : status == Ok;
    case Kind::CloseOther:
        return in({Ok, BadHandle});
    case Kind::Send:
    case Kind::Recv:
    case Kind::RecvPipe:
    case Kind::RecvDammy:
    case Kind::RecvEx:
        if (contended) return in({Ok, Timeout, BadHandle, NoDevice, IoError}) || (stubDevice && status == DeviceBusy);
        return in({Ok, Timeout, NoDevice});
    case Kind::RecvDual:
        if (contended) return in({Ok, Timeout, BadHandle, NoDevice, IoError}) || (stubDevice && status == DeviceBusy);
        return in({Ok, Timeout, NoDevice}) || (stubDevice && status == IoError);
    case Kind::RecvExCloseInProgress:
        // The close from the callback ends the receive with BadHandle.
        return status == BadHandle;
    case Kind::Stale:
    case Kind::Invalid:
        return status == BadHandle;
    case Kind::LastError:
        return in({Ok, IoError, NoDevice, BadHandle, BadParameter, NoMemory, NoEvent, DeviceBusy, Timeout});
    case Kind::PassThrough:
    case Kind::kCount:
        break;
    }
    return false;
}

// The failure lines a status call writes: none for Ok, NoDevice and
// DeviceBusy, none for a polling receive's Timeout, two for a failed send
// (its step and the call each write one), else one.
inline int LinesOf(Kind kind, StatusCode status) {
    if (status == Ok || status == NoDevice || status == DeviceBusy) return 0;
    if (kind == Kind::RecvDammy && status == Timeout) return 0;
    if (kind == Kind::Send) return 2;
    return 1;
}

}  // namespace stress
