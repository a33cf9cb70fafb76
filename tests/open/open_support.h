// What the tests of finding and opening devices share: a fixture that gives
// the static library a log of its own and leaves no device open, and requests
// through an open device's transport operations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_table.h"
#include "sim_device.h"
#include "support/overlapped_record.h"
#include "support/library_test.h"

namespace opentest {

constexpr DWORD kWaitMs = 5000;

class DeviceTest : public testkit::LibraryTest<> {
protected:
    DeviceTest() : LibraryTest("open") {}
    static void SetUpTestSuite() { devsim::RemoveLeftoverDevices(); }
    // Every device left in the table, also one a test opened without keeping
    // it; one whose close fails is let go.
    void TearDown() override {
        for (IoDevice* device : Devices().slots) {
            if (device != nullptr && Tandrelo_CloseDevice(device->handle) != Ok && FindDevice(device->handle)) {
                FreeDevice(device);
            }
        }
    }

    std::vector<testkit::LogEntry> Log() const { return lib_.LogEntries(); }

    static IoDevice* Open(DeviceType type) {
        TandreloDevice handle = nullptr;
        const StatusCode status = Tandrelo_OpenDevice(&handle, &type);
        EXPECT_EQ(status, Ok) << "type " << type;
        return status == Ok ? DeviceRecord(handle) : nullptr;
    }

};

// The outcome of one request through the transport operations.
struct Outcome {
    bool started = false;   // the operation returned success or ERROR_IO_PENDING
    DWORD error = 0;        // 0, ERROR_TIMEOUT after a wait that ran out, or the OS error
    std::string data;       // what a read filled
};

// One overlapped request on an open device, as the transfer calls make them.
class Request {
public:
    void StartRead(IoDevice* device, uint8_t pipe, DWORD length) {
        Begin(device, pipe, false);
        buffer_.assign(length, '\0');
        Started(device->ops.Read(device, pipe, &buffer_[0], length, &record_.count, &record_.overlapped));
    }
    void StartWrite(IoDevice* device, uint8_t pipe, const std::string& bytes) {
        Begin(device, pipe, true);
        buffer_ = bytes;
        Started(device->ops.Write(device, pipe, &buffer_[0], static_cast<DWORD>(buffer_.size()),
                                  &record_.count, &record_.overlapped));
    }
    bool pending() const {
        return outcome_.started && !record_.Signalled();
    }
    // Waits up to timeoutMs; a request still running then is cancelled and
    // let finish.
    Outcome Finish(DWORD timeoutMs = kWaitMs) {
        if (!outcome_.started) return outcome_;
        const TransportOps& ops = device_->ops;
        const auto result = write_ ? ops.GetWriteResult : ops.GetReadResult;
        if (!record_.Signalled(timeoutMs)) {
            (write_ ? ops.CancelWrite : ops.CancelRead)(device_, pipe_, &record_.overlapped);
            result(device_, pipe_, &record_.overlapped, &record_.count, TRUE);
            outcome_.error = ERROR_TIMEOUT;
        } else if (!result(device_, pipe_, &record_.overlapped, &record_.count, FALSE)) {
            outcome_.error = GetLastError();
        }
        outcome_.data = buffer_.substr(0, record_.count);
        outcome_.started = false;
        return outcome_;
    }

private:
    void Begin(IoDevice* device, uint8_t pipe, bool write) {
        device_ = device;
        pipe_ = pipe;
        write_ = write;
        record_.count = 0;
        outcome_ = Outcome();
    }
    void Started(BOOL ok) {
        const DWORD error = ok ? 0 : GetLastError();
        outcome_.started = ok || error == ERROR_IO_PENDING;
        if (!outcome_.started) outcome_.error = error;
    }

    IoDevice* device_ = nullptr;
    uint8_t pipe_ = 0;
    bool write_ = false;
    // Manual reset: pending() looks at the event before Finish waits on it.
    testkit::OverlappedRecord record_{true};
    std::string buffer_;
    Outcome outcome_;
};

inline Outcome HostRead(IoDevice* device, uint8_t pipe, DWORD length = 256, DWORD timeoutMs = kWaitMs) {
    Request request;
    request.StartRead(device, pipe, length);
    return request.Finish(timeoutMs);
}

inline Outcome HostWrite(IoDevice* device, uint8_t pipe, const std::string& bytes,
                         DWORD timeoutMs = kWaitMs) {
    Request request;
    request.StartWrite(device, pipe, bytes);
    return request.Finish(timeoutMs);
}

// Both directions of pipe 0 work on an open device.
inline void ExpectRoundTrip(IoDevice* device, devsim::SimDevice& sim, const std::string& tag) {
    const Outcome written = HostWrite(device, 0, "to " + tag);
    EXPECT_EQ(written.error, 0u);
    EXPECT_EQ(sim.Receive(3 + tag.size(), kWaitMs), "to " + tag);
    sim.Send(0, "from " + tag);
    const Outcome read = HostRead(device, 0);
    EXPECT_EQ(read.error, 0u);
    EXPECT_EQ(read.data, "from " + tag);
}

inline bool ClaimExists(const std::string& name) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (mutex == nullptr) return false;
    CloseHandle(mutex);
    return true;
}

inline devsim::AttachOptions Serial(const std::string& serial) {
    devsim::AttachOptions options;
    options.serial = serial;
    return options;
}

inline devsim::AttachOptions Kestrune(int number, devsim::Refusal refusal = devsim::Refusal::None) {
    devsim::AttachOptions options;
    options.kestruneNumber = number;
    options.refusal = refusal;
    return options;
}

}  // namespace opentest
