// The WinUSB transport operations on an opened device, driven directly.
#include <cstring>
#include <thread>

#include "support/private_library.h"
#include "winusb_fixture.h"

namespace winusbtest {
namespace {

using usbsim::Bulk;
using usbsim::Layout;

// Drives the functions in d_->ops one by one against a simulated device with two IN pipes and one
// OUT pipe. SetUp attaches that device and opens it. A test then starts overlapped requests with
// StartRead or StartWrite, plays the device's side through device_ and usbsim::Sim(), and ends
// each request with Collect. Pipe arguments to ops are indexes within a direction, while simulator
// calls take the pipe ids such as kIn1. The last test goes through the exported control transfer
// call instead and also checks what it logs.
class WinUsbOps : public WinUsbTest {
protected:
    void SetUp() override {
        WinUsbTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the device would be attached with no usable simulator.
        if (HasFatalFailure()) return;
        // The order of the pipes matters: read index 0 is kIn1, read index 1 is kIn2 and write
        // index 0 is kOut1.
        device_ = &Attach(Layout({Bulk(kIn1), Bulk(kOut1), Bulk(kIn2)}));
        d_ = Open();
        ASSERT_NE(d_, nullptr);
    }

    // Starts a read that goes pending, as WinUSB reads do.
    void StartRead(uint8_t pipe, Request& r, DWORD length = sizeof(Request::buffer)) {
        // Clearing the last error first shows that ERROR_IO_PENDING comes from this call and is
        // not left over from an earlier one.
        SetLastError(0);
        ASSERT_FALSE(d_->ops.Read(d_, pipe, r.buffer, length, &r.count, &r.overlapped));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    void StartWrite(const char* bytes, Request& r) {
        const DWORD n = static_cast<DWORD>(std::strlen(bytes));
        // The write stays pending after the call, so the bytes are sent from the request's own
        // buffer, which must live as long as the transfer. That buffer holds 64 bytes, which is
        // the limit for the text.
        std::memcpy(r.buffer, bytes, n);
        SetLastError(0);
        ASSERT_FALSE(d_->ops.Write(d_, 0, r.buffer, n, &r.count, &r.overlapped));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    // Collects a finished request; the bytes it moved, or the error as a string.
    std::string Collect(Request& r, bool read, BOOL wait = TRUE) {
        DWORD n = 0;
        // Both branches pass pipe index 0, so a read on another pipe has to be collected by
        // calling GetReadResult directly. With wait FALSE, a request still under way comes back as
        // ERROR_IO_INCOMPLETE and can be collected again later.
        const BOOL ok = read ? d_->ops.GetReadResult(d_, 0, &r.overlapped, &n, wait)
                             : d_->ops.GetWriteResult(d_, 0, &r.overlapped, &n, wait);
        if (!ok) return "error " + std::to_string(GetLastError());
        // Reads are cut at n rather than at a NUL, so an empty transfer gives "". Writes give the
        // count in decimal, "5" for "hello".
        return read ? std::string(r.buffer, n) : std::to_string(n);
    }

    usbsim::Device* device_ = nullptr;
    IoDevice* d_ = nullptr;
};

TEST_F(WinUsbOps, WriteReachesTheOutPipeAndReadCompletesThroughTheEvent) {
    Request write;
    StartWrite("hello", write);
    EXPECT_TRUE(write.Signalled(5000));
    // Not waiting here shows that once the event is set the result is ready.
    EXPECT_EQ(Collect(write, false, FALSE), "5");
    EXPECT_EQ(device_->TakeWritten(kOut1, 5, 1000), "hello");

    Request read;
    StartRead(0, read);
    EXPECT_EQ(Collect(read, true, FALSE), "error " + std::to_string(ERROR_IO_INCOMPLETE));
    device_->QueueIn(kIn1, "reply");
    EXPECT_TRUE(read.Signalled(5000));
    EXPECT_EQ(Collect(read, true, FALSE), "reply");

    // Waiting blocks until the transfer ends.
    Request late;
    StartRead(0, late);
    device_->QueueIn(kIn1, "later", 100);
    const DWORD start = GetTickCount();
    EXPECT_EQ(Collect(late, true, TRUE), "later");
    // The data is held back for 100 ms. The lower bound of 50 leaves room for the coarse steps of
    // GetTickCount and for the clock starting after the data was queued.
    EXPECT_GE(GetTickCount() - start, 50u);
}

TEST_F(WinUsbOps, PipeIndexOneReadsTheSecondInPipeAndReadsEndInOrder) {
    Request first, second, other;
    StartRead(0, first);
    StartRead(0, second);
    StartRead(1, other);
    // The third read is on kIn2, so only two count here.
    EXPECT_EQ(device_->Pending(kIn1), 2u);
    device_->QueueIn(kIn2, "two");
    device_->QueueIn(kIn1, "a");
    device_->QueueIn(kIn1, "b");
    // Collected in reverse on purpose: data goes to reads in the order they were started, so the
    // second read holds "b" even when it is asked first.
    EXPECT_EQ(Collect(second, true), "b");
    EXPECT_EQ(Collect(first, true), "a");
    DWORD n = 0;
    ASSERT_TRUE(d_->ops.GetReadResult(d_, 1, &other.overlapped, &n, TRUE));
    EXPECT_EQ(std::string(other.buffer, n), "two");
}

TEST_F(WinUsbOps, ZeroLengthPacketEndsAReadWithNoBytes) {
    Request read;
    StartRead(0, read);
    // The empty packet ends a 64-byte read successfully with a count of zero, which Collect
    // returns as "" and not as an error string.
    device_->QueueIn(kIn1, "");
    EXPECT_EQ(Collect(read, true), "");
    EXPECT_EQ(read.overlapped.InternalHigh, 0u);
}

TEST_F(WinUsbOps, FailuresKeepWinUsbsError) {
    WinUsbSimFailure atOnce = usbsim::FailAlways(WINUSBSIM_READ_PIPE, ERROR_GEN_FAILURE);
    // Limits the failure to one call, so the StartRead further down does not run into it.
    atOnce.count = 1;
    device_->Fail(atOnce);
    Request read;
    SetLastError(0);
    EXPECT_FALSE(d_->ops.Read(d_, 0, read.buffer, 8, &read.count, &read.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));

    WinUsbSimFailure later = usbsim::FailAlways(WINUSBSIM_READ_PIPE, ERROR_SEM_TIMEOUT);
    later.count = 1;
    // Moves the failure from the start of the read to its end: StartRead still sees
    // ERROR_IO_PENDING, and the timeout appears only when the result is collected.
    later.pending = TRUE;
    device_->Fail(later);
    StartRead(0, read);
    EXPECT_EQ(Collect(read, true), "error " + std::to_string(ERROR_SEM_TIMEOUT));
}

// Cancelling one direction leaves the other alone.
class CancelOneDirection : public WinUsbOps, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelOneDirection, AbortsOnlyItsOwnPipe) {
    const bool cancelWrite = GetParam();
    // The stalled OUT pipe keeps the write under way, so both directions have a request running
    // when one is cancelled.
    usbsim::Sim().StallWrites(device_->id(), kOut1, TRUE);
    Request read, write;
    StartRead(0, read);
    StartWrite("stuck", write);
    // Drops the calls made so far, so the abort counted below can come only from the cancel.
    usbsim::Sim().ClearCalls();

    EXPECT_TRUE(cancelWrite ? d_->ops.CancelWrite(d_, 0, nullptr) : d_->ops.CancelRead(d_, 0, nullptr));
    const std::vector<WinUsbSimRecord> aborts = CallsOf(WINUSBSIM_ABORT_PIPE);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].pipe, cancelWrite ? kOut1 : kIn1);

    const std::string aborted = "error " + std::to_string(ERROR_OPERATION_ABORTED);
    Request& cancelled = cancelWrite ? write : read;
    Request& running = cancelWrite ? read : write;
    // The read flag follows the request. With cancelWrite true, the cancelled request is the write
    // and is collected with read false, and the running one is the read, collected with read true.
    EXPECT_EQ(Collect(cancelled, !cancelWrite), aborted);
    // Must not wait, since nothing has yet been done to let the running request finish.
    EXPECT_EQ(Collect(running, cancelWrite, FALSE), "error " + std::to_string(ERROR_IO_INCOMPLETE));

    // The other request then completes normally.
    device_->QueueIn(kIn1, "still here");
    usbsim::Sim().StallWrites(device_->id(), kOut1, FALSE);
    // Both directions were released above, so this wait ends in either case. A surviving read
    // returns the queued text, a surviving write the 5 bytes of "stuck".
    EXPECT_EQ(Collect(running, cancelWrite), cancelWrite ? "still here" : "5");
    if (!cancelWrite) {
        EXPECT_EQ(device_->TakeWritten(kOut1, 5, 1000), "stuck");
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, CancelOneDirection, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CancelWrite" : "CancelRead");
                         });

TEST_F(WinUsbOps, CancelReadFromAnotherThreadEndsTheRead) {
    Request read;
    StartRead(0, read);
    BOOL cancelled = FALSE;
    // Cancelling from a second thread matters because CancelIo reaches only I/O issued by the
    // calling thread. The join comes before cancelled is read, so the two threads never touch it
    // at once.
    std::thread([&] { cancelled = d_->ops.CancelRead(d_, 0, nullptr); }).join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(Collect(read, true), "error " + std::to_string(ERROR_OPERATION_ABORTED));
}

TEST_F(WinUsbOps, ControlTransferPassesTheSetupBytesUnchanged) {
    const unsigned char setupIn[8] = {0xC1, 0x05, 0x34, 0x12, 0x78, 0x56, 0x04, 0x00};
    const unsigned char setupOut[8] = {0x41, 0xA0, 0xFE, 0xCA, 0x01, 0x00, 0x03, 0x00};
    // The device offers five bytes but the request asks for four, so the result must stop at four.
    usbsim::Sim().SetControlResponse(device_->id(), "\x01\x02\x03\x04\x05", 5);

    Request in;
    SetLastError(0);
    EXPECT_FALSE(d_->ops.ControlTransfer(d_, setupIn, in.buffer, 4, &in.count, &in.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(Collect(in, true), std::string("\x01\x02\x03\x04", 4));

    Request out;
    std::memcpy(out.buffer, "abc", 3);
    EXPECT_FALSE(d_->ops.ControlTransfer(d_, setupOut, out.buffer, 3, &out.count, &out.overlapped));
    EXPECT_EQ(Collect(out, false), "3");

    // No setup packet is bad input, not a transfer.
    Request none;
    EXPECT_FALSE(d_->ops.ControlTransfer(d_, nullptr, none.buffer, 0, &none.count, &none.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const std::vector<WinUsbSimRecord> calls = CallsOf(WINUSBSIM_CONTROL_TRANSFER);
    // Two records after three calls show that the one without a setup packet was turned down
    // before it reached WinUSB.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::memcmp(calls[0].setup, setupIn, 8), 0);
    EXPECT_EQ(std::memcmp(calls[1].setup, setupOut, 8), 0);
    EXPECT_EQ(calls[0].length, 4u);
    // The caller's own record must be handed on, not a copy, because its event and result are what
    // the caller waits on.
    EXPECT_EQ(calls[0].overlapped, &in.overlapped);
    EXPECT_EQ(calls[0].interfaceHandle, d_->winusbInterface);
}

TEST_F(WinUsbOps, ControlTransferCallHandsOverSetupBufferCountAndRecord) {
    testkit::PrivateLibrary lib("control");
    const unsigned char setupIn[8] = {0xC1, 0x07, 0x01, 0x00, 0x02, 0x00, 0x06, 0x00};
    const unsigned char setupOut[8] = {0x41, 0xA0, 0xFE, 0xCA, 0x01, 0x00, 0x03, 0x00};
    usbsim::Sim().SetControlResponse(device_->id(), "\x11\x22\x33\x44\x55\x66\x77", 7);
    usbsim::Sim().ClearCalls();

    // Without a record the transfer has ended when the call returns.
    unsigned char in[8] = {};
    uint32_t transferred = 0;
    EXPECT_TRUE(Tandrelo_ControlTransfer(d_, setupIn, in, 6, &transferred, nullptr));
    EXPECT_EQ(transferred, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 8), std::string("\x11\x22\x33\x44\x55\x66\0\0", 8));
    EXPECT_TRUE(lib.LogEntries().empty());

    // With one it follows the overlapped rule: under way, the record's event
    // when it is done, collected through the record. Unlike a read, a control
    // transfer under way is reported as a failure.
    Request out;
    std::memcpy(out.buffer, "abc", 3);
    uint32_t outCount = 99;
    EXPECT_FALSE(Tandrelo_ControlTransfer(d_, setupOut, out.buffer, 3, &outCount, &out.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(out.Signalled(5000));
    EXPECT_EQ(Collect(out, false, FALSE), "3");

    const std::vector<WinUsbSimRecord> calls = CallsOf(WINUSBSIM_CONTROL_TRANSFER);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::memcmp(calls[0].setup, setupIn, 8), 0);
    EXPECT_EQ(calls[0].length, 6u);
    EXPECT_EQ(calls[0].overlapped, nullptr);
    EXPECT_EQ(std::memcmp(calls[1].setup, setupOut, 8), 0);
    EXPECT_EQ(calls[1].length, 3u);
    EXPECT_EQ(calls[1].overlapped, &out.overlapped);
    EXPECT_EQ(calls[1].interfaceHandle, d_->winusbInterface);
    const auto lines = lib.LogEntries();
    // The blocking call succeeded and left no entry. The single line belongs to the pending call,
    // logged as IoError with ERROR_IO_PENDING although its transfer goes on to succeed.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "Tandrelo_ControlTransfer");
    EXPECT_EQ(lines[0].status, static_cast<unsigned>(IoError));
    EXPECT_EQ(lines[0].osError, static_cast<unsigned>(ERROR_IO_PENDING));
}

}  // namespace
}  // namespace winusbtest
