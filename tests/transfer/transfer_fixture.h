// An opened simulated device, with the library's log kept beside a private
// copy of the DLL, for tests that call the library's operations directly.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "support/library_test.h"
#include "support/private_library.h"
#include "support/test_device.h"

namespace transfer {

struct DeviceKind {
    const char* name;
    std::function<std::unique_ptr<testkit::TestDevice>(int inputPipes)> attach;
};

// The transports whose simulated devices the transfer tests run over: the
// kernel file and WinUSB (the stub's calls are tested in tests/stub).
std::vector<DeviceKind> AllKinds();

std::string KindName(const ::testing::TestParamInfo<DeviceKind>& info);
// Keeps the parameter's bytes out of test names.
inline void PrintTo(const DeviceKind& kind, std::ostream* os) { *os << kind.name; }

// The library's failure lines go beside a private copy of the DLL, so that
// the log belongs to the test.
class PrivateLog : public testkit::PrivateLibrary {
public:
    explicit PrivateLog(const char* tag = "xfer") : PrivateLibrary(tag) {}
    std::vector<testkit::LogEntry> Entries() const { return LogEntries(); }
    size_t Count() const { return Entries().size(); }
};

class TransferTest : public testkit::LibraryTest<::testing::TestWithParam<DeviceKind>, PrivateLog> {
protected:
    TransferTest() : LibraryTest("xfer") {}
    void TearDown() override;
    // Attaches a device with this many input pipes and opens it.
    void Attach(int inputPipes);

    IoDevice* device() const { return device_; }
    TandreloDevice handle() const { return device_; }
    testkit::TestDevice& sim() const { return *sim_; }
    PrivateLog& log() { return lib_; }

private:
    std::unique_ptr<testkit::TestDevice> sim_;
    IoDevice* device_ = nullptr;
};

// Makes the device's cancels come late: each waits before it asks the
// transport, so that a request can complete while it is being cancelled.
class LateCancels {
public:
    explicit LateCancels(IoDevice* device, DWORD delayMs);
    ~LateCancels();

private:
    static BOOL CancelRead(IoDevice* d, uint8_t pipe, OVERLAPPED* request);
    static BOOL CancelWrite(IoDevice* d, uint8_t pipe, OVERLAPPED* request);
    static TransportOps original_;
    static DWORD delayMs_;
    IoDevice* device_;
};

std::string Bytes(std::initializer_list<int> values);
std::string Pattern(size_t n, int seed = 0);

}  // namespace transfer
