// The trace hooks of the blocking transfers, one line each where a request
// starts and ends (trace/trace.h says what is written). Templates over the
// request record, so that transfer.h need not be included here.
#pragma once

#include <windows.h>

#include "trace/trace.h"

// The request goes to the transport.
template <typename Request>
void TraceSubmit(const Request& t, const void* buffer, DWORD length) {
    trace::Submit(t.device, &t.record->overlapped, t.pipe, t.direction == decltype(t.direction)::Read, buffer,
                  length);
}

// After the start: a request that does not run on has ended (error 0: done).
template <typename Request>
void TraceStarted(const Request& t, DWORD error) {
    if (error != ERROR_IO_PENDING) {
        trace::Complete(&t.record->overlapped, trace::EndOf(error), error == 0 ? t.count() : 0, error);
    }
}

// After the wait of a request that ran on; waitError: the OS error the wait
// left at its time-out.
template <typename Request, typename Result>
void TraceFinished(const Request& t, Result outcome, DWORD waitError) {
    if (!trace::Tracing()) return;
    if (outcome == Result::Done || outcome == Result::LateDone) {
        trace::Complete(&t.record->overlapped, trace::End::Ok, t.count(), 0);
    } else if (outcome == Result::TimedOut) {
        trace::Complete(&t.record->overlapped, trace::End::TimedOut, 0, waitError);
    } else {
        const DWORD error = GetLastError();
        trace::Complete(&t.record->overlapped, trace::EndOf(error), 0, error);
    }
}

// A request that the call cancelled and let end without collecting it.
template <typename Request>
void TraceLetFinished(const Request& t) {
    trace::Complete(&t.record->overlapped, trace::End::Cancelled, 0, ERROR_OPERATION_ABORTED);
}

// The pass-through calls, by the caller's record (or, without one, the buffer).
inline const void* TraceKey(const OVERLAPPED* overlapped, const void* buffer) {
    return overlapped != nullptr ? static_cast<const void*>(overlapped) : buffer;
}

// After a pass-through start or a collect: what ended, if it did.
inline void TracePassResult(const void* key, BOOL result, const uint32_t* transferred) {
    if (!trace::Tracing()) return;
    if (result) {
        trace::Complete(key, trace::End::Ok, transferred != nullptr ? *transferred : 0, 0);
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_IO_INCOMPLETE) {
        trace::Complete(key, trace::EndOf(error), 0, error);
    }
}
