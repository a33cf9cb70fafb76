// The six blocking calls over every transport: what each outcome leaves in the
// device record, the caller's length and buffer, the OS error and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "api/transfer.h"
#include "transfer_fixture.h"

namespace transfer {
namespace {

constexpr DWORD kShort = 150;   // a time-out the device is meant to miss
constexpr DWORD kLong = 5000;   // a time-out the device is meant to meet

// Attaches one device for each test and wraps the plain receive. Most tests plant a value, make a
// call and then look at four places: the returned status, the device record, the caller's length
// and buffer, and the log.
class BlockingTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        Attach(1);
    }

    // Fills the buffer with 0xCC first, so that a test can tell zeros the call wrote from bytes it
    // never touched. The whole buffer goes to data, whatever was received; the count is kept in
    // lastLength, so tests cut the reply out with substr(0, lastLength).
    StatusCode Recv(std::string* data, uint32_t capacity, DWORD timeout) {
        std::string buffer(capacity, '\xCC');
        uint32_t length = capacity;
        const StatusCode status = Tandrelo_RecvData(handle(), &buffer[0], &length, timeout);
        EXPECT_LE(length, capacity);
        *data = buffer;
        lastLength = length;
        return status;
    }

    uint32_t lastLength = 0;
};

TEST_P(BlockingTest, SendDeliversTheBytesAndTheCount) {
    const std::string data = Pattern(10);
    uint32_t length = 10;
    EXPECT_EQ(Tandrelo_SendData(handle(), data.data(), &length, kLong), Ok);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(sim().Receive(10, kLong), data);
    EXPECT_EQ(device()->LastStatus, Ok);
    EXPECT_EQ(log().Count(), 0u);
}

TEST_P(BlockingTest, SendDataPipeSendsOnPipeZeroWhateverThePipe) {
    // Pipes 2 and 255 are refused by a receive, yet a send must take them, because it does not use
    // the index to choose a channel.
    for (uint32_t pipe : {0u, 1u, 2u, 255u, 0xFFFFFFFFu}) {
        const std::string data = Pattern(8, static_cast<int>(pipe));
        uint32_t length = 8;
        EXPECT_EQ(Tandrelo_SendDataPipe(handle(), pipe, data.data(), &length, kLong), Ok) << pipe;
        EXPECT_EQ(sim().Receive(8, kLong), data) << pipe;
    }
    EXPECT_EQ(device()->Broken, 0u);
}

TEST_P(BlockingTest, ShortReplyZeroFillsTheRestOfTheBuffer) {
    const std::string reply = Pattern(10, 3);
    sim().Send(0, reply);
    std::string got;
    EXPECT_EQ(Recv(&got, 64, kLong), Ok);
    EXPECT_EQ(lastLength, 10u);
    // 10 bytes of reply and 54 zeros make up the 64. None of the 0xCC that Recv put there may
    // remain.
    EXPECT_EQ(got, reply + std::string(54, '\0'));
    EXPECT_EQ(log().Count(), 0u);
}

TEST_P(BlockingTest, TimeoutLeavesTheDeviceUsableAndSwallowsNothing) {
    std::string got;
    // Planted so that the 0 expected below proves the call cleared the thread's error, rather than
    // that there was none to begin with.
    SetLastError(0x77);
    EXPECT_EQ(Recv(&got, 64, kShort), Timeout);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(lastLength, 0u);
    EXPECT_EQ(got, std::string(64, '\0'));
    EXPECT_EQ(device()->LastStatus, Timeout);
    EXPECT_EQ(device()->LastOsError, 0u);
    EXPECT_EQ(device()->Broken, 0u);
    const auto lines = log().Entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "Tandrelo_RecvData");
    // Written as a number and not as Timeout, so that the value that reaches the log is pinned
    // down.
    EXPECT_EQ(lines[0].status, 0x2021000Fu);

    // What the device sends after the time-out reaches the next receive; the
    // cancelled read took none of it and wrote nothing into the old buffer.
    const std::string before = got;
    sim().Send(0, "late");
    EXPECT_EQ(Recv(&got, 64, kLong), Ok);
    EXPECT_EQ(got.substr(0, lastLength), "late");
    EXPECT_EQ(before, std::string(64, '\0'));
    // A later success does not clear the recorded failure.
    EXPECT_EQ(Tandrelo_GetLastError(handle()), Timeout);
}

TEST_P(BlockingTest, RequestThatCompletesWhileItIsCancelledKeepsWhatItMoved) {
    // The wait runs out at 100 ms, the data comes at 150 ms, the cancel only
    // at 400 ms: the read has completed by then, and its bytes are the reply.
    LateCancels late(device(), 300);
    sim().Send(0, "raced", 150);
    std::string got;
    EXPECT_EQ(Recv(&got, 16, 100), Ok);
    EXPECT_EQ(got, "raced" + std::string(11, '\0'));

    // A write the device takes in that moment is sent, not to be sent again.
    sim().StallWrites(true);
    // The write stalls past its 100 ms time-out and is let through at 150 ms, well before the
    // delayed cancel at 400 ms. Between here and the join use EXPECT, not ASSERT: an ASSERT that
    // fails returns from the test, and destroying a thread that is still joinable ends the whole
    // program.
    std::thread unstall([this] {
        Sleep(150);
        sim().StallWrites(false);
    });
    uint32_t length = 4;
    EXPECT_EQ(Tandrelo_SendData(handle(), "sent", &length, 100), Ok);
    unstall.join();
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(sim().Receive(4, 3000), "sent");
    EXPECT_EQ(log().Count(), 0u);
}

TEST_P(BlockingTest, PolledReceiveTimesOutWithoutALine) {
    char buffer[16];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(Tandrelo_RecvDammy(handle(), buffer, &length, kShort), Timeout);
    // The capacity is set again for the second call, since a length of 0 would be refused as a bad
    // parameter, as the last call of this test shows.
    length = sizeof buffer;
    EXPECT_EQ(Tandrelo_RecvDammyPipe(handle(), 0, buffer, &length, kShort), Timeout);
    EXPECT_EQ(log().Count(), 0u);
    // Other failures are still reported.
    length = 0;
    EXPECT_EQ(Tandrelo_RecvDammy(handle(), buffer, &length, kShort), BadParameter);
    ASSERT_EQ(log().Count(), 1u);
    EXPECT_EQ(log().Entries()[0].name, "Tandrelo_RecvDammy");
}

TEST_P(BlockingTest, ReadAbortedElsewhereIsAnIoErrorButNotBroken) {
    std::thread aborter([this] {
        Sleep(200);
        sim().AbortPendingReads(device(), 0);
    });
    std::string got;
    const StatusCode status = Recv(&got, 64, kLong);
    // Read before the join, because joining a thread calls into Windows and may change this
    // thread's last error.
    const DWORD error = GetLastError();
    aborter.join();
    EXPECT_EQ(status, IoError);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(device()->LastOsError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // An aborted read says nothing about the device itself. It is reported and logged as an
    // IoError, but the record stays unbroken, so the receive at the end must work. Compare the
    // vanishing device in the next test.
    EXPECT_EQ(device()->Broken, 0u);
    EXPECT_EQ(got, std::string(64, '\0'));
    ASSERT_EQ(log().Count(), 1u);
    EXPECT_EQ(log().Entries()[0].osError, static_cast<unsigned>(ERROR_OPERATION_ABORTED));

    sim().Send(0, "again");
    EXPECT_EQ(Recv(&got, 64, kLong), Ok);
    EXPECT_EQ(got.substr(0, lastLength), "again");
}

TEST_P(BlockingTest, DeviceVanishingMidReadBreaksIt) {
    std::thread unplug([this] {
        Sleep(200);
        sim().Vanish();
    });
    std::string got;
    const StatusCode status = Recv(&got, 64, kLong);
    const DWORD error = GetLastError();
    unplug.join();
    EXPECT_EQ(status, IoError);
    EXPECT_NE(error, 0u);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(device()->LastOsError, error);
    // Any later call relies on this flag: once it is set, transfers are answered without being
    // tried.
    EXPECT_EQ(device()->Broken, 1u);
    EXPECT_EQ(log().Count(), 1u);
    EXPECT_EQ(log().Entries()[0].osError, error);

    // From now on every transfer answers NoDevice at once and writes nothing.
    uint32_t length = 4;
    EXPECT_EQ(Tandrelo_SendData(handle(), "abcd", &length, kLong), NoDevice);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Recv(&got, 64, kLong), NoDevice);
    // The 0xCC fill is still there. A time-out or an aborted read zeroes the buffer, whereas a
    // call refused because the device is broken leaves buffer and length alone and adds no log
    // line.
    EXPECT_EQ(got, std::string(64, '\xCC'));
    EXPECT_EQ(device()->LastStatus, NoDevice);
    EXPECT_EQ(log().Count(), 1u);
}

TEST_P(BlockingTest, SendThatFailsAtOnceBreaksTheDeviceAndWritesTwoLines) {
    sim().Vanish();
    uint32_t length = 4;
    EXPECT_EQ(Tandrelo_SendDataPipe(handle(), 1, "abcd", &length, kLong), IoError);
    EXPECT_EQ(device()->Broken, 1u);
    EXPECT_EQ(device()->LastStatus, IoError);
    EXPECT_NE(device()->LastOsError, 0u);
    const auto lines = log().Entries();
    ASSERT_EQ(lines.size(), 2u);
    // The pipe form goes through the plain send, so the inner call logs first and the outer one
    // after it.
    EXPECT_EQ(lines[0].name, "Tandrelo_SendData");
    EXPECT_EQ(lines[1].name, "Tandrelo_SendDataPipe");
    EXPECT_EQ(lines[1].status, 0x20210001u);
}

TEST_P(BlockingTest, SendTimeoutCancelsTheWriteAndLeavesTheDeviceUsable) {
    sim().StallWrites(true);
    const std::string data = Pattern(64);
    uint32_t length = 64;
    SetLastError(0x77);
    EXPECT_EQ(Tandrelo_SendData(handle(), data.data(), &length, kShort), Timeout);
    // The send step clears the OS error before its wait and never sets it
    // back: what the cancelled write left is what the caller and both lines see.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(device()->LastStatus, Timeout);
    // The record keeps the error from starting the request, which was pending, while the thread's
    // last error comes from the cancelled write. The two differ here, so neither can stand in for
    // the other.
    EXPECT_EQ(device()->LastOsError, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(device()->Broken, 0u);
    const auto lines = log().Entries();
    ASSERT_EQ(lines.size(), 2u);
    for (const testkit::LogEntry& line : lines) {
        EXPECT_EQ(line.status, 0x2021000Fu);
        EXPECT_EQ(line.osError, static_cast<unsigned>(ERROR_OPERATION_ABORTED));
    }

    sim().StallWrites(false);
    length = 3;
    EXPECT_EQ(Tandrelo_SendData(handle(), "xyz", &length, kLong), Ok);
    EXPECT_EQ(length, 3u);
}

TEST_P(BlockingTest, BadParametersChangeNothingButLastStatus) {
    char buffer[8];
    struct Case {
        const char* what;
        bool send;
        const void* data;
        bool nullLength;
        uint32_t length;
    };
    const Case cases[] = {
        {"send null data", true, nullptr, false, 4},
        {"send null length", true, "abcd", true, 4},
        {"send length 0", true, "abcd", false, 0},
        {"recv null buffer", false, nullptr, false, 4},
        {"recv null length", false, buffer, true, 4},
        {"recv length 0", false, buffer, false, 0},
    };
    // Planted so that the check after the loop shows that no refused call wrote an OS error into
    // the record.
    device()->LastOsError = 0x1234;
    size_t lines = 0;
    for (const Case& c : cases) {
        device()->LastStatus = Ok;
        uint32_t length = c.length;
        uint32_t* lengthArg = c.nullLength ? nullptr : &length;
        // The table holds both kinds of pointer as const void*. Casting the const away is allowed
        // for the receives, because what they get is either null or the local buffer, which is not
        // const.
        const StatusCode status =
            c.send ? Tandrelo_SendData(handle(), c.data, lengthArg, kLong)
                   : Tandrelo_RecvData(handle(), const_cast<void*>(c.data), lengthArg, kLong);
        EXPECT_EQ(status, BadParameter) << c.what;
        EXPECT_EQ(device()->LastStatus, BadParameter) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
        // The count runs on over the cases, two lines for a send and one for a receive, and so
        // ends at 9.
        lines += c.send ? 2 : 1;
        EXPECT_EQ(log().Count(), lines) << c.what;
    }
    EXPECT_EQ(device()->LastOsError, 0x1234u);
    EXPECT_EQ(device()->Broken, 0u);
}

TEST_P(BlockingTest, PipeIndexBeyondTheReadChannelsIsABadParameter) {
    char buffer[8];
    for (uint32_t pipe : {2u, 255u}) {
        uint32_t length = sizeof buffer;
        EXPECT_EQ(Tandrelo_RecvDataPipe(handle(), pipe, buffer, &length, kShort), BadParameter);
    }
    EXPECT_EQ(device()->Broken, 0u);
    // The low 8 bits count: 256 is pipe 0.
    sim().Send(0, "ok");
    uint32_t length = sizeof buffer;
    EXPECT_EQ(Tandrelo_RecvDataPipe(handle(), 256, buffer, &length, kLong), Ok);
    EXPECT_EQ(length, 2u);
}

TEST_P(BlockingTest, EventThatCannotBeMadeIsNoEvent) {
    const auto saved = CreateTransferEvent;
    // Replaces the hook for the whole program, so it must be put back before the test ends or
    // later tests would get no events either. The results are kept in locals and checked after it
    // has been restored.
    CreateTransferEvent = [] {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return HANDLE(nullptr);
    };
    device()->LastOsError = 5;
    char buffer[8];
    uint32_t length = sizeof buffer;
    const StatusCode recv = Tandrelo_RecvData(handle(), buffer, &length, kLong);
    const uint32_t recvLength = length;
    const DWORD osAfterRecv = device()->LastOsError;
    length = 4;
    const StatusCode send = Tandrelo_SendData(handle(), "abcd", &length, kLong);
    CreateTransferEvent = saved;

    EXPECT_EQ(recv, NoEvent);
    // Receive and send differ when there is no event. The receive sets the length to 0 and leaves
    // LastOsError at the planted 5; the send keeps the caller's 4 and records the OS error. One
    // line and two lines give the 3 counted below.
    EXPECT_EQ(recvLength, 0u);
    EXPECT_EQ(osAfterRecv, 5u);
    EXPECT_EQ(send, NoEvent);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(device()->LastOsError, static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(device()->LastStatus, NoEvent);
    EXPECT_EQ(log().Count(), 3u);
}

TEST_P(BlockingTest, PendingRequestThatSucceedsLeavesTheRecordAlone) {
    // The delay of 200 ms makes sure the read is still pending when the call begins to wait.
    // Success does not clear the ERROR_IO_PENDING recorded at the start, so LastOsError means
    // nothing after an Ok.
    sim().Send(0, "slow", 200);
    std::string got;
    EXPECT_EQ(Recv(&got, 16, kLong), Ok);
    EXPECT_EQ(got.substr(0, lastLength), "slow");
    EXPECT_EQ(device()->LastStatus, Ok);
    EXPECT_EQ(device()->LastOsError, static_cast<DWORD>(ERROR_IO_PENDING));
}

TEST_P(BlockingTest, TimeoutWithoutLimitWaitsForTheDevice) {
    sim().Send(0, "eventually", 300);
    std::string got;
    EXPECT_EQ(Recv(&got, 32, INFINITE), Ok);
    EXPECT_EQ(got.substr(0, lastLength), "eventually");
}

TEST_P(BlockingTest, RequestNeverOutlivesTheCallOverManyTimeouts) {
    // Each time-out cancels and waits for its read; if one were left running,
    // it would take the bytes meant for the final receive.
    char buffer[8];
    for (int i = 0; i < 20; ++i) {
        uint32_t length = sizeof buffer;
        // The polled form is used because its time-outs write no log lines. ASSERT stops at the
        // first round that does not time out, and the message gives its number.
        ASSERT_EQ(Tandrelo_RecvDammy(handle(), buffer, &length, 1), Timeout) << i;
    }
    sim().Send(0, "mine");
    std::string got;
    EXPECT_EQ(Recv(&got, 8, kLong), Ok);
    EXPECT_EQ(got.substr(0, lastLength), "mine");
}

INSTANTIATE_TEST_SUITE_P(Transports, BlockingTest, ::testing::ValuesIn(AllKinds()), KindName);

// Calls on handles that are not open devices read no record.
TEST(BlockingHandleTest, HandleThatIsNotOpenIsBadHandle) {
    // This test has no fixture, since no transport is involved, so it brings its own log to count
    // lines in.
    PrivateLog log;
    char buffer[8];
    IoDevice* closed = CreateDevice();
    FreeDevice(closed);
    for (void* handle : {static_cast<void*>(nullptr), reinterpret_cast<void*>(0x10),
                         static_cast<void*>(closed)}) {
        uint32_t length = 4;
        EXPECT_EQ(Tandrelo_SendData(handle, "abcd", &length, 10), BadHandle);
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(Tandrelo_RecvData(handle, buffer, &length, 10), BadHandle);
        EXPECT_EQ(Tandrelo_RecvDammy(handle, buffer, &length, 10), BadHandle);
    }
    const auto lines = log.Entries();
    // Each handle gives two lines for the send and one for each of the two receives: 4 lines for 3
    // handles. The four names checked below all come from the null handle.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0].name, "Tandrelo_SendData");
    EXPECT_EQ(lines[1].name, "Tandrelo_SendData");
    EXPECT_EQ(lines[2].name, "Tandrelo_RecvData");
    EXPECT_EQ(lines[2].status, 0x20210003u);
    EXPECT_EQ(lines[3].name, "Tandrelo_RecvDammy");
}

}  // namespace
}  // namespace transfer
