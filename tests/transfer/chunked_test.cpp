// Tandrelo_RecvDataEx over every transport: chunking, progress, end rules,
// and no read left running when it returns.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "transfer_fixture.h"

namespace transfer {
namespace {

constexpr DWORD kLong = 3000;

// Records the length of every read the call asks the transport for.
struct ReadSizes {
    // Static, because the replacement read gets only the transport's own arguments and no pointer
    // to a recorder. Install() therefore starts the list afresh for each test.
    static TransportOps original;
    static std::vector<DWORD> lengths;
    static BOOL Read(IoDevice* d, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
                     OVERLAPPED* overlapped) {
        // Noted before the read is passed on, so a read that stays pending or fails at once is
        // counted as well.
        lengths.push_back(length);
        return original.Read(d, pipe, buffer, length, transferred, overlapped);
    }
    // Saves the whole table before swapping Read, so the hook can forward to the real read while
    // the other operations stay as they were. Call it once per attached device: a second call on
    // the same one would save the hook as the original, and Read would then call itself without
    // end.
    static void Install(IoDevice* d) {
        original = d->ops;
        lengths.clear();
        d->ops.Read = Read;
    }
};
TransportOps ReadSizes::original;
std::vector<DWORD> ReadSizes::lengths;

// The callback is a plain function, so the object travels as the integer user value and is cast
// back here. It must stay alive until the receive has returned.
struct Progress {
    std::vector<uint32_t> totals;
    static void __stdcall Callback(uintptr_t user, uint32_t total) {
        reinterpret_cast<Progress*>(user)->totals.push_back(total);
    }
};

class ChunkedTest : public TransferTest {
protected:
    // Attach() comes before Install(), which patches the operations of the device just attached.
    void SetUp() override {
        TransferTest::SetUp();
        Attach(1);
        ReadSizes::Install(device());
    }

    // Runs one receive and leaves its results in the members. The buffer is filled with 0xCC
    // first, so bytes the call cleared to zero can be told from bytes it never touched. length
    // goes in as the capacity and comes back as the number of bytes received.
    StatusCode Receive(uint32_t capacity, DWORD timeout, bool withProgress = true) {
        buffer.assign(capacity, '\xCC');
        length = capacity;
        progress.totals.clear();
        const DWORD start = GetTickCount();
        const StatusCode status =
            Tandrelo_RecvDataEx(handle(), &buffer[0], &length, timeout,
                                withProgress ? Progress::Callback : nullptr,
                                reinterpret_cast<uintptr_t>(&progress));
        elapsed = GetTickCount() - start;
        return status;
    }

    std::string buffer;
    uint32_t length = 0;
    Progress progress;
    DWORD elapsed = 0;
};

// 1300 bytes come as 512, 512 and 276, and the running totals are 512, 1024 and 1300. The last
// chunk is shorter than was asked for, which ends the reply with Ok long before the buffer is
// full.
TEST_P(ChunkedTest, ReplyArrivesInChunksWithProgressAfterEach) {
    const std::string reply = Pattern(1300);
    sim().Send(0, reply);
    EXPECT_EQ(Receive(4096, kLong), Ok);
    EXPECT_EQ(length, 1300u);
    // The tail is zero and not 0xCC: the call clears the part of the buffer that no data reached.
    EXPECT_EQ(buffer, reply + std::string(4096 - 1300, '\0'));
    EXPECT_EQ(progress.totals, (std::vector<uint32_t>{512, 1024, 1300}));
    EXPECT_EQ(log().Count(), 0u);
}

TEST_P(ChunkedTest, NullProgressChangesNothingElse) {
    const std::string reply = Pattern(1300, 5);
    sim().Send(0, reply);
    EXPECT_EQ(Receive(4096, kLong, false), Ok);
    EXPECT_EQ(length, 1300u);
    EXPECT_EQ(buffer.substr(0, 1300), reply);
}

// A read asks for 512 bytes or for what is left of the capacity, whichever is less. With a
// capacity of 1000 that gives 512 and then 488; with 1024 it gives two full chunks and no third
// read of length zero.
TEST_P(ChunkedTest, ReadsAskForChunksOfTheRemainingCapacity) {
    struct Case {
        uint32_t capacity;
        size_t reply;
        uint32_t length;
        std::vector<DWORD> firstReads;
    };
    const Case cases[] = {
        {300, 300, 300, {300}},
        {1000, 1200, 1000, {512, 488}},
        {1024, 2000, 1024, {512, 512}},
    };
    for (const Case& c : cases) {
        // Whatever the device sent beyond the capacity is not for this call.
        sim().Send(0, Pattern(c.reply, static_cast<int>(c.capacity)));
        // Forgets the reads of the round before, which would otherwise stand in front of this
        // case's own.
        ReadSizes::lengths.clear();
        EXPECT_EQ(Receive(c.capacity, kLong), Ok) << c.capacity;
        EXPECT_EQ(length, c.length) << c.capacity;
        EXPECT_EQ(buffer, Pattern(c.reply, static_cast<int>(c.capacity)).substr(0, c.length))
            << c.capacity;
        EXPECT_EQ(ReadSizes::lengths, c.firstReads) << c.capacity;
        // A full buffer ends the call without waiting for more.
        EXPECT_LT(elapsed, kLong / 2) << c.capacity;
        // Drain what is left for the next case.
        std::string rest(c.reply, '\0');
        uint32_t restLength = static_cast<uint32_t>(rest.size());
        // Needed only where the reply exceeds the capacity, by 200 bytes in the second case and
        // 976 in the third. After the first there is nothing to drain, and the call would just sit
        // out its time-out.
        if (c.reply > c.length) Tandrelo_RecvDammy(handle(), &rest[0], &restLength, 300);
    }
}

// A chunk of exactly 512 bytes is full and so does not show that the reply is over. The call goes
// on reading until an empty chunk says so or the time-out strikes; either way the 512 bytes are
// kept.
TEST_P(ChunkedTest, ReplyOfExactlyOneChunkEndsWithAnEmptyChunkOrTimesOut) {
    const std::string reply = Pattern(512);
    sim().Send(0, reply);
    // The result tells whether this transport delivers an empty transfer at all, and so which of
    // the two endings to expect.
    const bool zeroLength = sim().SendZeroLength(0, 50);
    const StatusCode status = Receive(2048, 500);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(buffer, reply + std::string(2048 - 512, '\0'));
    if (zeroLength) {
        EXPECT_EQ(status, Ok);
        // The empty chunk is reported too, with the total unchanged, hence 512 twice.
        EXPECT_EQ(progress.totals, (std::vector<uint32_t>{512, 512}));
    } else {
        EXPECT_EQ(status, Timeout);
        EXPECT_EQ(progress.totals, (std::vector<uint32_t>{512}));
        // The time-out is 500 ms; the 50 ms of slack allow for the coarse steps of GetTickCount.
        EXPECT_GE(elapsed, 450u);
    }
}

// A time-out with no data still clears the buffer and sets length to 0, and progress is not
// called. The device is not marked broken, so it can be used again.
TEST_P(ChunkedTest, SilenceTimesOutWithNothing) {
    EXPECT_EQ(Receive(1024, 200), Timeout);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer, std::string(1024, '\0'));
    EXPECT_TRUE(progress.totals.empty());
    EXPECT_EQ(device()->LastStatus, Timeout);
    EXPECT_EQ(device()->Broken, 0u);
    ASSERT_EQ(log().Count(), 1u);
    EXPECT_EQ(log().Entries()[0].name, "Tandrelo_RecvDataEx");
}

TEST_P(ChunkedTest, TimeoutLeavesTheErrorOfTheCancelledReads) {
    // One read in flight, and two.
    for (uint32_t capacity : {300u, 1024u}) {
        // A marker value: finding ERROR_OPERATION_ABORTED afterwards proves that the call itself
        // changed the last error.
        SetLastError(0x77);
        // A capacity of 300 fits in one read, while 1024 needs two of 512, so both counts of
        // cancelled reads are covered.
        EXPECT_EQ(Receive(capacity, 100), Timeout) << capacity;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << capacity;
    }
    const auto lines = log().Entries();
    ASSERT_EQ(lines.size(), 2u);
    for (const testkit::LogEntry& line : lines) {
        EXPECT_EQ(line.osError, static_cast<unsigned>(ERROR_OPERATION_ABORTED));
    }
}

// Two full chunks do not end a reply, so the call waits for a third and times out. It returns
// Timeout, yet length and buffer still hold the 1024 bytes that came; a caller must look at length
// even when the status is not Ok.
TEST_P(ChunkedTest, TimeoutInTheMiddleKeepsTheChunksAndSwallowsNothingAfter) {
    const std::string reply = Pattern(1024, 9);
    sim().Send(0, reply);
    EXPECT_EQ(Receive(4096, 300), Timeout);
    EXPECT_EQ(length, 1024u);
    EXPECT_EQ(buffer, reply + std::string(4096 - 1024, '\0'));

    // Both reads that were in flight have ended: later bytes reach the next
    // receive and the old buffer stays as it was returned.
    const std::string returned = buffer;
    sim().Send(0, "after");
    char next[16];
    uint32_t nextLength = sizeof next;
    EXPECT_EQ(Tandrelo_RecvData(handle(), next, &nextLength, kLong), Ok);
    EXPECT_EQ(std::string(next, nextLength), "after");
    // Gives a stray read time to write into the old buffer before it is compared.
    Sleep(50);
    EXPECT_EQ(buffer, returned);
}

// The wait runs out at 100 ms and the reply is due at 150 ms, so the data can arrive only while
// the read is being cancelled. Dropping it would lose bytes the device has already handed over.
TEST_P(ChunkedTest, ChunkThatCompletesWhileItIsCancelledIsKept) {
    LateCancels late(device(), 300);
    const std::string reply = Pattern(100, 4);
    sim().Send(0, reply, 150);
    // Short, so it ends the reply: Ok, although its wait had run out.
    EXPECT_EQ(Receive(4096, 100), Ok);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(buffer, reply + std::string(4096 - 100, '\0'));
    EXPECT_EQ(progress.totals, std::vector<uint32_t>{100});
}

// The first chunk arrives at once and the device goes at 300 ms, far inside the 3000 ms time-out,
// so the waiting read ends with IoError. The chunk received before that is kept.
TEST_P(ChunkedTest, DeviceVanishingInTheMiddleBreaksIt) {
    const std::string reply = Pattern(512, 2);
    sim().Send(0, reply);
    std::thread unplug([this] {
        Sleep(300);
        sim().Vanish();
    });
    const StatusCode status = Receive(4096, kLong);
    // Joined before any check, since destroying a thread that is still joinable would end the
    // program.
    unplug.join();
    EXPECT_EQ(status, IoError);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(buffer, reply + std::string(4096 - 512, '\0'));
    EXPECT_EQ(device()->Broken, 1u);
    EXPECT_EQ(device()->LastStatus, IoError);

    // Once the device is broken the call is turned away before it touches the buffer, which keeps
    // its 0xCC filling, and no second line is logged.
    EXPECT_EQ(Receive(64, kLong), NoDevice);
    EXPECT_EQ(buffer, std::string(64, '\xCC'));
    EXPECT_EQ(log().Count(), 1u);
}

TEST_P(ChunkedTest, BadArguments) {
    char one[1];
    uint32_t zero = 0;
    EXPECT_EQ(Tandrelo_RecvDataEx(handle(), nullptr, &length, kLong, nullptr, 0), BadParameter);
    EXPECT_EQ(Tandrelo_RecvDataEx(handle(), one, nullptr, kLong, nullptr, 0), BadParameter);
    EXPECT_EQ(Tandrelo_RecvDataEx(handle(), one, &zero, kLong, nullptr, 0), BadParameter);
    EXPECT_EQ(device()->LastStatus, BadParameter);
    EXPECT_EQ(Tandrelo_RecvDataEx(reinterpret_cast<void*>(0x10), one, &length, kLong, nullptr, 0),
              BadHandle);
    // One line for each of the four refused calls, the one with the bad handle included.
    EXPECT_EQ(log().Count(), 4u);
    // The hook saw no read, so the arguments are checked before anything is started.
    EXPECT_TRUE(ReadSizes::lengths.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ChunkedTest, ::testing::ValuesIn(AllKinds()), KindName);

}  // namespace
}  // namespace transfer
