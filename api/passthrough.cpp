// Requests handed straight to the device's transport, for applications that
// drive overlapped reads themselves. The caller owns the OVERLAPPED record,
// its event and the buffer.
//
// They take no side of the device (transfer.h): they run beside any call,
// and what two reads on one pipe come to is the transport's to say.
#include "device/device_table.h"
#include "device/open_close.h"
#include "diag/report.h"
#include "transfer_trace.h"

namespace {

// A handle that is not an open device is never used as one; an open one is
// entered for the call.
class PassCall {
public:
    PassCall(TandreloDevice handle, const char* name) : device_(EnterDevice(handle)) {
        if (device_ != nullptr) return;
        SetLastError(ERROR_INVALID_HANDLE);
        ReportFailure(name, IoError);
    }
    ~PassCall() {
        if (device_ != nullptr && LeaveDevice(device_)) FinishDeferredClose(device_);
    }
    PassCall(const PassCall&) = delete;
    PassCall& operator=(const PassCall&) = delete;
    IoDevice* device() const { return device_; }

private:
    IoDevice* device_;
};

int Finish(BOOL result, const char* name) {
    if (!result && !LibraryUnloading()) ReportFailure(name, IoError);
    return result;
}

// The operating system reads through these without checking them, and reads
// an overlapped handle without a record with nothing to wait on.
int Refuse(const char* name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Finish(FALSE, name);
}

}  // namespace

int TANDRELO_CALL Tandrelo_RecvPipe(TandreloDevice handle, uint32_t pipe, void* buffer,
                                    uint32_t length, uint32_t* transferred,
                                    struct _OVERLAPPED* overlapped) {
    constexpr char kName[] = "Tandrelo_RecvPipe";
    PassCall call(handle, kName);
    IoDevice* device = call.device();
    if (device == nullptr) return FALSE;
    // A read without a record is the transport's to serve where it is safe
    // (WinUSB reads synchronously; the stub does nothing).
    if (overlapped == nullptr && !device->ops.readWithoutRecord) return Refuse(kName);
    trace::Submit(device, TraceKey(overlapped, buffer), static_cast<uint8_t>(pipe), true, buffer, length);
    const BOOL result = device->ops.Read(device, static_cast<uint8_t>(pipe), buffer, length,
                                         reinterpret_cast<DWORD*>(transferred), overlapped);
    TracePassResult(TraceKey(overlapped, buffer), result, transferred);
    // Under way is no failure: the caller's event tells when it is done.
    if (!result && GetLastError() == ERROR_IO_PENDING) return FALSE;
    return Finish(result, kName);
}

int TANDRELO_CALL Tandrelo_GetRecvOverlappedResult(TandreloDevice handle, uint32_t pipe,
                                                   struct _OVERLAPPED* overlapped,
                                                   uint32_t* transferred, int wait) {
    constexpr char kName[] = "Tandrelo_GetRecvOverlappedResult";
    PassCall call(handle, kName);
    IoDevice* device = call.device();
    if (device == nullptr) return FALSE;
    if (overlapped == nullptr || transferred == nullptr) return Refuse(kName);
    const BOOL result = device->ops.GetReadResult(device, static_cast<uint8_t>(pipe), overlapped,
                                                  reinterpret_cast<DWORD*>(transferred), wait);
    TracePassResult(overlapped, result, transferred);
    return Finish(result, kName);
}

int TANDRELO_CALL Tandrelo_GetRecvCancel(TandreloDevice handle, uint32_t pipe) {
    constexpr char kName[] = "Tandrelo_GetRecvCancel";
    PassCall call(handle, kName);
    IoDevice* device = call.device();
    if (device == nullptr) return FALSE;
    return Finish(device->ops.CancelRead(device, static_cast<uint8_t>(pipe), nullptr), kName);
}

int TANDRELO_CALL Tandrelo_ControlTransfer(TandreloDevice handle, const void* setup, void* buffer,
                                           uint32_t length, uint32_t* transferred,
                                           struct _OVERLAPPED* overlapped) {
    constexpr char kName[] = "Tandrelo_ControlTransfer";
    PassCall call(handle, kName);
    IoDevice* device = call.device();
    if (device == nullptr) return FALSE;
    trace::Control(device, TraceKey(overlapped, buffer), setup, buffer, length);
    const BOOL result = device->ops.ControlTransfer(device, setup, buffer, length,
                                                    reinterpret_cast<DWORD*>(transferred), overlapped);
    TracePassResult(TraceKey(overlapped, buffer), result, transferred);
    return Finish(result, kName);
}
