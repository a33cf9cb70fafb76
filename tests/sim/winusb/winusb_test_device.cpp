/*
 * Turns the testkit::TestDevice calls into operations on one simulated WinUSB device, with the
 * test playing the device's side. Input pipes are numbered from 0, and InPipe maps each number to
 * a pipe id before data is queued or reads are aborted. Host writes are taken from the single OUT
 * pipe.
 */
#include "winusb_test_device.h"

#include <stdexcept>
#include <thread>

#include "sim_client.h"

namespace {

constexpr UCHAR kOutPipe = 0x01;
constexpr UCHAR kInPipes[2] = {0x81, 0x82};

WinUsbSimLayout LayoutFor(int inputPipes) {
    if (inputPipes == 1) return usbsim::Layout({usbsim::Bulk(kInPipes[0]), usbsim::Bulk(kOutPipe)});
    if (inputPipes == 2) {
        // Order sets the endpoint index: input pipe 1 (0x82) is endpoint 2 here, because the OUT
        // pipe sits between.
        return usbsim::Layout(
            {usbsim::Bulk(kInPipes[0]), usbsim::Bulk(kOutPipe), usbsim::Bulk(kInPipes[1])});
    }
    throw std::invalid_argument("a WinUSB test device has one or two input pipes");
}

class WinUsbTestDevice : public testkit::TestDevice {
public:
    WinUsbTestDevice(int inputPipes, DeviceType type)
        : inputPipes_(inputPipes), device_(type, LayoutFor(inputPipes)) {}

    DeviceType type() const override { return device_.type(); }
    const char* transportName() const override { return "winusb"; }
    int inputPipes() const override { return inputPipes_; }
    const std::string& path() const override { return device_.path(); }

    void Send(int pipe, const std::string& bytes, DWORD delayMs) override {
        device_.QueueIn(InPipe(pipe), bytes, delayMs);
    }
    bool SendZeroLength(int pipe, DWORD delayMs) override {
        device_.QueueIn(InPipe(pipe), std::string(), delayMs);
        return true;
    }
    std::string Receive(size_t count, DWORD timeoutMs) override {
        return device_.TakeWritten(kOutPipe, count, timeoutMs);
    }
    void StallWrites(bool stalled) override {
        usbsim::Sim().StallWrites(device_.id(), kOutPipe, stalled);
    }
    // Another thread ends them, as when another program aborts the pipe.
    void AbortPendingReads(IoDevice*, int pipe) override {
        // Looked up before the thread starts, so a bad pipe number throws to the caller; an
        // exception escaping the thread would terminate the process.
        const UCHAR id = InPipe(pipe);
        std::thread([this, id] { usbsim::Sim().AbortReads(device_.id(), id); }).join();
    }
    void Vanish() override { device_.Unplug(); }

private:
    UCHAR InPipe(int pipe) const {
        // Checked against inputPipes_, not the table's size: with one input pipe, 1 throws
        // although kInPipes[1] exists.
        if (pipe < 0 || pipe >= inputPipes_) throw std::out_of_range("no such input pipe");
        return kInPipes[pipe];
    }

    int inputPipes_;
    usbsim::Device device_;
};

}  // namespace

std::unique_ptr<testkit::TestDevice> AttachWinUsbTestDevice(int inputPipes, DeviceType type) {
    return std::make_unique<WinUsbTestDevice>(inputPipes, type);
}
