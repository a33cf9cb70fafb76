// The control exchanges' failures, and what they write to the debugger output.
#include <cstdio>
#include <cstring>
#include <thread>

#include "debug_capture.h"
#include "stub_fixture.h"

namespace stubtest {
namespace {

// A local pipe with both ends in this process.
struct PipePair {
    // The process id in the name keeps test programs that run at once apart. The client can open
    // the pipe without a ConnectNamedPipe call, because a new instance already accepts one client.
    PipePair() {
        char name[64];
        std::snprintf(name, sizeof name, "\\\\.\\pipe\\tandrelo-stub-test-%lu", GetCurrentProcessId());
        server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 4096, 4096,
                                  0, nullptr);
        client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~PipePair() {
        CloseServer();
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    // Also called by tests to break the pipe; resetting the handle keeps the destructor from
    // closing it twice.
    void CloseServer() {
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
        server = INVALID_HANDLE_VALUE;
    }
    void Put(const std::string& bytes) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD n;
        // An overlapped write may still be running when WriteFile returns, so this waits for it:
        // ov and its event must outlive the write.
        if (!WriteFile(server, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov)) {
            GetOverlappedResult(server, &ov, &n, TRUE);
        }
        CloseHandle(ov.hEvent);
    }
    HANDLE server;
    HANDLE client;
};

// Compared whole, so the spelling and the line end count too.
const char kReceiveFailed[] = "IoStub::RecvCtrlPacket() Recive is fail.\r\n";

class StubDebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(capture_.ready());
        ASSERT_NE(pipes_.server, INVALID_HANDLE_VALUE);
        ASSERT_NE(pipes_.client, INVALID_HANDLE_VALUE);
    }
    void TearDown() override { CreateStubEvent = saved_; }

    DebugCapture capture_;
    PipePair pipes_;
    // Taken when the fixture is built, before a test can replace the hook; TearDown puts it back
    // even if an assertion ended the test early.
    HANDLE (*saved_)(BOOL) = CreateStubEvent;
};

using Messages = std::vector<std::string>;

// A reply of 5 bytes where 32 are due fails without a line. Take(0) has nothing to wait for at
// first, then still allows 50 ms for a stray message.
TEST_F(StubDebugOutputTest, WholeReplyIsTakenAndShortOneFailsSilently) {
    uint8_t packet[32];
    const std::string reply = "0123456789abcdefghijklmnopqrstuv";
    pipes_.Put(reply);
    EXPECT_TRUE(IoStub::RecvCtrlPacket(packet, pipes_.client, 1000));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet), 32), reply);

    std::thread later([&] {
        Sleep(100);
        pipes_.Put("short");
    });
    EXPECT_FALSE(IoStub::RecvCtrlPacket(packet, pipes_.client, 2000));
    later.join();
    EXPECT_EQ(capture_.Take(0), Messages{});
}

TEST_F(StubDebugOutputTest, TimeOutWritesTwoLines) {
    uint8_t packet[32];
    // A fill other than zero proves that the failed call itself clears the packet.
    std::memset(packet, 0x55, sizeof packet);
    const DWORD start = GetTickCount();
    EXPECT_FALSE(IoStub::RecvCtrlPacket(packet, pipes_.client, 200));
    // The limit is 20 ms under the requested 200, since GetTickCount moves in coarse steps.
    EXPECT_GE(Since(start), 180u);
    EXPECT_EQ(capture_.Take(2), (Messages{"RecvCtrlPacket() is timeout.\n", kReceiveFailed}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet), 32), Zeros(32));
    // The abandoned read took nothing: a reply now goes to the next exchange.
    pipes_.Put(std::string(32, 'r'));
    EXPECT_TRUE(IoStub::RecvCtrlPacket(packet, pipes_.client, 1000));
}

// The pipe breaks after about 100 ms of a 5000 ms wait, so the first line says "fail" where the
// test above gets "timeout".
TEST_F(StubDebugOutputTest, PipeBrokenDuringTheWaitWritesTwoLines) {
    uint8_t packet[32];
    std::thread later([&] {
        Sleep(100);
        pipes_.CloseServer();
    });
    EXPECT_FALSE(IoStub::RecvCtrlPacket(packet, pipes_.client, 5000));
    later.join();
    EXPECT_EQ(capture_.Take(2), (Messages{"RecvCtrlPacket() is fail.\n", kReceiveFailed}));
}

// Here the pipe is already broken when the exchange starts, so no wait begins and a single line is
// written, against two when it breaks during the wait.
TEST_F(StubDebugOutputTest, BrokenPipeWritesOneLineEachWay) {
    pipes_.CloseServer();
    uint8_t packet[32];
    EXPECT_FALSE(IoStub::RecvCtrlPacket(packet, pipes_.client, 5000));
    EXPECT_EQ(capture_.Take(1), Messages{kReceiveFailed});
    EXPECT_FALSE(IoStub::SendCtrlPacket(pipes_.client, 0x81, 0, 64));
    EXPECT_EQ(capture_.Take(1), Messages{"IoStub::SendCtrlPacket() WriteFile is fail.\n"});
}

TEST_F(StubDebugOutputTest, NoEventFailsTheExchangesWithoutHarm) {
    // A lambda without captures converts to the plain function pointer that the hook holds.
    CreateStubEvent = [](BOOL) -> HANDLE { return nullptr; };
    uint8_t packet[32];
    pipes_.Put(std::string(32, 'r'));
    EXPECT_FALSE(IoStub::RecvCtrlPacket(packet, pipes_.client, 100));
    EXPECT_EQ(capture_.Take(1), Messages{"IoStub::RecvCtrlPacket() CreateEvent is fail.\r\n"});
    // A missing event is reported with the same text as a failed write.
    EXPECT_FALSE(IoStub::SendCtrlPacket(pipes_.client, 0x81, 0, 64));
    EXPECT_EQ(capture_.Take(1), Messages{"IoStub::SendCtrlPacket() WriteFile is fail.\n"});
    // The reply is still there for an exchange that can run.
    CreateStubEvent = saved_;
    EXPECT_TRUE(IoStub::RecvCtrlPacket(packet, pipes_.client, 1000));
}

class StubNoEventTest : public StubTest {};

TEST_F(StubNoEventTest, ReadThatCannotStartItsReaderFailsWithInvalidFunction) {
    StartPeer([](ScriptedPeer& peer, const Packet& request) { AnswerHelloGoodbye(peer, request); });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    // Saved and restored by hand, as this class has no saved_ member of its own. The checks in
    // between are EXPECT, which does not return, so the restore is reached.
    HANDLE (*saved)(BOOL) = CreateStubEvent;
    CreateStubEvent = [](BOOL) -> HANDLE { return nullptr; };
    Pending read;
    char buffer[4];
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 4, &read.count, &read.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CreateStubEvent = saved;
    // The failed start must leave the reader slot free.
    EXPECT_FALSE(d->stub->reader[0].busy);
    // Gives a stray request time to arrive; the one request counted below is from the open.
    Sleep(50);
    EXPECT_EQ(peer_->requests().size(), 1u);
}

}  // namespace
}  // namespace stubtest
