// The exported transfer calls against stubs that answer what no stub program
// should: time-outs hold whatever the stub says after "ready", a collect
// without wait never blocks, and no call reports what did not happen.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "stub_fixture.h"

namespace stubtest {
namespace {

constexpr DWORD kTimeout = 200;
// What the scheduling of the threads involved may add to a bound.
constexpr DWORD kSlack = 800;

class StubCallsTest : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        // A read that is never answered fails this soon instead of in a
        // minute; none of the bounds below depends on it.
        g_stubFirstReplyMs = 4000;
    }

    // Runs call on a thread of its own and returns how long it took. A call
    // still running after limitMs is released by taking the peer away, which
    // fails every exchange, so that a call held for ever fails the test
    // instead of hanging it.
    DWORD Bounded(const std::function<void()>& call, DWORD limitMs) {
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD took = 0;
        const DWORD start = GetTickCount();
        std::thread worker([&] {
            call();
            took = Since(start);
            SetEvent(done);
        });
        if (WaitForSingleObject(done, limitMs) != WAIT_OBJECT_0) peer_.reset();
        worker.join();
        CloseHandle(done);
        return took;
    }

    std::vector<testkit::LogEntry> Lines() const { return lib_.LogEntries(); }
};

// Hello and goodbye as a stub answers them; the rest is the test's.
ScriptedPeer::Handler With(std::function<void(ScriptedPeer&, const Packet&)> rest) {
    return [rest](ScriptedPeer& peer, const Packet& request) {
        if (!AnswerHelloGoodbye(peer, request)) rest(peer, request);
    };
}

TEST_F(StubCallsTest, EveryBlockingReceiveEndsAtItsTimeOutWhateverFollowsAReadyAnswer) {
    using Receive = std::function<StatusCode(IoDevice*)>;
    struct Call {
        const char* name;
        Receive receive;
    };
    const Call calls[] = {
        {"Tandrelo_RecvData",
         [](IoDevice* d) {
             char buffer[16];
             uint32_t length = sizeof buffer;
             return Tandrelo_RecvData(d->handle, buffer, &length, kTimeout);
         }},
        {"Tandrelo_RecvDataPipe",
         [](IoDevice* d) {
             char buffer[16];
             uint32_t length = sizeof buffer;
             return Tandrelo_RecvDataPipe(d->handle, 0, buffer, &length, kTimeout);
         }},
        {"Tandrelo_RecvDammy",
         [](IoDevice* d) {
             char buffer[16];
             uint32_t length = sizeof buffer;
             return Tandrelo_RecvDammy(d->handle, buffer, &length, kTimeout);
         }},
        {"Tandrelo_RecvStrcode",
         [](IoDevice* d) {
             char text[4 * 16 + 1];
             const uint32_t count = 16;
             return Tandrelo_RecvStrcode(d->handle, text, &count, kTimeout);
         }},
        {"Tandrelo_RecvDataEx",
         [](IoDevice* d) {
             std::vector<char> buffer(2048);
             uint32_t length = static_cast<uint32_t>(buffer.size());
             return Tandrelo_RecvDataEx(d->handle, buffer.data(), &length, kTimeout, nullptr, 0);
         }},
    };
    // After its first "ready, not yet" a stub falls silent, or answers
    // "ready, not yet" to every request for ever.
    for (const bool forever : {false, true}) {
        SCOPED_TRACE(forever ? "ready for ever" : "ready, then silence");
        std::atomic<bool> friendly{false};
        std::atomic<int> asked{0};
        StartPeer(With([&, forever](ScriptedPeer& peer, const Packet&) {
            if (friendly) {
                peer.Data("fine");
                peer.Send(Reply(1, 0));
            } else if (forever || ++asked % 2 == 1) {
                peer.Send(Reply(1, 1));
            }
        }));
        IoDevice* d = Open();
        ASSERT_NE(d, nullptr);
        for (const Call& call : calls) {
            StatusCode status = Ok;
            const DWORD took = Bounded([&] { status = call.receive(d); }, 6000);
            EXPECT_EQ(status, Timeout) << call.name;
            EXPECT_LT(took, kTimeout + kStubCancelGraceMs + kSlack) << call.name;
            // The read was cancelled and has ended; the device stays usable.
            EXPECT_FALSE(d->stub->reader[0].busy) << call.name;
            EXPECT_EQ(d->Broken, 0u) << call.name;
        }
        ASSERT_NE(peer_, nullptr);
        friendly = true;
        char buffer[16];
        uint32_t length = sizeof buffer;
        EXPECT_EQ(Tandrelo_RecvData(d->handle, buffer, &length, 3000), Ok);
        EXPECT_EQ(std::string(buffer, length), "fine");
        Close(d);
        peer_.reset();  // its handler uses this round's flags
    }
}

TEST_F(StubCallsTest, ChunkedReceiveAppliesItsTimeOutToTheChunkAfterAReadyAnswer) {
    // The first chunk comes after a "ready, not yet", which signals the
    // chunk's event a second time; the next chunk never comes.
    const std::string chunk = std::string(512, 'c');
    std::atomic<int> asked{0};
    std::atomic<bool> friendly{false};
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) {
        const int n = ++asked;
        if (friendly) {
            peer.Data("fine");
            peer.Send(Reply(1, 0));
        } else if (n == 1) {
            peer.Send(Reply(1, 1));
        } else if (n == 2) {
            peer.Data(chunk);
            peer.Send(Reply(1, 0));
        }
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    static std::vector<uint32_t> totals;
    totals.clear();
    struct Progress {
        static void __stdcall Record(uintptr_t, uint32_t total) { totals.push_back(total); }
    };
    std::vector<char> buffer(2048, '#');
    uint32_t length = static_cast<uint32_t>(buffer.size());
    const DWORD start = GetTickCount();
    EXPECT_EQ(Tandrelo_RecvDataEx(d->handle, buffer.data(), &length, 300, Progress::Record, 0), Timeout);
    EXPECT_LT(Since(start), 300 + kStubCancelGraceMs + kSlack);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(std::string(buffer.data(), 512), chunk);
    EXPECT_EQ(std::string(buffer.data() + 512, 2048 - 512), Zeros(2048 - 512));
    EXPECT_EQ(totals, std::vector<uint32_t>{512});
    EXPECT_EQ(d->Broken, 0u);
    EXPECT_FALSE(d->stub->reader[0].busy);

    friendly = true;
    char next[16];
    uint32_t nextLength = sizeof next;
    EXPECT_EQ(Tandrelo_RecvData(d->handle, next, &nextLength, 3000), Ok);
    EXPECT_EQ(std::string(next, nextLength), "fine");
}

TEST_F(StubCallsTest, CollectWithoutWaitAnswersAtOnceWhileTheReadRuns) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> asked{0};
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) {
        if (++asked == 1) {
            peer.Send(Reply(1, 1));
            return;
        }
        WaitForSingleObject(release, 5000);
        peer.Data("done");
        peer.Send(Reply(1, 0));
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[16] = {};
    // The start's count is the caller's for the call only: the read that goes
    // on writes the collect's count, never this one.
    uint32_t started = 0x5A5A5A5A;
    uint32_t transferred = 0;
    ASSERT_FALSE(Tandrelo_RecvPipe(d->handle, 0, buffer, sizeof buffer, &started, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Signalled by the "ready" answer; the read goes on.
    ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 3000), WAIT_OBJECT_0);
    int collected = -1;
    DWORD error = 0;
    const DWORD took = Bounded(
        [&] {
            collected = Tandrelo_GetRecvOverlappedResult(d->handle, 0, &overlapped, &transferred, FALSE);
            error = GetLastError();
        },
        3000);
    EXPECT_EQ(collected, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_LT(took, 200u);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "Tandrelo_GetRecvOverlappedResult");
    EXPECT_EQ(lines[0].osError, static_cast<unsigned>(ERROR_IO_INCOMPLETE));

    // With wait it returns when the read has ended.
    SetEvent(release);
    EXPECT_TRUE(Tandrelo_GetRecvOverlappedResult(d->handle, 0, &overlapped, &transferred, TRUE));
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(std::string(buffer), "done");
    EXPECT_EQ(started, 0x5A5A5A5Au);
    CloseHandle(overlapped.hEvent);
    CloseHandle(release);
}

// Reads answered at once, reads answered "ready" first, and writes, in every
// order: a read's early "ready" never ends the next transfer early.
TEST_F(StubCallsTest, ReadsWithAndWithoutAReadyAnswerAndWritesInAnyOrder) {
    std::atomic<bool> readyFirst{false};
    std::atomic<bool> answeredReady{false};
    StartPeer(With([&](ScriptedPeer& peer, const Packet& request) {
        if (request[0] != 0x81) {
            peer.Send(Reply(0, 0, request[4]));
        } else if (readyFirst && !answeredReady) {
            answeredReady = true;
            peer.Send(Reply(1, 1));
        } else {
            peer.Data("data");
            peer.Send(Reply(1, 0));
        }
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    enum Kind { ReadAtOnce, Write, ReadAfterReady };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {{"read", ReadAtOnce},
                          {"write", Write},
                          {"read after ready", ReadAfterReady},
                          {"read", ReadAtOnce},
                          {"read after ready", ReadAfterReady},
                          {"write", Write}};
    for (int round = 0; round < 10; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            readyFirst = c.kind == ReadAfterReady;
            answeredReady = false;
            char buffer[16] = {};
            uint32_t length = c.kind == Write ? 4 : sizeof buffer;
            const StatusCode status = c.kind == Write ? Tandrelo_SendData(d->handle, "abcd", &length, 3000)
                                                      : Tandrelo_RecvData(d->handle, buffer, &length, 3000);
            ASSERT_EQ(status, Ok);
            if (c.kind == Write) {
                EXPECT_EQ(length, 4u);
            } else {
                EXPECT_EQ(std::string(buffer, length), "data");
                EXPECT_EQ(answeredReady.load(), c.kind == ReadAfterReady);
            }
        }
    }
}

TEST_F(StubCallsTest, SendReportsNoMoreThanItSentWhateverTheAcknowledgementSays) {
    std::atomic<uint32_t> acknowledge{0};
    StartPeer(With([&](ScriptedPeer& peer, const Packet&) { peer.Send(Reply(0, 0, acknowledge)); }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    struct Case {
        uint32_t acknowledged;
        uint32_t reported;
    };
    for (const Case& c : {Case{0xFFFFFFFF, 5}, Case{6, 5}, Case{5, 5}, Case{3, 3}, Case{0, 0}}) {
        acknowledge = c.acknowledged;
        uint32_t length = 5;
        EXPECT_EQ(Tandrelo_SendData(d->handle, "abcde", &length, 1000), Ok) << c.acknowledged;
        EXPECT_EQ(length, c.reported) << c.acknowledged;
    }
}

TEST_F(StubCallsTest, StrayReplyIsNotTakenAsTheNextAcknowledgement) {
    // The stub answers the hello twice.
    HANDLE strayed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    StartPeer([&](ScriptedPeer& peer, const Packet& request) {
        if (request[0] == 0 && request[1] == 0) {
            peer.Send(Reply(0, 0, 0, "PeerStub"));
            peer.Send(Reply(0, 0, 0, "PeerStub"));
            SetEvent(strayed);
        } else if (!AnswerHelloGoodbye(peer, request)) {
            peer.Send(Reply(0, 0, request[4]));
        }
    });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(WaitForSingleObject(strayed, 3000), WAIT_OBJECT_0);
    for (const char* data : {"abcde", "xyz"}) {
        uint32_t length = static_cast<uint32_t>(std::strlen(data));
        EXPECT_EQ(Tandrelo_SendData(d->handle, data, &length, 1000), Ok) << data;
        EXPECT_EQ(length, std::strlen(data)) << data;
    }
    CloseHandle(strayed);
}

TEST_F(StubCallsTest, DataWriteThatFailsFailsTheSend) {
    // The stub takes nothing from its send pipe and acknowledges as much.
    StartPeer([](ScriptedPeer& peer, const Packet& request) {
        if (!AnswerHelloGoodbye(peer, request)) {
            peer.Send(Reply(0, 0, 0));
        } else if (request[1] == 0) {
            peer.DropDataPipes();
        }
    });
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    uint32_t length = 5;
    EXPECT_EQ(Tandrelo_SendData(d->handle, "abcde", &length, 1000), IoError);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(d->Broken, 1u);
    EXPECT_NE(d->LastOsError, 0u);
    // Bytes that did not go are not announced.
    Sleep(50);
    EXPECT_EQ(peer_->Count(0x01, 0), 0u);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].status, static_cast<unsigned>(IoError));
    EXPECT_EQ(lines[1].osError, d->LastOsError);
}

TEST_F(StubCallsTest, DataReadThatFailsFailsTheReceive) {
    // "The data is there", and the receive pipe is gone.
    StartPeer(With([](ScriptedPeer& peer, const Packet&) {
        peer.DropDataPipes();
        peer.Send(Reply(1, 0));
    }));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = sizeof buffer;
    EXPECT_EQ(Tandrelo_RecvData(d->handle, buffer, &length, 3000), IoError);
    const DWORD error = GetLastError();
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), Zeros(sizeof buffer));
    EXPECT_NE(error, 0u);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(d->LastOsError, error);
    EXPECT_EQ(d->Broken, 1u);
}

TEST_F(StubCallsTest, DualReceiveAlwaysBreaksTheDevice) {
    // The stub serves one read on pipe 0 and has no pipe 1: slot B is refused
    // whichever pipe it names.
    struct Case {
        uint32_t pipeB;
        DWORD errorB;
        const char* dataA;  // what slot A receives
    };
    const Case cases[] = {
        // B's failure cancels A's read on the same pipe: A ends Ok with nothing.
        {0, ERROR_BUSY, ""},
        {1, ERROR_INVALID_HANDLE, "A data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeB);
        const bool answer = c.dataA[0] != '\0';
        StartPeer(With([answer](ScriptedPeer& peer, const Packet&) {
            if (!answer) return;
            peer.Data("A data");
            peer.Send(Reply(1, 0));
        }));
        IoDevice* d = Open();
        ASSERT_NE(d, nullptr);
        char a[16], b[16];
        int32_t lengthA = sizeof a, lengthB = sizeof b;
        StatusCode statusA = 7, statusB = 7;
        const DWORD start = GetTickCount();
        EXPECT_EQ(Tandrelo_RecvDualPipe(d->handle, 0, a, &lengthA, &statusA, c.pipeB, b, &lengthB, &statusB,
                                        5000),
                  IoError);
        EXPECT_LT(Since(start), kStubCancelGraceMs + kSlack);
        EXPECT_EQ(statusA, Ok);
        EXPECT_EQ(std::string(a, lengthA), c.dataA);
        EXPECT_EQ(statusB, IoError);
        EXPECT_EQ(d->LastOsError, c.errorB);
        EXPECT_EQ(d->Broken, 1u);
        EXPECT_FALSE(d->stub->reader[0].busy);
        uint32_t length = sizeof a;
        EXPECT_EQ(Tandrelo_RecvData(d->handle, a, &length, 100), NoDevice);
        Close(d);
    }
}

TEST_F(StubCallsTest, PassThroughReadWithoutARecordIsPassedOnAndDoesNothing) {
    StartPeer(With([](ScriptedPeer&, const Packet&) {}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    char buffer[4] = {'a', 'b', 'c', 'd'};
    uint32_t transferred = 77;
    EXPECT_TRUE(Tandrelo_RecvPipe(d->handle, 0, buffer, sizeof buffer, &transferred, nullptr));
    EXPECT_EQ(transferred, 77u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_TRUE(Lines().empty());
    Sleep(50);
    EXPECT_EQ(peer_->requests().size(), 1u);  // the hello
}

}  // namespace
}  // namespace stubtest
