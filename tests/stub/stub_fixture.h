// A library directory whose settings name the local host for the stub, and
// the stub device opened through the open calls of the static library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "stub_peer.h"
#include "support/library_dir.h"
#include "transport/stub.h"
#include "transport/transports.h"
#include "diag/library_module.h"

namespace stubtest {

class StubTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_.Load();
        // The static library's settings file is then the one beside this copy.
        SetLibraryModule(lib_.module());
        SetHost(".");
    }

    void TearDown() override {
        for (IoDevice* d : open_) EXPECT_EQ(Tandrelo_CloseDevice(d), Ok);
        open_.clear();
        peer_.reset();
        SetLibraryModule(nullptr);
        g_stubFirstReplyMs = 60000;
    }

    void SetHost(const std::string& host) { lib_.WriteIni("[Stub]\r\nIpAddress=" + host + "\r\n"); }

    ScriptedPeer& StartPeer(ScriptedPeer::Handler handler) {
        peer_.reset(new ScriptedPeer(std::move(handler)));
        return *peer_;
    }

    // Opens the stub device (type -2); null when the open does not give Ok.
    IoDevice* Open(DeviceType type = TypeStub) {
        TandreloDevice handle = nullptr;
        const StatusCode status = Tandrelo_OpenDevice(&handle, &type);
        if (status != Ok) return nullptr;
        open_.push_back(static_cast<IoDevice*>(handle));
        return static_cast<IoDevice*>(handle);
    }

    void Close(IoDevice* device) {
        EXPECT_EQ(Tandrelo_CloseDevice(device), Ok);
        open_.erase(std::find(open_.begin(), open_.end(), device));
    }

    testkit::LibraryDir lib_{"stub"};
    std::unique_ptr<ScriptedPeer> peer_;
    std::vector<IoDevice*> open_;
};

// One overlapped read or write with its own event, as the transfer calls make.
struct Pending {
    Pending() { overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
    ~Pending() { CloseHandle(overlapped.hEvent); }
    bool Signalled(DWORD ms = 0) { return WaitForSingleObject(overlapped.hEvent, ms) == WAIT_OBJECT_0; }
    OVERLAPPED overlapped = {};
    DWORD count = 0;
};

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
