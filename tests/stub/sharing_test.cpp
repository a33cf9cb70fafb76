// One stub device shared by a send and a read: the control pipe has one owner
// at a time, every reply reaches its own request (late ones and their data
// are dropped), cancels from other threads end the waits of the thread inside
// the transport, and the close at process exit waits for nothing.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "stub_fixture.h"
#include "stub_program.h"

namespace stubtest {
namespace {

constexpr DWORD kSlack = 700;

class StubSharingTest : public StubTest {
protected:
    void TearDown() override {
        StubTest::TearDown();
        program_.reset();
    }

    bool Start(const std::string& arguments) {
        program_.reset(new StubProgram(arguments));
        return program_->serving();
    }

    std::string ScriptFile(const std::string& text) {
        return "\"" + WriteTempFile(lib_.dir(), "script.txt", text) + "\"";
    }

    // The acknowledged count of a write, or -1 when it failed.
    static long long Write(IoDevice* d, const std::string& data) {
        DWORD count = 0;
        std::string copy = data;
        if (!d->ops.Write(d, 0, &copy[0], static_cast<DWORD>(copy.size()), &count, nullptr)) return -1;
        return count;
    }

    // A read as the transfer calls make it (a record without an event, waited
    // for in the transport), up to timeoutMs; "!" and the error when it failed.
    static std::string Read(IoDevice* d, DWORD capacity, DWORD timeoutMs) {
        OVERLAPPED record = {};
        std::string buffer(capacity, '\0');
        DWORD got = 0;
        if (d->ops.Read(d, 0, &buffer[0], capacity, &got, &record) ||
            GetLastError() != ERROR_IO_PENDING) {
            return "!start " + std::to_string(GetLastError());
        }
        const DWORD start = GetTickCount();
        for (;;) {
            const DWORD spent = Since(start);
            const DWORD waited = d->ops.Wait(d, 0, true, spent < timeoutMs ? timeoutMs - spent : 0);
            if (waited == WAIT_TIMEOUT) break;
            if (d->ops.GetReadResult(d, 0, &record, &got, FALSE)) return buffer.substr(0, got);
            if (GetLastError() != ERROR_IO_INCOMPLETE) return "!read " + std::to_string(GetLastError());
        }
        d->ops.CancelRead(d, 0, &record);
        if (d->ops.GetReadResult(d, 0, &record, &got, TRUE) && got > 0) return buffer.substr(0, got);
        return "!timeout";
    }

    std::unique_ptr<StubProgram> program_;
};

// The application's own overlapped read, then a send on the same device: the
// read's reply must not be lost, nor the send fail, however close the two.
TEST_F(StubSharingTest, PassThroughReadThenSendEachGetTheirOwnBytes) {
    ASSERT_TRUE(Start("--echo"));
    struct Case {
        DWORD gapMs;
        bool event;  // without one the read waits for a look at it
    };
    for (const Case& c : {Case{0, true}, Case{50, true}, Case{0, false}}) {
        const DWORD gapMs = c.gapMs;
        SCOPED_TRACE("gap " + std::to_string(gapMs) + " ms" + (c.event ? "" : ", no event"));
        IoDevice* d = Open();
        ASSERT_NE(d, nullptr) << program_->Output();
        OVERLAPPED record = {};
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        record.hEvent = c.event ? event : nullptr;
        char buffer[32] = {};
        uint32_t got = 0;
        EXPECT_FALSE(Tandrelo_RecvPipe(d->handle, 0, buffer, sizeof buffer, &got, &record));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        Sleep(gapMs);
        uint32_t length = 7;
        const DWORD start = GetTickCount();
        EXPECT_EQ(Tandrelo_SendData(d->handle, "crossed", &length, 2000), Ok);
        EXPECT_EQ(length, 7u);
        EXPECT_LT(Since(start), 1000u);  // at most one exchange of the read waited for
        // The read gets the echo of the send, its own reply. Looked at without
        // a wait (which lets a read without an event go on), for up to 5 s.
        const DWORD looked = GetTickCount();
        BOOL collected = FALSE;
        while (!collected && Since(looked) < 5000) {
            collected = Tandrelo_GetRecvOverlappedResult(d->handle, 0, &record, &got, FALSE);
            if (!collected && GetLastError() != ERROR_IO_INCOMPLETE) break;
            if (!collected) Sleep(10);
        }
        EXPECT_TRUE(collected);
        if (!collected) {
            Tandrelo_GetRecvCancel(d->handle, 0);
            Tandrelo_GetRecvOverlappedResult(d->handle, 0, &record, &got, TRUE);
        }
        if (c.event) {
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        }
        EXPECT_EQ(std::string(buffer, got), "crossed");
        // Neither broken nor one behind.
        EXPECT_EQ(d->Broken, 0u);
        length = 4;
        EXPECT_EQ(Tandrelo_SendData(d->handle, "next", &length, 2000), Ok);
        char next[16] = {};
        uint32_t nextLength = sizeof next;
        EXPECT_EQ(Tandrelo_RecvData(d->handle, next, &nextLength, 3000), Ok);
        EXPECT_EQ(std::string(next, nextLength), "next");
        CloseHandle(event);
        Close(d);
    }
}

// A stub that holds back the read's reply holds the control pipe: a send that
// cannot have it within 2 s is refused, having sent nothing, and the device
// stays whole.
TEST_F(StubSharingTest, SendThatCannotHaveTheControlPipeIsRefusedWithoutHarm) {
    StartPeer([](ScriptedPeer& peer, const Packet& request) {
        if (AnswerHelloGoodbye(peer, request) || request[0] != kStubWrite) return;
        peer.Send(Reply(0, 0, ReplyCount(request.data())));
    });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    OVERLAPPED record = {};
    record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[8];
    uint32_t got = 0;
    EXPECT_FALSE(Tandrelo_RecvPipe(d->handle, 0, buffer, sizeof buffer, &got, &record));
    ASSERT_TRUE(peer_->WaitForRequests(2, 2000));
    uint32_t length = 4;
    const DWORD start = GetTickCount();
    EXPECT_EQ(Tandrelo_SendData(d->handle, "held", &length, 5000), IoError);
    EXPECT_LT(Since(start), kStubReplyMs + kSlack);
    EXPECT_EQ(d->LastOsError, static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(d->Broken, 0u);
    EXPECT_EQ(peer_->sent(), "");  // nothing of it went
    EXPECT_TRUE(Tandrelo_GetRecvCancel(d->handle, 0));
    EXPECT_TRUE(Tandrelo_GetRecvOverlappedResult(d->handle, 0, &record, &got, TRUE));
    EXPECT_EQ(got, 0u);
    length = 4;
    EXPECT_EQ(Tandrelo_SendData(d->handle, "free", &length, 2000), Ok);
    EXPECT_EQ(length, 4u);
    CloseHandle(record.hEvent);
}

// A send and a read in flight at once on two threads, at the transport (the
// calls above it keep one request per direction): both complete, each with
// its own bytes, whichever comes first.
TEST_F(StubSharingTest, SendAndReadOnTwoThreadsBothGetTheirOwnBytes) {
    ASSERT_TRUE(Start("--echo"));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string data = "round " + std::to_string(round);
        std::string read;
        std::thread reader([&] {
            if (round % 2 == 1) Sleep(30);
            read = Read(d, 64, 5000);
        });
        if (round % 2 == 0) Sleep(30);
        EXPECT_EQ(Write(d, data), static_cast<long long>(data.size()));
        reader.join();
        EXPECT_EQ(read, data);
    }
    EXPECT_EQ(Write(d, "after"), 5);
    EXPECT_EQ(Read(d, 64, 5000), "after");
}

// The same through the exports: a receive on one thread, a send on another,
// on one stub device. It needs the calls above the transport to let one send
// and one receive run at once.
TEST_F(StubSharingTest, SendDataAndRecvDataOnTwoThreadsBothGetTheirOwnBytes) {
    ASSERT_TRUE(Start("--echo"));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string data = "export " + std::to_string(round);
        char buffer[64] = {};
        uint32_t got = sizeof buffer;
        StatusCode received = IoError;
        std::thread reader([&] {
            if (round % 2 == 1) Sleep(30);
            received = Tandrelo_RecvData(d->handle, buffer, &got, 5000);
        });
        if (round % 2 == 0) Sleep(30);
        uint32_t length = static_cast<uint32_t>(data.size());
        EXPECT_EQ(Tandrelo_SendData(d->handle, data.data(), &length, 3000), Ok);
        EXPECT_EQ(length, data.size());
        reader.join();
        EXPECT_EQ(received, Ok);
        EXPECT_EQ(std::string(buffer, got), data);
    }
    EXPECT_EQ(d->Broken, 0u);
}

// The stub answers a cancelled read after the cancel's grace: the late reply
// and its data are dropped, and the next read gets its own answer.
TEST_F(StubSharingTest, LateAnswerAndItsDataAreNotTakenByTheNextRead) {
    ASSERT_TRUE(Start("--script " + ScriptFile("on \"A\"\n  delay 2000\n  reply \"late\"\n"
                                                "on \"B\"\n  reply \"fresh\"\n")));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(Write(d, "A"), 1);
    const DWORD start = GetTickCount();
    EXPECT_EQ(Read(d, 16, 300), "!timeout");
    // The late answer lands meanwhile.
    const DWORD spent = Since(start);
    Sleep(spent < 2600 ? 2600 - spent : 0);
    EXPECT_EQ(Write(d, "B"), 1);
    EXPECT_EQ(Read(d, 16, 5000), "fresh");
}

// A stub that tags its replies: one that carries another request's tag is
// dropped with its data, wherever it comes.
TEST_F(StubSharingTest, ReplyWithAnotherTagIsDroppedWithItsData) {
    StartPeer([](ScriptedPeer& peer, const Packet& request) {
        if (request[0] == 0 && request[1] == 0) {
            Packet hello = Reply(0, 0, 0, "Tagger");
            hello[kPacketTag] = kStubTagsReplies;
            peer.Send(hello);
            return;
        }
        if (AnswerHelloGoodbye(peer, request)) return;
        const uint8_t tag = request[kPacketTag];
        Packet answer = Reply(1, 0, 0);
        answer[kPacketCommand] = request[0];
        answer[kPacketTag] = tag;
        if (request[0] == kStubWrite) {
            // A late "the data is there" for an earlier read, then the ack.
            Packet late = Reply(1, 0, 5);
            late[kPacketCommand] = kStubReceive;
            late[kPacketTag] = static_cast<uint8_t>(tag + 100);
            peer.Data("stale");
            peer.Send(late);
            answer[kPacketCount] = request[kPacketCount];
        } else {
            peer.Data("own");
            answer[kPacketCount] = 3;
        }
        peer.Send(answer);
    });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(std::string(d->path), "Tagger");
    EXPECT_EQ(Write(d, "xyz"), 3);
    EXPECT_EQ(Read(d, 16, 3000), "own");
    // The requests carried their tags, one after the other.
    const std::vector<Packet> requests = peer_->requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_NE(requests[1][kPacketTag], 0);
    EXPECT_NE(requests[2][kPacketTag], requests[1][kPacketTag]);
}

// A cancel from another thread ends the waits of the thread inside the
// transport: a write waiting for an acknowledgement that never comes, and a
// read run inside a long wait.
TEST_F(StubSharingTest, CancelFromAnotherThreadEndsTheWaitOfTheThreadInside) {
    StartPeer([](ScriptedPeer& peer, const Packet& request) { AnswerHelloGoodbye(peer, request); });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        std::atomic<DWORD> took{0};
        std::thread inside([&] {
            const DWORD start = GetTickCount();
            if (write) {
                EXPECT_EQ(Write(d, "unacknowledged"), -1);
            } else {
                EXPECT_EQ(Read(d, 16, 20000), "");  // ended by the cancel, with nothing
            }
            took = Since(start);
        });
        Sleep(200);
        EXPECT_TRUE(write ? d->ops.CancelWrite(d, 0, nullptr) : d->ops.CancelRead(d, 0, nullptr));
        inside.join();
        // The write waits 2 s for its acknowledgement, the read 20 s.
        EXPECT_LT(took.load(), 200 + kStubCancelGraceMs + kSlack);
    }
    // No cancel is left over for the next write, which waits its full 2 s.
    const DWORD start = GetTickCount();
    EXPECT_EQ(Write(d, "again"), -1);
    EXPECT_GE(Since(start), kStubReplyMs - 100);
}

// A client that says hello and then writes, asks for the echo and never reads
// the receive pipe: the stub holds a bounded amount for it, says so, and
// serves the next client.
TEST_F(StubSharingTest, ClientThatNeverReadsItsDataCannotGrowTheStub) {
    ASSERT_TRUE(Start("--echo"));
    HANDLE pipes[3];
    for (int i = 0; i < 3; ++i) {
        pipes[i] = CreateFileA((std::string(kStubLocalPipePrefix) + kStubPipeLeaves[i]).c_str(),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(pipes[i], INVALID_HANDLE_VALUE) << i;
    }
    auto exchange = [&](uint8_t command, uint8_t argument, uint32_t count) {
        Packet p = Request(command, argument, count);
        DWORD n = 0;
        if (!WriteFile(pipes[0], p.data(), 32, &n, nullptr) || n != 32) return false;
        return ReadFile(pipes[0], p.data(), 32, &n, nullptr) && n == 32;
    };
    ASSERT_TRUE(exchange(kStubHello, 0, 0));
    constexpr DWORD kMiB = 1u << 20;
    std::string block(kMiB, 'm');
    constexpr int kRounds = 32;
    for (int round = 0; round < kRounds; ++round) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(pipes[1], &block[0], kMiB, &n, nullptr)) << round;
        ASSERT_TRUE(exchange(kStubWrite, 0, kMiB)) << round;
        ASSERT_TRUE(exchange(kStubReceive, 0, kMiB)) << round;
    }
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    ASSERT_TRUE(GetProcessMemoryInfo(program_->process(), &counters, sizeof counters));
    // A few MiB of answers and one write held, not the 32 MiB sent.
    EXPECT_LT(counters.PagefileUsage, 20u * kMiB);
    EXPECT_NE(program_->Output().find("reads none of its data"), std::string::npos)
        << program_->Output();
    for (HANDLE h : pipes) CloseHandle(h);

    // Served again once the stub has seen its client go.
    IoDevice* d = nullptr;
    for (int i = 0; i < 30 && d == nullptr; ++i) {
        d = Open();
        if (d == nullptr) Sleep(100);
    }
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(Write(d, "served"), 6);
    EXPECT_EQ(Read(d, 16, 5000), "served");
    EXPECT_EQ(program_->Wait(0), static_cast<DWORD>(STILL_ACTIVE));
}

}  // namespace
}  // namespace stubtest
