// How a transfer call's step ended, and the one place that turns that into
// the call's status and what the device records of it.
#pragma once

#include <windows.h>

#include "tandrelo.h"

struct IoDevice;

enum class Direction { Read, Write };

// How a call's step ended; StatusOf maps it to the call's status.
enum class Outcome {
    Done,        // moved its data
    LateDone,    // the wait ran out, but the request completed, with data,
                 // while it was being cancelled: what it moved is real and is
                 // kept; the cancel may have ended other requests on the pipe
    TimedOut,    // cancelled at its time-out and ended with nothing moved
    Failed,      // a start, a wait or a collect failed
    Abandoned,   // its cancel did not end it: it may still complete
    BadArguments,
    Unwritable,  // the receive buffer cannot be written
    Broken,      // the device failed before
    NoEvent,     // the record's event could not be made
};

// The one place that turns an outcome and an OS error into the call's status,
// and records a failure on the device: its last status, its OS error, and
// whether it is broken. No error of a write is taken lightly: the device is
// not used again after one. A read's failure breaks it too unless the read
// was aborted. A time-out, bad arguments and a missing event break nothing.
StatusCode StatusOf(IoDevice* device, Direction direction, Outcome outcome, DWORD error);
