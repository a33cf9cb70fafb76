// The reader threads: how their end is seen, how a cancel ends them, one read
// per pipe index, and that nothing of them stays behind.
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "stub_fixture.h"
#include "support/process_stats.h"

namespace stubtest {
namespace {

class StubReaderTest : public StubTest {
protected:
    // A peer that answers every receive request with `data` after `delayMs`.
    static ScriptedPeer::Handler AnsweringPeer(const std::string& data, DWORD delayMs) {
        return [data, delayMs](ScriptedPeer& peer, const Packet& request) {
            if (AnswerHelloGoodbye(peer, request)) return;
            if (delayMs != 0) peer.Pause(delayMs);
            peer.Data(data);
            peer.Send(Reply(1, 0));
        };
    }

    // A peer that answers the hello and the goodbye only.
    static void SilentPeer(ScriptedPeer& peer, const Packet& request) { AnswerHelloGoodbye(peer, request); }

    // The peer, and the stub device opened on it as d_.
    void OpenOn(ScriptedPeer::Handler handler) {
        StartPeer(std::move(handler));
        d_ = Open();
        ASSERT_NE(d_, nullptr);
    }

    // An 8-byte read on pipe 0 of d_, under way once the peer has its receive
    // request (after the hello).
    void StartRead(Pending& read) {
        ASSERT_FALSE(d_->ops.Read(d_, 0, buffer_, 8, &read.count, &read.overlapped));
        ASSERT_TRUE(peer_->WaitForRequests(2, 2000));
    }

    IoDevice* d_ = nullptr;
    char buffer_[8] = {};
};

TEST_F(StubReaderTest, WaitReaderEndSeesTheEndWithoutPolling) {
    ASSERT_NO_FATAL_FAILURE(OpenOn(AnsweringPeer("x", 10)));
    IoDevice* const d = d_;

    EXPECT_FALSE(WaitReaderEnd(d->stub->reader[0], 0));  // a limit of 0 never waits
    EXPECT_TRUE(WaitReaderEnd(d->stub->reader[0], 1));   // no reader

    // Each read ends some 10 ms after it starts; a wait in 100 ms steps would
    // take at least 100 ms for each.
    constexpr int kReads = 10;
    DWORD total = 0;
    for (int i = 0; i < kReads; ++i) {
        Pending read;
        char buffer[4];
        ASSERT_FALSE(d->ops.Read(d, 0, buffer, 4, &read.count, &read.overlapped));
        const DWORD start = GetTickCount();
        EXPECT_FALSE(WaitReaderEnd(d->stub->reader[0], 0));
        ASSERT_TRUE(WaitReaderEnd(d->stub->reader[0], 5000));
        total += Since(start);
        EXPECT_FALSE(d->stub->reader[0].busy);  // seen to end by the wait
        EXPECT_EQ(d->stub->reader[0].received, 1u);
    }
    EXPECT_LT(total, kReads * 100u / 2);
}

TEST_F(StubReaderTest, CancelWakesAReaderOutOfItsReplyWait) {
    // The peer never answers a receive request, and the first-reply limit is
    // a minute.
    ASSERT_NO_FATAL_FAILURE(OpenOn(SilentPeer));
    IoDevice* const d = d_;

    Pending read;
    ASSERT_NO_FATAL_FAILURE(StartRead(read));
    const DWORD start = GetTickCount();
    EXPECT_TRUE(d->ops.CancelRead(d, 0, nullptr));
    EXPECT_LT(Since(start), 3000u);
    EXPECT_FALSE(d->stub->reader[0].busy);
    DWORD got = 99;
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, TRUE));  // a cancel is no failure
    EXPECT_EQ(got, 0u);
}

TEST_F(StubReaderTest, CancelWakesAReaderOutOfItsDataRead) {
    // "The data is there", and then none comes; after the ready reply there
    // is no limit either.
    ASSERT_NO_FATAL_FAILURE(OpenOn([](ScriptedPeer& peer, const Packet& request) {
        if (!AnswerHelloGoodbye(peer, request)) peer.Send(Reply(1, 0));
    }));
    IoDevice* const d = d_;

    Pending read;
    ASSERT_NO_FATAL_FAILURE(StartRead(read));
    Sleep(50);
    const DWORD start = GetTickCount();
    EXPECT_TRUE(d->ops.CancelRead(d, 0, nullptr));
    EXPECT_LT(Since(start), 1000u);
    DWORD got = 99;
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, TRUE));
    EXPECT_EQ(got, 0u);
}

TEST_F(StubReaderTest, CancelledReplyThatStillComesIsNotLeftForTheNextExchange) {
    // The reply comes 200 ms after the cancel; it must not be taken as the
    // acknowledgement of the write that follows.
    ASSERT_NO_FATAL_FAILURE(OpenOn([](ScriptedPeer& peer, const Packet& request) {
        if (AnswerHelloGoodbye(peer, request)) return;
        if (request[0] == 0x81) {
            peer.Pause(400);
            peer.Send(Reply(0, 1, 0xAAAA));
        } else {
            peer.Send(Reply(0, 0, 3));
        }
    }));
    IoDevice* const d = d_;

    Pending read;
    ASSERT_NO_FATAL_FAILURE(StartRead(read));
    Sleep(200);
    EXPECT_TRUE(d->ops.CancelRead(d, 0, nullptr));
    DWORD got;
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, TRUE));

    char data[3] = {1, 2, 3};
    DWORD transferred = 0;
    EXPECT_TRUE(d->ops.Write(d, 0, data, 3, &transferred, nullptr));
    EXPECT_EQ(transferred, 3u);
}

// A cancel at once, before the reader has got going: the request has gone
// out, so its reply is taken, not left in the pipe for the next exchange.
TEST_F(StubReaderTest, ReadCancelledAtOnceLeavesNoReplyInThePipe) {
    StartPeer([](ScriptedPeer& peer, const Packet& request) {
        if (!AnswerHelloGoodbye(peer, request)) peer.Send(Reply(1, 1));
    });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Pending read;
        char buffer[8] = {};
        ASSERT_FALSE(d->ops.Read(d, 0, buffer, 8, &read.count, &read.overlapped));
        EXPECT_TRUE(d->ops.CancelRead(d, 0, nullptr));
        DWORD got = 99;
        EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, TRUE));
        EXPECT_EQ(got, 0u);
        ASSERT_TRUE(peer_->WaitForRequests(static_cast<size_t>(round) + 2, 2000));
        Sleep(20);  // time for a reply nobody reads to arrive
        DWORD waiting = 1;
        ASSERT_TRUE(PeekNamedPipe(d->mainHandle, nullptr, 0, nullptr, &waiting, nullptr));
        EXPECT_EQ(waiting, 0u);
    }
}

TEST_F(StubReaderTest, SecondReadOnABusyPipeIsRefusedAndTheFirstCompletes) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NO_FATAL_FAILURE(OpenOn([&](ScriptedPeer& peer, const Packet& request) {
        if (AnswerHelloGoodbye(peer, request)) return;
        WaitForSingleObject(release, 10000);
        peer.Data("first");
        peer.Send(Reply(1, 0));
    }));
    IoDevice* const d = d_;

    Pending first, second;
    char buffer1[16] = {};
    char buffer2[16];
    std::memset(buffer2, '#', sizeof buffer2);
    ASSERT_FALSE(d->ops.Read(d, 0, buffer1, 16, &first.count, &first.overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(peer_->WaitForRequests(2, 2000));
    EXPECT_FALSE(d->ops.Read(d, 0, buffer2, 16, &second.count, &second.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));

    SetEvent(release);
    ASSERT_TRUE(first.Signalled(5000));
    DWORD got = 0;
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &first.overlapped, &got, FALSE));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer1), "first");
    EXPECT_EQ(std::string(buffer2, 16), std::string(16, '#'));
    EXPECT_FALSE(second.Signalled());
    EXPECT_EQ(peer_->Count(0x81, 0), 1u);
    CloseHandle(release);
}

// Reads that start on one pipe at the same moment, from threads of their
// own (as pass-through reads may): one has the reader, the others are
// refused, and only the one that has it writes to its buffer.
TEST_F(StubReaderTest, ReadsStartedAtOnceOnOnePipeGetOneReader) {
    ASSERT_NO_FATAL_FAILURE(OpenOn(AnsweringPeer("abc", 20)));
    IoDevice* const d = d_;
    constexpr int kThreads = 6;
    struct Starter {
        Pending read{true};
        char buffer[8];
        bool pending = false;
        DWORD error = 0;
    };
    std::vector<std::unique_ptr<Starter>> starters;
    for (int i = 0; i < kThreads; ++i) starters.push_back(std::make_unique<Starter>());
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int round = 0; round < 30; ++round) {
        ResetEvent(go);
        std::vector<std::thread> threads;
        for (auto& s : starters) {
            ResetEvent(s->read.overlapped.hEvent);
            std::memset(s->buffer, '#', sizeof s->buffer);
            Starter* const at = s.get();
            threads.emplace_back([=] {
                WaitForSingleObject(go, INFINITE);
                at->pending = !d->ops.Read(d, 0, at->buffer, sizeof at->buffer, &at->read.count,
                                           &at->read.overlapped);
                at->error = GetLastError();
            });
        }
        Sleep(5);
        SetEvent(go);
        for (std::thread& t : threads) t.join();
        int started = 0;
        Starter* winner = nullptr;
        for (auto& s : starters) {
            if (s->pending && s->error == ERROR_IO_PENDING) {
                ++started;
                winner = s.get();
            } else {
                EXPECT_EQ(s->error, static_cast<DWORD>(ERROR_BUSY)) << "round " << round;
            }
        }
        ASSERT_EQ(started, 1) << "round " << round;
        DWORD got = 0;
        EXPECT_TRUE(d->ops.GetReadResult(d, 0, &winner->read.overlapped, &got, TRUE));
        EXPECT_EQ(got, 3u);
        EXPECT_EQ(std::string(winner->buffer, 3), "abc");
        for (auto& s : starters) {
            if (s.get() != winner) {
                EXPECT_EQ(std::string(s->buffer, 8), std::string(8, '#')) << "round " << round;
            }
        }
    }
    CloseHandle(go);
}

TEST_F(StubReaderTest, ThousandReadsLeaveNoThreadAndNoHandle) {
    ASSERT_NO_FATAL_FAILURE(OpenOn(AnsweringPeer("abc", 0)));
    IoDevice* const d = d_;

    // Collected, or only seen through the event and left to the next read.
    auto readOnce = [&](bool collect) {
        Pending read;
        char buffer[8];
        if (d->ops.Read(d, 0, buffer, 8, &read.count, &read.overlapped) ||
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        if (!read.Signalled(5000)) return false;
        DWORD got = 0;
        return !collect || (d->ops.GetReadResult(d, 0, &read.overlapped, &got, FALSE) && got == 3);
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(readOnce(true));
    // The peer in this process closes its own handles just after answering.
    Sleep(100);
    const testkit::ProcessStats before = testkit::Snapshot();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(readOnce(i % 2 == 0)) << i;
    ASSERT_TRUE(readOnce(true));
    // The reads ran on the system's thread pool, which may have made a spare
    // worker on the way.
    const testkit::ProcessStats after = testkit::SettledSnapshot(before);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.handles, before.handles);
    EXPECT_FALSE(d->stub->reader[0].busy);
}

TEST_F(StubReaderTest, VanishingStubEndsTheReadWithBadCommand) {
    ASSERT_NO_FATAL_FAILURE(OpenOn(SilentPeer));
    IoDevice* const d = d_;

    Pending read;
    ASSERT_NO_FATAL_FAILURE(StartRead(read));
    const DWORD start = GetTickCount();
    peer_.reset();
    ASSERT_TRUE(read.Signalled(3000));
    ExpectReadFailed(d, read);
    EXPECT_LT(Since(start), 3000u);
    // The close meets no stub: 2000 ms for the goodbye, then the pause.
    const DWORD closeStart = GetTickCount();
    Close(d);
    EXPECT_LT(Since(closeStart), 4000u);
}

TEST_F(StubReaderTest, CloseEndsAReadStillRunning) {
    ASSERT_NO_FATAL_FAILURE(OpenOn(SilentPeer));
    IoDevice* const d = d_;

    Pending read;
    ASSERT_NO_FATAL_FAILURE(StartRead(read));
    Close(d);
    EXPECT_TRUE(read.Signalled(0));  // the read's end was signalled
    // The goodbye went out after the read had ended, and was answered.
    EXPECT_EQ(peer_->Count(0, 0xFF), 1u);
}

}  // namespace
}  // namespace stubtest
