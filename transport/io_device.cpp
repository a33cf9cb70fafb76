#include "io_device.h"

namespace {

BOOL FailRequest(IoDevice*, uint8_t, void*, DWORD, DWORD*, OVERLAPPED*) { return FALSE; }
BOOL FailRequest(IoDevice*, const void*, void*, DWORD, DWORD*, OVERLAPPED*) { return FALSE; }
BOOL FailResult(IoDevice*, uint8_t, OVERLAPPED*, DWORD*, BOOL) { return FALSE; }
BOOL FailCancel(IoDevice*, uint8_t, OVERLAPPED*) { return FALSE; }

}  // namespace

// Filled by position, in the order of TransportOps; each slot's type picks the FailRequest
// overload, the last one taking a setup packet instead of a pipe.
const TransportOps kFailingOps = {
    FailRequest, FailRequest, FailResult, FailResult, FailCancel, FailCancel, FailRequest,
    false, false, 1, nullptr,
};
