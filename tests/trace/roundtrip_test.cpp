// A session traced against the kernel-driver simulator, replayed by the stub
// program, and run again against it: the client gets the same results, and
// both traces carry the same transfers and bytes in the same order. A client
// that strays from the recording is reported, and --strict fails the stub.
#include <windows.h>

#include <gtest/gtest.h>

#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_test.h"
#include "trace_support.h"

namespace {

std::string Long() {
    std::string s(1300, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

// The device's side: "R:" and the write back, a long reply to "LONG".
std::string Answer(const std::string& write) { return write == "LONG" ? Long() : "R:" + write; }

struct Result {
    StatusCode status;
    std::string bytes;
    bool operator==(const Result& o) const { return status == o.status && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << std::hex << r.status << " " << r.bytes.size() << " bytes";
}

Result Send(TandreloDevice d, const std::string& bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    const StatusCode status = Tandrelo_SendData(d, bytes.data(), &n, 2000);
    return {status, bytes.substr(0, n)};
}

Result Recv(TandreloDevice d, uint32_t room, uint32_t timeout) {
    std::string buffer(room, '\0');
    uint32_t n = room;
    const StatusCode status = Tandrelo_RecvData(d, &buffer[0], &n, timeout);
    return {status, buffer.substr(0, n)};
}

Result RecvLong(TandreloDevice d) {
    std::string buffer(4096, '\0');
    uint32_t n = 4096;
    const StatusCode status = Tandrelo_RecvDataEx(d, &buffer[0], &n, 2000, nullptr, 0);
    return {status, buffer.substr(0, n)};
}

// The client: what an application does, and what it got.
std::vector<Result> RunClient(TandreloDevice d, const std::string& first = "HELLO") {
    std::vector<Result> results;
    results.push_back(Send(d, first));
    results.push_back(Recv(d, 64, 2000));
    results.push_back(Send(d, "LONG"));
    results.push_back(RecvLong(d));
    results.push_back(Recv(d, 16, 150));  // nothing comes
    results.push_back(Send(d, "BYE"));
    results.push_back(Recv(d, 64, 2000));
    return results;
}

// The transfers that carried the session: the spare read a chunked receive
// keeps in flight on a transport that has two is the library's own, and
// cancelled.
std::vector<std::string> Carried(const std::string& path) {
    std::vector<trace::Transfer> kept;
    for (const trace::Transfer& t : tracetest::TransfersOf(path)) {
        if (t.kind == trace::Transfer::Kind::Bulk && t.status != trace::kUsbdCanceled) kept.push_back(t);
    }
    return tracetest::Lines(kept);
}

class RoundTripTest : public testkit::LibraryTest<> {
protected:
    RoundTripTest() : LibraryTest("roundtrip") {}

    // Phase one: the session against the simulated device, traced.
    std::vector<Result> Record() {
        devsim::RemoveLeftoverDevices();
        auto sim = devsim::SimDevice::Attach(8);
        sim->SetResponder(Answer);
        lib_.WriteIni("[Trace]\r\nFile=recorded.pcapng\r\n");
        IoDevice* d = OpenKept(8);
        EXPECT_NE(d, nullptr);
        if (d == nullptr) return {};
        auto results = RunClient(d->handle);
        Close(d);
        return results;
    }

    std::string Recorded() const { return lib_.dir() + "recorded.pcapng"; }
    std::string Replayed() const { return lib_.dir() + "replayed.pcapng"; }

    // Against the stub device, traced too.
    std::vector<Result> AgainstStub(const std::string& first = "HELLO") {
        lib_.WriteIni("[Stub]\r\nIpAddress=.\r\n[Trace]\r\nFile=replayed.pcapng\r\n");
        IoDevice* d = OpenKept(kStubType);
        EXPECT_NE(d, nullptr);
        if (d == nullptr) return {};
        auto results = RunClient(d->handle, first);
        Close(d);
        return results;
    }

    static constexpr DeviceType kStubType = -2;
};

TEST_F(RoundTripTest, ReplayGivesTheClientTheSameSession) {
    const std::vector<Result> recorded = Record();
    ASSERT_EQ(recorded.size(), 7u);
    EXPECT_EQ(recorded[1].bytes, "R:HELLO");
    EXPECT_EQ(recorded[3].bytes, Long());
    EXPECT_EQ(recorded[4].status, Timeout);

    testkit::StubProgram stub("--replay " + testkit::QuoteArgument(Recorded()) + " --strict");
    ASSERT_TRUE(stub.serving()) << stub.Output();
    const std::vector<Result> replayed = AgainstStub();
    EXPECT_EQ(replayed, recorded);
    EXPECT_EQ(Carried(Replayed()), Carried(Recorded()));
    EXPECT_GE(Carried(Recorded()).size(), 9u);
    // The stub saw every write as recorded, and goes on serving.
    Sleep(200);
    EXPECT_NE(stub.Output().find("the client's writes matched the recording"), std::string::npos)
        << stub.Output();
    EXPECT_EQ(stub.Wait(0), static_cast<DWORD>(STILL_ACTIVE));

    // The recorded trace as tandrelo.exe prints it.
    testkit::ProgramDir cli("tandrelo.exe");
    const testkit::Output printed = cli.Run({"trace", Recorded(), "--device", "1"});
    EXPECT_EQ(printed.exitCode, 0u) << printed.err;
    EXPECT_NE(printed.out.find("OUT pipe 0        4 of 4       ok"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("IN  pipe 0        0 of 16      timed out"), std::string::npos) << printed.out;
}

TEST_F(RoundTripTest, ReplayReportsAStrayWriteAndStrictEndsTheStub) {
    ASSERT_EQ(Record().size(), 7u);
    testkit::StubProgram stub("--replay " + testkit::QuoteArgument(Recorded()) + " --strict");
    ASSERT_TRUE(stub.serving()) << stub.Output();
    const std::vector<Result> replayed = AgainstStub("HELLX");
    ASSERT_EQ(replayed.size(), 7u);
    // The replies still come as recorded.
    EXPECT_EQ(replayed[1].bytes, "R:HELLO");
    EXPECT_EQ(stub.Wait(5000), 5u) << stub.Output();
    EXPECT_NE(stub.Output().find("mismatch: write 1 differs at offset 4: recorded 4f, got 58"), std::string::npos)
        << stub.Output();
}

TEST_F(RoundTripTest, ReplayRefusesAFileThatIsNoTrace) {
    testkit::WriteFileBytes(lib_.dir() + "not.pcapng", "plain text");
    testkit::StubProgram stub("--replay " + testkit::QuoteArgument(lib_.dir() + "not.pcapng"));
    EXPECT_EQ(stub.Wait(5000), 2u);
    EXPECT_NE(stub.Output().find("not a pcapng trace file"), std::string::npos) << stub.Output();
}

}  // namespace
