// A library directory whose settings name the local host for the stub, and
// the stub device opened through the open calls of the static library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "stub_peer.h"
#include "support/overlapped_record.h"
#include "support/library_test.h"
#include "transport/stub.h"
#include "transport/transports.h"

namespace stubtest {

class StubTest : public testkit::LibraryTest<> {
protected:
    StubTest() : LibraryTest("stub") {}

    void SetUp() override { SetHost("."); }

    void TearDown() override {
        CloseOpened();
        peer_.reset();
        g_stubFirstReplyMs = 60000;
    }

    void SetHost(const std::string& host) { lib_.WriteIni("[Stub]\r\nIpAddress=" + host + "\r\n"); }

    ScriptedPeer& StartPeer(ScriptedPeer::Handler handler) {
        peer_.reset(new ScriptedPeer(std::move(handler)));
        return *peer_;
    }

    // Opens the stub device (type -2); null when the open does not give Ok.
    IoDevice* Open(DeviceType type = TypeStub) { return OpenKept(type); }

    std::unique_ptr<ScriptedPeer> peer_;
};

// One overlapped read or write with its own event, as the transfer calls make.
using Pending = testkit::OverlappedRecord;

// The read ended without data, with the stub's failure (ERROR_BAD_COMMAND).
inline void ExpectReadFailed(IoDevice* d, Pending& read, BOOL wait = FALSE) {
    DWORD got = 99;
    EXPECT_FALSE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, wait));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_EQ(got, 0u);
}

inline std::string Zeros(size_t n) { return std::string(n, '\0'); }
inline std::string PacketBytes(const Packet& p) { return std::string(p.begin(), p.end()); }

// Milliseconds since an earlier GetTickCount.
inline DWORD Since(DWORD start) { return GetTickCount() - start; }

}  // namespace stubtest
