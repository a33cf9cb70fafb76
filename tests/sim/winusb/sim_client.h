// The tests' side of the test winusb.dll: its configuration exports, resolved
// at run time from the winusb.dll that the process loads by name (the module
// the library under test then gets), and simulated WinUSB devices attached the
// way Windows shows them: a SetupAPI interface whose path reaches a named pipe
// that the DLL serves.
//
// Tests that use it run with WINEDLLOVERRIDES containing winusb=n. Without
// it Wine loads its builtin winusb.dll, whose WinUsb_Initialize kills the
// caller; Sim() then throws before anything reaches it.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tandrelo.h"
#include "winusb_sim_api.h"

namespace devsim {
class RegisteredInterface;
class NtLink;
}  // namespace devsim

namespace usbsim {

struct Api {
    HMODULE module;
    WinUsbSim_ResetFn Reset;
    WinUsbSim_AddDeviceFn AddDevice;
    WinUsbSim_RemoveDeviceFn RemoveDevice;
    WinUsbSim_UnplugFn Unplug;
    WinUsbSim_SetLayoutFn SetLayout;
    WinUsbSim_InjectFailureFn InjectFailure;
    WinUsbSim_QueueInFn QueueIn;
    WinUsbSim_TakeWrittenFn TakeWritten;
    WinUsbSim_StallWritesFn StallWrites;
    WinUsbSim_SetFramePeriodFn SetFramePeriod;
    WinUsbSim_AbortReadsFn AbortReads;
    WinUsbSim_SetControlResponseFn SetControlResponse;
    WinUsbSim_GetPolicyFn GetPolicy;
    WinUsbSim_OpenClientsFn OpenClients;
    WinUsbSim_PendingFn Pending;
    WinUsbSim_GetCallsFn GetCalls;
    WinUsbSim_ClearCallsFn ClearCalls;
};

// True when module is the test winusb.dll (it has the signature export).
bool IsTestDll(HMODULE module);

// Loads winusb.dll by name and resolves the exports, once; throws
// std::runtime_error when the DLL that loads is not the test one.
const Api& Sim();

// Resets the DLL and gives this side's reference back, so that the module
// unloads once nothing else holds it. The next Sim() loads it again.
void Unload();

// Endpoints with every policy readable and writable, at WinUSB's defaults
// (MAXIMUM_TRANSFER_SIZE 0x200000; the rest FALSE or 0, ALLOW_PARTIAL_READS TRUE).
WinUsbSimEndpoint Bulk(UCHAR address);
WinUsbSimEndpoint Interrupt(UCHAR address);
WinUsbSimEndpoint Isochronous(UCHAR address);
WinUsbSimEndpoint ControlEndpoint(UCHAR address);
WinUsbSimLayout Layout(std::initializer_list<WinUsbSimEndpoint> endpoints);

// Every recorded call, oldest first.
std::vector<WinUsbSimRecord> Calls();
// "GetPipePolicy" and so on, for messages.
const char* CallName(int call);

// A failure of one function: every call of it fails with error.
WinUsbSimFailure FailAlways(int call, DWORD error);

// A WinUSB device of type 9, 13 or 14 attached for the life of the object.
// Type 9 devices get a product id that type 14 does not match.
class Device {
public:
    Device(DeviceType type, const WinUsbSimLayout& layout);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int id() const { return id_; }
    DeviceType type() const { return type_; }
    // The interface path, as ResolvePath finds it.
    const std::string& path() const { return path_; }

    void QueueIn(UCHAR pipe, const std::string& bytes, DWORD delayMs = 0) const;
    std::string TakeWritten(UCHAR pipe, size_t count, DWORD timeoutMs) const;
    void Fail(const WinUsbSimFailure& failure) const;
    void SetLayout(const WinUsbSimLayout& layout) const;
    void SetFramePeriod(DWORD periodMs) const;
    ULONG Policy(UCHAR pipe, ULONG type) const;
    DWORD OpenClients() const;
    DWORD Pending(UCHAR pipe) const;

    // Removed: transfers fail, the pipe is no longer served, the path no
    // longer resolves or opens.
    void Unplug();

private:
    DeviceType type_;
    int id_ = 0;
    std::string path_;
    std::unique_ptr<devsim::RegisteredInterface> registration_;
    std::unique_ptr<devsim::NtLink> link_;
};

}  // namespace usbsim
