// One overlapped request as the transfer calls make them: an OVERLAPPED
// record with an event of its own and the count its collect gives back.
#pragma once

#include <windows.h>

namespace testkit {

struct OverlappedRecord {
    // An auto-reset event unless the test waits on it more than once.
    explicit OverlappedRecord(bool manualReset = false) {
        overlapped.hEvent = CreateEventA(nullptr, manualReset, FALSE, nullptr);
    }
    ~OverlappedRecord() { CloseHandle(overlapped.hEvent); }
    OverlappedRecord(const OverlappedRecord&) = delete;
    OverlappedRecord& operator=(const OverlappedRecord&) = delete;

    bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(overlapped.hEvent, ms) == WAIT_OBJECT_0; }

    OVERLAPPED overlapped = {};
    DWORD count = 0;
};

}  // namespace testkit
