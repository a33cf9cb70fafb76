// Tandrelo_RecvDualPipe over every transport with two input pipes.
#include <gtest/gtest.h>

#include <thread>

#include "transfer_fixture.h"

namespace transfer {
namespace {

// One pipe's half of a dual receive. The status starts as 0xDEAD, so one the call failed to write
// would show up in the checks.
struct Slot {
    std::string buffer;
    int32_t length = 0;
    StatusCode status = 0xDEAD;
    // The buffer gets at least one byte, so that &buffer[0] points at real storage even for a zero
    // or negative capacity. length still passes the capacity on unchanged.
    void Reset(int32_t capacity) {
        buffer.assign(capacity > 0 ? capacity : 1, '\xCC');
        length = capacity;
        status = 0xDEAD;
    }
    // Lengths are signed in this call; a negative one counts as empty here instead of turning into
    // a huge substr count.
    std::string data() const { return buffer.substr(0, length > 0 ? length : 0); }
};

class DualTest : public TransferTest {
protected:
    // Unless told otherwise, slot a reads pipe 0 and slot b pipe 1. The return value is the status
    // of the call as a whole; each slot holds the status and length of its own pipe.
    StatusCode Receive(DWORD timeout, int32_t capacityA = 64, int32_t capacityB = 64,
                       uint32_t pipeA = 0, uint32_t pipeB = 1) {
        a.Reset(capacityA);
        b.Reset(capacityB);
        const DWORD start = GetTickCount();
        const StatusCode status =
            Tandrelo_RecvDualPipe(handle(), pipeA, &a.buffer[0], &a.length, &a.status, pipeB,
                                  &b.buffer[0], &b.length, &b.status, timeout);
        elapsed = GetTickCount() - start;
        return status;
    }
    Slot a, b;
    DWORD elapsed = 0;
};

class DualTwoPipesTest : public DualTest {
protected:
    void SetUp() override {
        DualTest::SetUp();
        Attach(2);
    }
};

TEST_P(DualTwoPipesTest, BothPipesAnswer) {
    sim().Send(0, "from A");
    sim().Send(1, "from B, longer");
    EXPECT_EQ(Receive(3000), Ok);
    EXPECT_EQ(a.status, Ok);
    EXPECT_EQ(b.status, Ok);
    EXPECT_EQ(a.data(), "from A");
    EXPECT_EQ(b.data(), "from B, longer");
    EXPECT_EQ(log().Count(), 0u);
}

// The second wait is short: once A is done, B gets 100 ms and not a fresh time-out. Here that is
// about 200 + 100 = 300 ms in all, and the 280 ms below allow for coarse ticks.
TEST_P(DualTwoPipesTest, SilentSecondPipeTimesOutShortlyAfterTheFirst) {
    sim().Send(0, "A only", 200);
    SetLastError(0x77);
    // One silent pipe makes the whole call Timeout although A succeeded, so a caller has to read
    // both statuses to learn what arrived.
    EXPECT_EQ(Receive(3000), Timeout);
    // Not set back: what letting B's cancelled read finish left.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(a.status, Ok);
    EXPECT_EQ(a.data(), "A only");
    EXPECT_EQ(b.status, Timeout);
    // A took about 200 ms; B had 100 ms more, not the caller's 3 seconds.
    EXPECT_GE(elapsed, 280u);
    EXPECT_LT(elapsed, 1500u);
    EXPECT_EQ(device()->LastStatus, Timeout);
    EXPECT_EQ(device()->Broken, 0u);
    const auto lines = log().Entries();
    ASSERT_EQ(lines.size(), 1u);
    // The log uses this shorter name, not that of the function called, Tandrelo_RecvDualPipe.
    EXPECT_EQ(lines[0].name, "Tandrelo_RecvDual");
    EXPECT_EQ(lines[0].status, 0x2021000Fu);
    EXPECT_EQ(lines[0].osError, static_cast<unsigned>(ERROR_OPERATION_ABORTED));

    // B's cancelled read took nothing: its bytes reach the next receive.
    sim().Send(1, "B late");
    char buffer[16];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(Tandrelo_RecvDataPipe(handle(), 1, buffer, &length, 3000), Ok);
    EXPECT_EQ(std::string(buffer, length), "B late");
}

// Here A uses up the caller's full 300 ms. B's answer came long before and is still delivered with
// Ok, since the two reads run side by side.
TEST_P(DualTwoPipesTest, SilentFirstPipeTimesOutWhileTheSecondAnswered) {
    sim().Send(1, "B here");
    EXPECT_EQ(Receive(300), Timeout);
    EXPECT_EQ(a.status, Timeout);
    EXPECT_EQ(b.status, Ok);
    EXPECT_EQ(b.data(), "B here");
    EXPECT_GE(elapsed, 280u);
}

TEST_P(DualTwoPipesTest, BadArgumentsStartNoRead) {
    sim().Send(0, "untouched");
    char buffer[8];
    int32_t length = 8, zero = 0, negative = -5;
    // Any value but Ok will do: the checks below need to see that the call wrote over it.
    StatusCode sa = 7, sb = 7;
    struct Case {
        const char* what;
        void* bufferA;
        int32_t* lengthA;
        void* bufferB;
        int32_t* lengthB;
        uint32_t pipeB;
    };
    const Case cases[] = {
        {"null buffer B", buffer, &length, nullptr, &length, 1},
        {"null buffer A", nullptr, &length, buffer, &length, 1},
        {"null length A", buffer, nullptr, buffer, &length, 1},
        {"capacity 0 on B", buffer, &length, buffer, &zero, 1},
        {"negative capacity on A", buffer, &negative, buffer, &length, 1},
        {"pipe 2 on B", buffer, &length, buffer, &length, 2},
    };
    for (const Case& c : cases) {
        sa = sb = 7;
        EXPECT_EQ(Tandrelo_RecvDualPipe(handle(), 0, c.bufferA, c.lengthA, &sa, c.pipeB, c.bufferB,
                                        c.lengthB, &sb, 1000),
                  BadParameter)
            << c.what;
        // Both statuses are set to Ok even though the call is refused. They say nothing about
        // success until the return value has been looked at.
        EXPECT_EQ(sa, Ok) << c.what;
        EXPECT_EQ(sb, Ok) << c.what;
    }
    // A null status pointer is never written through.
    EXPECT_EQ(Tandrelo_RecvDualPipe(handle(), 0, buffer, &length, nullptr, 1, buffer, &length, &sb,
                                    1000),
              BadParameter);
    // Six cases from the table and the call with the null status pointer.
    EXPECT_EQ(log().Count(), 7u);
    EXPECT_EQ(device()->LastStatus, BadParameter);
    // Refused lengths are left as the caller set them; they are not reset to 0.
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(negative, -5);

    // No read ran: the bytes are still there for the next receive.
    char next[16];
    uint32_t nextLength = sizeof next;
    EXPECT_EQ(Tandrelo_RecvData(handle(), next, &nextLength, 3000), Ok);
    EXPECT_EQ(std::string(next, nextLength), "untouched");
}

INSTANTIATE_TEST_SUITE_P(Transports, DualTwoPipesTest, ::testing::ValuesIn(AllKinds()), KindName);

// Only pipe 0 exists on this device, so a read on pipe 1 fails as soon as it is started.
class DualOnePipeTest : public DualTest {
protected:
    void SetUp() override {
        DualTest::SetUp();
        Attach(1);
    }
};

TEST_P(DualOnePipeTest, ImmediateFailureOfABreaksTheDeviceWhileBStillRuns) {
    // Pipe 1 has no channel on this device: A fails at once.
    sim().Send(0, "B got it", 30);
    // The pipes are swapped: A takes the missing pipe 1 and B takes pipe 0. A's failure does not
    // stop B, whose reply after 30 ms falls within its 100 ms. The result is IoError and the
    // device counts as broken, yet B's data is good.
    EXPECT_EQ(Receive(3000, 64, 64, 1, 0), IoError);
    EXPECT_EQ(a.status, IoError);
    EXPECT_EQ(b.status, Ok);
    EXPECT_EQ(b.data(), "B got it");
    EXPECT_EQ(device()->Broken, 1u);
    EXPECT_LT(elapsed, 1500u);
    EXPECT_EQ(log().Count(), 1u);
}

// With A finished at once there is no first wait to lengthen B's time. B is cancelled after about
// 100 ms, and the reply due at 1000 ms comes too late.
TEST_P(DualOnePipeTest, ImmediateFailureOfALeavesBOnlyItsHundredMilliseconds) {
    // B's reply comes a second after the reads start, well within A's
    // time-out; B's 100 ms began with the reads.
    sim().Send(0, "too late", 1000);
    EXPECT_EQ(Receive(3000, 64, 64, 1, 0), IoError);
    EXPECT_EQ(a.status, IoError);
    EXPECT_EQ(b.status, Timeout);
    EXPECT_GE(elapsed, 90u);
    EXPECT_LT(elapsed, 1000u);
    // The two differ here: the call returns A's IoError, while the device record ends up with B's
    // Timeout.
    EXPECT_EQ(device()->LastStatus, Timeout);
    EXPECT_EQ(device()->Broken, 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, DualOnePipeTest, ::testing::ValuesIn(AllKinds()), KindName);

// Even without a device the statuses are written, going from 7 to Ok, and the failure is logged.
// Only the return value tells the caller that nothing was received.
TEST(DualHandleTest, HandleThatIsNotOpenIsBadHandleWithStatusesOk) {
    PrivateLog log;
    char buffer[8];
    int32_t length = 8;
    StatusCode sa = 7, sb = 7;
    EXPECT_EQ(Tandrelo_RecvDualPipe(reinterpret_cast<void*>(0x10), 0, buffer, &length, &sa, 1, buffer,
                                    &length, &sb, 100),
              BadHandle);
    EXPECT_EQ(sa, Ok);
    EXPECT_EQ(sb, Ok);
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.Entries()[0].name, "Tandrelo_RecvDual");
}

}  // namespace
}  // namespace transfer
