// Every call kind leaves its records, with the statuses ok, timed out,
// cancelled and error, over the kernel driver and WinUSB transports; the
// tshark check (tshark_check.sh) decodes the same files.
#include <gtest/gtest.h>

#include "trace/pcapng.h"
#include "trace_support.h"
#include "transfer_fixture.h"

namespace {

using tracetest::Expected;
using transfer::TransferTest;

constexpr uint32_t kOk = trace::kUsbdSuccess;

class TraceLayoutTest : public TransferTest {};

TEST_P(TraceLayoutTest, EveryCallKindLeavesItsRecords) {
    log().WriteIni("[Trace]\r\nFile=calls.pcapng\r\n");
    Attach(2);
    const std::string path = log().dir() + "calls.pcapng";
    std::vector<Expected> expected;

    uint32_t n = 4;
    ASSERT_EQ(Tandrelo_SendData(handle(), "PING", &n, 1000), Ok);
    expected.push_back({false, 0x01, kOk, "PING"});

    char buffer[2048];
    sim().Send(0, "PONG");
    n = 64;
    ASSERT_EQ(Tandrelo_RecvData(handle(), buffer, &n, 1000), Ok);
    expected.push_back({true, 0x81, kOk, std::string(buffer, n)});

    sim().Send(1, "second pipe");
    n = 64;
    ASSERT_EQ(Tandrelo_RecvDataPipe(handle(), 1, buffer, &n, 1000), Ok);
    expected.push_back({true, 0x82, kOk, "second pipe"});

    n = 64;
    ASSERT_EQ(Tandrelo_RecvData(handle(), buffer, &n, 50), Timeout);
    expected.push_back({true, 0x81, trace::kUsbdTimeout, ""});

    // A chunked receive: full chunks, the short one that ends the reply, and
    // (where two reads are in flight) the spare read, cancelled.
    const std::string reply = transfer::Pattern(1300);
    sim().Send(0, reply);
    n = sizeof buffer;
    ASSERT_EQ(Tandrelo_RecvDataEx(handle(), buffer, &n, 2000, nullptr, 0), Ok);
    ASSERT_EQ(n, reply.size());
    expected.push_back({true, 0x81, kOk, reply.substr(0, 512)});
    expected.push_back({true, 0x81, kOk, reply.substr(512, 512)});
    expected.push_back({true, 0x81, kOk, reply.substr(1024)});
    expected.push_back({true, 0x81, trace::kUsbdCanceled, ""});

    sim().Send(0, "A");
    sim().Send(1, "B");
    int32_t lengthA = 16, lengthB = 16;
    StatusCode statusA, statusB;
    char bufferB[16];
    ASSERT_EQ(Tandrelo_RecvDualPipe(handle(), 0, buffer, &lengthA, &statusA, 1, bufferB, &lengthB,
                                    &statusB, 1000),
              Ok);
    expected.push_back({true, 0x81, kOk, "A"});
    expected.push_back({true, 0x82, kOk, "B"});

    // Pass-through: a read collected, and one cancelled.
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint32_t got = 0;
    sim().Send(0, "passed");
    if (!Tandrelo_RecvPipe(handle(), 0, buffer, 64, &got, &overlapped)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(Tandrelo_GetRecvOverlappedResult(handle(), 0, &overlapped, &got, TRUE));
    }
    expected.push_back({true, 0x81, kOk, "passed"});
    ResetEvent(overlapped.hEvent);
    ASSERT_FALSE(Tandrelo_RecvPipe(handle(), 0, buffer, 64, &got, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    sim().AbortPendingReads(device(), 0);
    ASSERT_FALSE(Tandrelo_GetRecvOverlappedResult(handle(), 0, &overlapped, &got, TRUE));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    expected.push_back({true, 0x81, trace::kUsbdCanceled, ""});
    CloseHandle(overlapped.hEvent);

    if (std::string(GetParam().name) == "winusb") {
        // GET DESCRIPTOR (device), answered with what the simulator has.
        const unsigned char setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
        ASSERT_TRUE(Tandrelo_ControlTransfer(handle(), setup, buffer, 18, &got, nullptr));
        expected.push_back({true, 0x80, kOk,
                            std::string(reinterpret_cast<const char*>(setup), 8) + std::string(buffer, got)});
    }

    // Unplugged: the next send fails.
    sim().Vanish();
    n = 3;
    ASSERT_EQ(Tandrelo_SendData(handle(), "bye", &n, 500), IoError);
    expected.push_back({false, 0x01, trace::kUsbdDeviceNotResponding, "bye"});
    Close(device());

    const std::vector<trace::Transfer> transfers = tracetest::TransfersOf(path);
    EXPECT_EQ(tracetest::Lines(transfers), tracetest::Lines(expected));
    // One device, opened and closed, named with its path and transport.
    ASSERT_GE(transfers.size(), 2u);
    EXPECT_EQ(transfers.front().kind, trace::Transfer::Kind::Open);
    EXPECT_NE(transfers.front().comment.find(sim().path()), std::string::npos) << transfers.front().comment;
    EXPECT_EQ(transfers.back().kind, trace::Transfer::Kind::Close);
    for (const trace::Transfer& t : transfers) {
        EXPECT_TRUE(t.completed) << t.irpId;
        EXPECT_EQ(t.device, transfers.front().device);
        // An OUT completion says what it moved.
        if (t.kind == trace::Transfer::Kind::Bulk && !t.in && t.status == kOk) {
            EXPECT_EQ(t.moved, t.data.size());
        }
    }
    tracetest::KeepForTshark(std::string("calls-") + GetParam().name, path, expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, TraceLayoutTest, ::testing::ValuesIn(transfer::AllKinds()),
                         transfer::KindName);

}  // namespace
