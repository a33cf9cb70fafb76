// The pass-through calls hand requests to the transport as they are.
#include <gtest/gtest.h>

#include "support/overlapped_record.h"
#include "transfer_fixture.h"

namespace transfer {
namespace {

class PassThroughTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        Attach(1);
    }
    // Declared before the reference below, which binds to it: members are initialised in this
    // order. Being members, both also stay valid while TearDown() runs.
    testkit::OverlappedRecord record_{true};
    OVERLAPPED& overlapped = record_.overlapped;
};

// The start's count is written, if at all, before the call returns: the
// completion of a pending read goes to the record, and the collect's count.
TEST_P(PassThroughTest, PendingReadCompletesThroughTheCallersEvent) {
    char buffer[32] = {};
    // A marker value. Whether the start writes a count is left open, so what it holds on return is
    // saved and compared again after the completion.
    uint32_t started = 0x5A5A5A5A;
    EXPECT_FALSE(Tandrelo_RecvPipe(handle(), 0, buffer, sizeof buffer, &started, &overlapped));
    // A pending read is reported as FALSE with this error, but it is not a failure and is not
    // logged.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(log().Count(), 0u);
    const uint32_t afterStart = started;

    sim().Send(0, "passed");
    ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    uint32_t transferred = 0;
    // FALSE asks for the result without waiting, which is enough here because the event has
    // already been signalled.
    EXPECT_TRUE(Tandrelo_GetRecvOverlappedResult(handle(), 0, &overlapped, &transferred, FALSE));
    EXPECT_EQ(transferred, 6u);
    EXPECT_EQ(std::string(buffer, 6), "passed");
    EXPECT_EQ(started, afterStart);
    EXPECT_EQ(log().Count(), 0u);
}

TEST_P(PassThroughTest, CancelledReadCollectedWithWaitIsAborted) {
    char buffer[32];
    uint32_t transferred = 0;
    ASSERT_FALSE(Tandrelo_RecvPipe(handle(), 0, buffer, sizeof buffer, &transferred, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(Tandrelo_GetRecvCancel(handle(), 0));
    // Cancelling only asks for the read to end. Collecting with TRUE waits until it has, and until
    // then neither the buffer nor the record may go away, as the system could still write to them.
    EXPECT_FALSE(Tandrelo_GetRecvOverlappedResult(handle(), 0, &overlapped, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    const auto lines = log().Entries();
    // The start that went pending and the successful cancel log nothing; the one line comes from
    // the collect.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "Tandrelo_GetRecvOverlappedResult");
    EXPECT_EQ(lines[0].status, 0x20210001u);
    EXPECT_EQ(lines[0].osError, static_cast<unsigned>(ERROR_OPERATION_ABORTED));
    // Nothing of this reaches the record.
    EXPECT_EQ(device()->LastStatus, Ok);
    EXPECT_EQ(device()->Broken, 0u);
}

TEST_P(PassThroughTest, ImmediateFailureIsReportedAndLeavesTheDeviceUsable) {
    // Pipe index 1 has no channel on a one-input device.
    char buffer[8];
    uint32_t transferred = 0;
    EXPECT_FALSE(Tandrelo_RecvPipe(handle(), 1, buffer, sizeof buffer, &transferred, &overlapped));
    // Fetched before anything else can overwrite it. The code may differ between transports, so
    // the test compares it with the logged one and not with a constant.
    const DWORD error = GetLastError();
    EXPECT_NE(error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(log().Count(), 1u);
    EXPECT_EQ(log().Entries()[0].name, "Tandrelo_RecvPipe");
    EXPECT_EQ(log().Entries()[0].osError, error);
    // Unlike in Tandrelo_RecvDualPipe, where the same missing channel marks the device broken, a
    // failed pass-through read changes nothing: the receive below still works.
    EXPECT_EQ(device()->Broken, 0u);

    sim().Send(0, "still");
    uint32_t length = sizeof buffer;
    EXPECT_EQ(Tandrelo_RecvData(handle(), buffer, &length, 5000), Ok);
    EXPECT_EQ(std::string(buffer, length), "still");
}

TEST_P(PassThroughTest, ReadWithoutARecordIsRefusedOnlyWhereItIsUnsafe) {
    // On an overlapped file handle the system would read with nothing to wait
    // on; WinUSB reads without a record synchronously.
    const bool synchronous = sim().transportName() == std::string("winusb");
    sim().Send(0, "sync");
    // Zeroed, so the four bytes read are followed by a terminator and can be compared as a C
    // string.
    char buffer[16] = {};
    uint32_t transferred = 0;
    SetLastError(0);
    const int result = Tandrelo_RecvPipe(handle(), 0, buffer, sizeof buffer, &transferred, nullptr);
    if (synchronous) {
        EXPECT_TRUE(result);
        EXPECT_EQ(transferred, 4u);
        EXPECT_EQ(std::string(buffer), "sync");
        EXPECT_EQ(log().Count(), 0u);
    } else {
        EXPECT_FALSE(result);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        ASSERT_EQ(log().Count(), 1u);
        EXPECT_EQ(log().Entries()[0].name, "Tandrelo_RecvPipe");
        // Nothing was read.
        uint32_t length = sizeof buffer;
        // The refused read must have taken nothing from the pipe, so this ordinary receive still
        // finds the bytes sent above.
        EXPECT_EQ(Tandrelo_RecvData(handle(), buffer, &length, 3000), Ok);
        EXPECT_EQ(std::string(buffer, length), "sync");
    }
    EXPECT_EQ(device()->Broken, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, PassThroughTest, ::testing::ValuesIn(AllKinds()), KindName);

// Tries a null handle and a made-up one. Each of the four calls must return FALSE and log a line;
// the last error is checked after the first and the last of them.
TEST(PassThroughHandleTest, HandleThatIsNotOpenIsNeverUsed) {
    PrivateLog log;
    char buffer[8];
    uint32_t transferred = 0;
    OVERLAPPED overlapped = {};
    const unsigned char setup[8] = {};
    for (void* handle : {static_cast<void*>(nullptr), reinterpret_cast<void*>(0x10)}) {
        // Clears the error left by the round before, which would otherwise satisfy the first check
        // by itself.
        SetLastError(0);
        EXPECT_FALSE(Tandrelo_RecvPipe(handle, 0, buffer, 8, &transferred, &overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(Tandrelo_GetRecvOverlappedResult(handle, 0, &overlapped, &transferred, TRUE));
        EXPECT_FALSE(Tandrelo_GetRecvCancel(handle, 0));
        EXPECT_FALSE(Tandrelo_ControlTransfer(handle, setup, buffer, 8, &transferred, &overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    const auto lines = log.Entries();
    // Two handles times four calls. Index 3 is thus the control transfer of the first round, the
    // one with the null handle.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3].name, "Tandrelo_ControlTransfer");
    EXPECT_EQ(lines[3].osError, static_cast<unsigned>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace transfer
