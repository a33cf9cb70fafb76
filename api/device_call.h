// One call of the application inside an open device: entered at its start,
// left at its end, holding the side of the device that its request needs.
#pragma once

#include "device/device_table.h"
#include "diag/report.h"
#include "tandrelo.h"

// One call inside a device, from its entry to its end: the device (null when
// the handle is not an open device) and the side it holds.
class DeviceCall {
public:
    explicit DeviceCall(const void* handle) : device_((EnterLibraryCall(), EnterDevice(handle))) {}
    ~DeviceCall() {
        Leave();
        LeaveLibraryCall();
    }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

    IoDevice* device() const { return device_; }
    // Takes the side for a blocking call, waiting up to limit ms: Ok, or the
    // status that ends the call having started nothing (Timeout, which is also
    // the device's last status; BadHandle; NoDevice for a device that broke
    // meanwhile).
    StatusCode Begin(Side side, DWORD limit);
    // What is left of a time-out of limit ms that began at the call's entry.
    DWORD Left(DWORD limit) const;
    // The call's status: a call that a close ended gives BadHandle.
    StatusCode End(StatusCode status) const;
    // Gives the sides back and leaves the device; at most once.
    void Leave();

private:
    IoDevice* device_;
    bool held_[2] = {false, false};
    DWORD start_ = GetTickCount();
};

// The line of a call that entered a device: none when the library's unload
// ended the call (device_table.h).
inline StatusCode ReportCall(const char* name, StatusCode status) {
    return LibraryUnloading() ? status : ReportFailure(name, status);
}
