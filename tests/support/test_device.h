// A simulated device that the library can open, whatever transport serves it,
// so that one table of transfer tests runs over every transport.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "tandrelo.h"

struct IoDevice;

namespace testkit {

class TestDevice {
public:
    virtual ~TestDevice() = default;

    // What Tandrelo_OpenDevice is given to open this device, when it is the
    // only device of its type attached.
    virtual DeviceType type() const = 0;
    // "kernel", "kernel3", "winusb", ... for test names and messages.
    virtual const char* transportName() const = 0;
    // How many input pipes (pipe indexes the host can read) the device has.
    virtual int inputPipes() const = 0;
    // The device path the library resolves for it.
    virtual const std::string& path() const = 0;

    // Device to host: the bytes become readable on input pipe `pipe` once
    // delayMs have passed after the previous Send on that pipe was delivered
    // (or after now, when none is waiting). Returns at once; sends on one pipe
    // are delivered in order.
    virtual void Send(int pipe, const std::string& bytes, DWORD delayMs = 0) = 0;
    // A zero-length packet on the pipe, queued like Send; false when the
    // transport cannot produce one.
    virtual bool SendZeroLength(int pipe, DWORD delayMs = 0) = 0;

    // Host to device: waits up to timeoutMs until `count` bytes written by the
    // host on pipe 0 have arrived, and returns (and consumes) what arrived.
    virtual std::string Receive(size_t count, DWORD timeoutMs) = 0;
    // While stalled, the host's writes stay pending and do not complete.
    virtual void StallWrites(bool stalled) = 0;

    // Ends the host's pending reads on the pipe with ERROR_OPERATION_ABORTED,
    // from another thread than the one that started them, the way a driver
    // does when someone else cancels them.
    virtual void AbortPendingReads(IoDevice* opened, int pipe) = 0;

    // Unplugged: pending and later requests fail as on a removed device, and
    // the path no longer opens.
    virtual void Vanish() = 0;
};

}  // namespace testkit
