// The stub transport's bytes on the three pipes and its operations, against a
// scripted peer that records everything in order.
#include <atomic>
#include <cstring>

#include "stub_fixture.h"

namespace stubtest {
namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class StubTransportTest : public StubTest {};

// The peer answers hello and goodbye; everything else is up to the test.
ScriptedPeer::Handler With(std::function<void(ScriptedPeer&, const Packet&)> rest) {
    // rest is copied into the handler, since the parameter is gone once With returns. It runs on
    // the peer's thread and sees neither hello nor goodbye, so a counter kept in it starts at the
    // first read or write packet.
    return [rest](ScriptedPeer& peer, const Packet& request) {
        if (!AnswerHelloGoodbye(peer, request)) rest(peer, request);
    };
}

TEST_F(StubTransportTest, WriteSendsDataThenAnnouncementAndTakesCountFromReply) {
    // The reply's count is what counts, whatever else the reply holds.
    Packet ack = Reply(0xEE, 0xEE, 7);
    // With this line and the next, bytes 0 to 2 and 8 to 31 all hold 0xEE, so the 7 expected below
    // can only come from the count at offset 4.
    ack[0] = 0xEE;
    std::memset(ack.data() + 8, 0xEE, 24);
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) { peer.Send(ack); }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    DWORD transferred = 99;
    // Without an OVERLAPPED the write blocks until the reply is in. It succeeds even though the
    // peer took 7 of the 10 bytes: a short count is not an error.
    EXPECT_TRUE(d->ops.Write(d, 0, data, 10, &transferred, nullptr));
    EXPECT_EQ(transferred, 7u);

    const auto records = peer_->records();
    ASSERT_EQ(records.size(), 3u);  // hello, data, announcement
    EXPECT_EQ(records[1].pipe, 's');
    EXPECT_EQ(records[1].bytes, std::string(data, 10));
    EXPECT_EQ(records[2].pipe, 'c');
    // Command 1, argument 0 and the length 10 as a little-endian 0x0A at offset 4, filled up with
    // zeros to 32 bytes. The explicit 8 is needed because the literal holds NULs and would
    // otherwise end after its first byte.
    EXPECT_EQ(Hex(records[2].bytes), Hex(std::string("\x01\0\0\0\x0A\0\0\0", 8) + Zeros(24)));
}

TEST_F(StubTransportTest, OverlappedWriteSignalsAtOnceAndResultCollectsTheAck) {
    uint32_t acknowledge = 0;
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) { peer.Send(Reply(0, 0, acknowledge)); }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    // The reply's count, but never more than went onto the send pipe.
    for (uint32_t ack : {2u, 0x12345678u}) {
        // The handler reads this variable through its reference at each announcement, so it has to
        // be set before the write whose reply it shapes.
        acknowledge = ack;
        Pending write;
        char data[3] = {1, 2, 3};
        // Clears the thread's error, so that ERROR_IO_PENDING below must come from this call and
        // not from the round before.
        SetLastError(0);
        EXPECT_FALSE(d->ops.Write(d, 0, data, 3, &write.count, &write.overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_TRUE(write.Signalled());
        EXPECT_EQ(write.count, 3u);  // what went onto the send pipe

        DWORD transferred = 0;
        EXPECT_TRUE(d->ops.GetWriteResult(d, 0, &write.overlapped, &transferred, FALSE));
        // An acknowledgement of 2 is passed on as 2, while 0x12345678 is cut to the 3 bytes that
        // were written.
        EXPECT_EQ(transferred, ack < 3 ? ack : 3u);
        EXPECT_TRUE(d->ops.CancelWrite(d, 0, nullptr));
    }
}

TEST_F(StubTransportTest, UnansweredWriteFailsAfterTheReplyWait) {
    StartPeer(With([](ScriptedPeer&, const Packet&) {}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    char data[2] = {};
    DWORD transferred = 99;
    const DWORD start = GetTickCount();
    EXPECT_FALSE(d->ops.Write(d, 0, data, 2, &transferred, nullptr));
    // The lower bound shows that the write really waited for a reply before it failed. A transport
    // that gave up at once would pass the other checks too.
    EXPECT_GE(Since(start), 1900u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_EQ(transferred, 0u);
}

TEST_F(StubTransportTest, StubThatStopsReadingItsPipesDoesNotHoldAWriteForEver) {
    // After the hello the peer's only thread sleeps: it reads neither the send
    // pipe nor the control pipe, whose writes wait for a reader.
    StartPeer([](ScriptedPeer& peer, const Packet& request) {
        // AnswerHelloGoodbye returns true for both packets, and request[1] is 0 only for the hello
        // (the goodbye has 0xFF there). The sleep therefore starts after the hello has been
        // answered, which lets Open succeed.
        if (AnswerHelloGoodbye(peer, request) && request[1] == 0) peer.Pause(9000);
    });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    // The data write, its announcement and the wait for the acknowledgement
    // each end within the reply wait.
    char data[4] = {1, 2, 3, 4};
    DWORD transferred = 99;
    const DWORD start = GetTickCount();
    EXPECT_FALSE(d->ops.Write(d, 0, data, 4, &transferred, nullptr));
    // Three steps of at most kStubReplyMs each, plus a second of slack for a busy machine.
    EXPECT_LT(Since(start), 3 * kStubReplyMs + 1000);
    EXPECT_EQ(transferred, 0u);
    peer_.reset();  // wakes the peer, so that the close meets no stub at once
}

TEST_F(StubTransportTest, ReadAsksAgainWhilePendingThenReadsTheData) {
    int asked = 0;
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) {
        // The first two requests are told that the read is pending; the third gets its bytes. The
        // data goes into the receive pipe before the reply that ends the read, so it is already
        // there when the client acts on that reply.
        if (++asked < 3) {
            peer.Send(Reply(0, 1));
        } else {
            peer.Data("hello");
            peer.Send(Reply(1, 0));
        }
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    Pending read;
    char buffer[64];
    // The filler shows where the read stopped writing: after five bytes the sixth must still be
    // '#'.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 64, &read.count, &read.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(read.Signalled(5000));
    DWORD got = 0;
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, FALSE));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer, 6), "hello#");

    const auto requests = peer_->requests();
    // The hello and three read requests. The two pending replies each caused one more request.
    ASSERT_EQ(requests.size(), 4u);
    // Command 0x81 with the buffer's size, 64 or 0x40, at offset 4. A repeated request is
    // identical to the first, so the loop compares all three with one string and starts at 1 to
    // skip the hello.
    const std::string expected = Hex(std::string("\x81\0\0\0\x40\0\0\0", 8) + Zeros(24));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(Hex(requests[i]), expected) << i;
}

TEST_F(StubTransportTest, ReadyReplySignalsAtOnceAndReadLastsUntilPendingIsZero) {
    // After a ready reply the wait has no limit: the next reply comes later
    // than the first-reply limit and is still taken.
    g_stubFirstReplyMs = 200;
    // Manual reset and not yet set: it holds back the peer's second reply until the test has seen
    // the read outlast the first-reply limit.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int asked = 0;
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) {
        if (++asked == 1) {
            // Ready and still pending: this signals the caller's event but does not end the read.
            peer.Send(Reply(1, 1));
            return;
        }
        // The limit lets the peer's thread go on by itself if the test ends before it sets the
        // event.
        WaitForSingleObject(release, 10000);
        peer.Data("late");
        peer.Send(Reply(1, 0));
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    Pending read;
    char buffer[16] = {};
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 16, &read.count, &read.overlapped));
    ASSERT_TRUE(read.Signalled(5000));  // the ready reply
    // 600 ms is three times the first-reply limit set above, so a read still bound by that limit
    // would have ended within this wait.
    EXPECT_FALSE(WaitReaderEnd(d->stub->reader[0], 600));  // the read goes on, past 200 ms
    SetEvent(release);
    ASSERT_TRUE(read.Signalled(5000));  // the end of the read
    DWORD got = 0;
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, FALSE));
    EXPECT_EQ(got, 4u);
    // The buffer began as zeros, so the four bytes received are followed by a NUL and can be read
    // as a C string.
    EXPECT_EQ(std::string(buffer), "late");
    CloseHandle(release);
}

TEST_F(StubTransportTest, ReadAnsweredAtOnceAndWriteSignalTheirEventOnce) {
    StartPeer(With([&](ScriptedPeer& peer, const Packet& request) {
        if (request[0] == 0x81) {
            peer.Data("now");
            peer.Send(Reply(1, 0));
        } else {
            // request[4] is the low byte of the announced length, which is enough for these 3-byte
            // writes: each is acknowledged in full.
            peer.Send(Reply(0, 0, request[4]));
        }
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    // The rounds share one device, so a signal, reply or data left over from one round would upset
    // the next.
    for (int round = 0; round < 3; ++round) {
        Pending read;
        char buffer[16] = {};
        EXPECT_FALSE(d->ops.Read(d, 0, buffer, 16, &read.count, &read.overlapped));
        ASSERT_TRUE(read.Signalled(5000));
        DWORD got = 0;
        EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, FALSE));
        EXPECT_EQ(std::string(buffer, got), "now");
        // The one reply was both ready and final. Had each of these set the event, a second signal
        // would still be found here.
        EXPECT_FALSE(read.Signalled());

        Pending write;
        char data[3] = {'a', 'b', 'c'};
        EXPECT_FALSE(d->ops.Write(d, 0, data, 3, &write.count, &write.overlapped));
        ASSERT_TRUE(write.Signalled(5000));
        EXPECT_TRUE(d->ops.GetWriteResult(d, 0, &write.overlapped, &got, FALSE));
        EXPECT_EQ(got, 3u);
        EXPECT_FALSE(write.Signalled());
    }
}

// The transfer calls give the transport records without an event and wait
// through it: such a read runs inside the wait, on the waiting thread, to its
// end whatever "ready" answers come first, or to the wait's limit, which
// cancels it.
TEST_F(StubTransportTest, ReadWithoutAnEventRunsInsideTheWaitToItsEndOrItsLimit) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Set on the test's thread and read on the peer's, hence atomic; asked crosses between the two
    // threads as well.
    std::atomic<bool> stall{false};
    std::atomic<int> asked{0};
    StartPeer(With([&](ScriptedPeer& peer, const Packet& request) {
        if (request[0] != 0x81) {
            peer.Send(Reply(0, 0, request[4]));
        } else if (++asked % 2 == 1) {
            // Odd requests get "ready, still pending" and even ones end the read. The first read
            // uses requests 1 and 2; the second uses 3 and 4, and it is 4 that stalls.
            peer.Send(Reply(1, 1));
        } else {
            if (stall) WaitForSingleObject(release, 10000);
            peer.Data("end");
            peer.Send(Reply(1, 0));
        }
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->ops.Wait, nullptr);
    EXPECT_EQ(d->ops.Wait(d, 0, true, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // no read

    // The zeroed record has no event handle, which is what makes the read run inside Wait.
    OVERLAPPED record = {};
    char buffer[16] = {};
    DWORD got = 99;
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 16, &got, &record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    SetLastError(1234);
    EXPECT_EQ(d->ops.Wait(d, 0, true, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(GetLastError(), 1234u);  // a wait leaves the thread's error alone
    // Two requests prove that the wait went past the ready reply to the read's end.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &record, &got, FALSE));
    EXPECT_EQ(std::string(buffer, got), "end");

    stall = true;
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 16, &got, &record));
    const DWORD start = GetTickCount();
    EXPECT_EQ(d->ops.Wait(d, 0, true, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    const DWORD took = Since(start);
    EXPECT_GE(took, 250u);
    // When the limit runs out the read is cancelled, and that may take up to the grace time before
    // Wait returns; the 800 ms are slack.
    EXPECT_LT(took, 300 + kStubCancelGraceMs + 800);
    // Cancelled and ended: nothing arrived.
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &record, &got, FALSE));
    EXPECT_EQ(got, 0u);
    // Once the flag is clear the read has let go of the buffer and the record, which the write
    // below uses again.
    EXPECT_FALSE(d->stub->reader[0].busy);
    // Only now does the peer's thread go on, with the old read's data and a reply whose count is
    // 0. The 2 bytes expected below must come from the write's own reply.
    SetEvent(release);

    // A write has ended once Write returns.
    char data[2] = {'o', 'k'};
    EXPECT_FALSE(d->ops.Write(d, 0, data, 2, &got, &record));
    EXPECT_EQ(d->ops.Wait(d, 0, false, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(d->ops.GetWriteResult(d, 0, &record, &got, FALSE));
    EXPECT_EQ(got, 2u);
    CloseHandle(release);
}

// Looked at without a wait, a read without an event goes on on the pool: a
// caller that only polls still sees it end.
TEST_F(StubTransportTest, ReadWithoutAnEventThatIsOnlyPolledStillEnds) {
    StartPeer(With([&](ScriptedPeer& peer, const Packet& request) {
        if (request[0] == 0x81) {
            peer.Data("polled");
            peer.Send(Reply(1, 0));
        }
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    OVERLAPPED record = {};
    char buffer[16] = {};
    DWORD got = 0;
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 16, &got, &record));
    const DWORD start = GetTickCount();
    BOOL done = FALSE;
    while (!(done = d->ops.GetReadResult(d, 0, &record, &got, FALSE)) && Since(start) < 5000) {
        // Since runs between the poll and this check, so it must leave the thread's last error
        // alone.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
        Sleep(1);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(std::string(buffer, got), "polled");
}

TEST_F(StubTransportTest, ReadWhoseFirstReplyNeverComesFailsWithBadCommand) {
    // Shortens the wait for a first reply, so that the failure comes quickly; it has to be set
    // before the read starts.
    g_stubFirstReplyMs = 300;
    StartPeer(With([](ScriptedPeer&, const Packet&) {}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    Pending read;
    char buffer[8] = {};
    const DWORD start = GetTickCount();
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 8, &read.count, &read.overlapped));
    ASSERT_TRUE(read.Signalled(5000));
    EXPECT_GE(Since(start), 250u);
    ExpectReadFailed(d, read);
}

TEST_F(StubTransportTest, StubThatStopsAnsweringMidReadFailsTheRead) {
    g_stubFirstReplyMs = 300;
    int asked = 0;
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) {
        // Replies to the first two requests keep the read going, so it is the third request that
        // meets the silence.
        if (++asked <= 2) peer.Send(Reply(0, 1));  // "not yet", then silence
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    Pending read;
    char buffer[8] = {};
    const DWORD start = GetTickCount();
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 8, &read.count, &read.overlapped));
    ExpectReadFailed(d, read, TRUE);
    EXPECT_LT(Since(start), 3000u);
    // Two answered requests and the unanswered one: after the failure the read asks no more.
    EXPECT_EQ(peer_->Count(0x81, 0), 3u);
}

TEST_F(StubTransportTest, PipeIndexTwoFailsEverythingButControlTransferAndKeepsTheError) {
    StartPeer(With([](ScriptedPeer&, const Packet&) {}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    char buffer[4] = {};
    DWORD n = 5;
    OVERLAPPED ov = {};
    // A marker that none of the seven refused calls below may replace; n = 5 serves the same
    // purpose for their counts.
    SetLastError(0x1234);
    EXPECT_FALSE(d->ops.Read(d, 2, buffer, 4, &n, &ov));
    EXPECT_FALSE(d->ops.Write(d, 2, buffer, 4, &n, &ov));
    EXPECT_FALSE(d->ops.Write(d, 2, buffer, 4, &n, nullptr));
    // TRUE asks for a wait, yet the bad index is refused at once.
    EXPECT_FALSE(d->ops.GetReadResult(d, 2, &ov, &n, TRUE));
    EXPECT_FALSE(d->ops.GetWriteResult(d, 2, &ov, &n, TRUE));
    EXPECT_FALSE(d->ops.CancelRead(d, 255, nullptr));
    EXPECT_FALSE(d->ops.CancelWrite(d, 2, nullptr));
    EXPECT_EQ(GetLastError(), 0x1234u);
    EXPECT_EQ(n, 5u);

    // Nothing is sent for a control transfer, and its output stays as it was.
    EXPECT_TRUE(d->ops.ControlTransfer(d, buffer, buffer, 4, &n, &ov));
    EXPECT_EQ(n, 5u);
    // Gives the peer's thread time to record a stray packet; checked at once, the counts could
    // look right too early.
    Sleep(50);
    EXPECT_EQ(peer_->requests().size(), 1u);  // the hello
    EXPECT_EQ(peer_->sent(), "");
}

TEST_F(StubTransportTest, PipeIndexOneHasNoChannel) {
    StartPeer(With([](ScriptedPeer&, const Packet&) {}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    char buffer[4] = {};
    DWORD n = 5;
    Pending r;
    // Index 1 differs from index 2: it is accepted as a pipe, but its channel handles are
    // INVALID_HANDLE_VALUE, so the call fails and does set an error.
    EXPECT_FALSE(d->ops.Read(d, 1, buffer, 4, &n, &r.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(d->ops.Write(d, 1, buffer, 4, &n, &r.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(d->ops.GetWriteResult(d, 1, &r.overlapped, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // No read ever runs there.
    EXPECT_TRUE(d->ops.CancelRead(d, 1, nullptr));
    // Even with TRUE there is nothing to wait for, and the count changes from 5 to 0.
    EXPECT_TRUE(d->ops.GetReadResult(d, 1, &r.overlapped, &n, TRUE));
    EXPECT_EQ(n, 0u);
    Sleep(50);
    EXPECT_EQ(peer_->requests().size(), 1u);
    EXPECT_EQ(peer_->sent(), "");
}

TEST_F(StubTransportTest, GetReadResultWithNoReadStartedIsTrueWithNothing) {
    StartPeer(With([](ScriptedPeer&, const Packet&) {}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    ASSERT_FALSE(d->stub->reader[0].busy);

    DWORD n = 77;
    OVERLAPPED ov = {};
    const DWORD start = GetTickCount();
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &ov, &n, TRUE));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(d->ops.CancelRead(d, 0, nullptr));
    // Covers both calls above: neither the waiting result nor the cancel may block when no read is
    // running.
    EXPECT_LT(Since(start), 100u);
}

TEST_F(StubTransportTest, ReadWithoutOverlappedDoesNothing) {
    StartPeer(With([](ScriptedPeer&, const Packet&) {}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    char buffer[4] = {'a', 'b', 'c', 'd'};
    DWORD n = 77;
    // Unlike Write, which blocks without an OVERLAPPED, Read reports success here and leaves the
    // count and the buffer as they were.
    EXPECT_TRUE(d->ops.Read(d, 0, buffer, 4, &n, nullptr));
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    Sleep(50);
    EXPECT_EQ(peer_->requests().size(), 1u);
}

TEST_F(StubTransportTest, HelloTextBecomesThePathAndIsCutAt24) {
    struct Case {
        std::string text;
        std::string path;
    };
    const Case cases[] = {
        {"X", "X"},
        {"ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},  // no NUL in the field
    };
    for (const Case& c : cases) {
        Packet hello = Reply(0, 0, 0, c.text);
        StartPeer([&](ScriptedPeer& peer, const Packet& request) {
            peer.Send(request[1] == 0 ? hello : Reply(0, 0));
        });
        IoDevice* d = Open();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->path), c.path);
        // Everything behind the text must be NUL. For the 24-letter name this shows that the path
        // is terminated although the reply field had no room for a NUL.
        EXPECT_EQ(std::count(d->path + c.path.size(), d->path + sizeof d->path, '\0'),
                  static_cast<long>(sizeof d->path - c.path.size()));
        EXPECT_EQ(d->mainHandle == INVALID_HANDLE_VALUE, false);
        EXPECT_EQ(d->writeChannel[1], INVALID_HANDLE_VALUE);
        EXPECT_EQ(d->readChannel[1], INVALID_HANDLE_VALUE);
        EXPECT_EQ(d->winusbInterface, INVALID_HANDLE_VALUE);
        // Closes while hello is still in scope, because the handler refers to it, and before the
        // next round starts another peer.
        Close(d);
    }
}

TEST_F(StubTransportTest, CloseSaysGoodbyeAndPauses) {
    bool answerGoodbye = true;
    StartPeer([&](ScriptedPeer& peer, const Packet& request) {
        if (request[1] == 0 || answerGoodbye) peer.Send(Reply(0, 0));
    });
    for (bool answer : {true, false}) {
        answerGoodbye = answer;
        // One peer serves both rounds, so its list keeps growing: before is 0 in the first round
        // and 2 in the second.
        const size_t before = peer_->requests().size();
        IoDevice* d = Open();
        ASSERT_NE(d, nullptr);
        const DWORD start = GetTickCount();
        Close(d);
        const DWORD took = Since(start);
        // Both closes pause for about half a second; the unanswered one first waits for its reply,
        // which raises the lower bound to 2400 ms.
        EXPECT_GE(took, answer ? 450u : 2400u) << "answered: " << answer;
        EXPECT_LT(took, answer ? 2000u : 4000u) << "answered: " << answer;
        const auto requests = peer_->requests();
        ASSERT_EQ(requests.size(), before + 2);
        // The goodbye has command 0 like the hello and differs only in its argument, 0xFF.
        EXPECT_EQ(Hex(requests.back()), Hex(std::string("\0\xFF\0\0\0\0\0\0", 8) + Zeros(24)));
        EXPECT_EQ(Hex(requests[before]), Hex(Zeros(32)));  // the hello
        // Each session leaves two requests, so before / 2 + 1 is 1 and then 2. Waiting here lets
        // the peer finish with this client before the next Open.
        EXPECT_TRUE(peer_->WaitForSessionsEnded(static_cast<int>(before / 2 + 1), 2000));
    }
}

}  // namespace
}  // namespace stubtest
