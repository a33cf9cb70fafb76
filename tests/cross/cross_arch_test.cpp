// A process of this architecture, through this architecture's DLL, meets the
// programs of the other one (PEER_BIN_DIR, PEER_TESTS_DIR): a 64-bit
// application and the 32-bit stub device program, or the reverse, and claims
// made by a process of one architecture seen by the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claim_holder_process.h"
#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_dir.h"
#include "tandrelo.h"

namespace {

using OpenDeviceFn = StatusCode(TANDRELO_CALL*)(TandreloDevice*, DeviceType*);
using OpenDeviceSingleFn = StatusCode(TANDRELO_CALL*)(TandreloDevice*, DeviceType*, uint32_t);
using CloseDeviceFn = StatusCode(TANDRELO_CALL*)(TandreloDevice);
using SendDataFn = StatusCode(TANDRELO_CALL*)(TandreloDevice, const void*, uint32_t*, uint32_t);
using RecvDataFn = StatusCode(TANDRELO_CALL*)(TandreloDevice, void*, uint32_t*, uint32_t);
using RecvDataExFn = StatusCode(TANDRELO_CALL*)(TandreloDevice, void*, uint32_t*, uint32_t,
                                                TandreloProgress, uintptr_t);

// Passed as the last count to each direct send and receive below, so a peer that never answers
// fails the test instead of hanging it.
constexpr uint32_t kWaitMs = 2000;
// Exit code of tandrelo.exe for NoDevice.
constexpr DWORD kExitNoDevice = 11;

std::string Describe(const testkit::Output& output) {
    return "exit " + std::to_string(output.exitCode) + "\nstdout:\n" + output.out + "stderr:\n" + output.err;
}

// Makes the content depend on both position and size: byte i is (i * 7 + size) mod 256, so size 6
// starts 6, 13, 20 and size 3000 starts 184, 191. A reply left over from another size in the loop
// below therefore doesn't compare equal. Zero bytes occur, so results must be compared by length,
// not as C strings.
std::string Pattern(uint32_t size) {
    std::string bytes(size, '\0');
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    return bytes;
}

// One entry per callback in each vector, in call order. It is global because the callback is a
// plain function pointer and its user value is itself under test, so it can't carry a pointer to
// the record.
struct Progress {
    std::vector<uintptr_t> users;
    std::vector<uint32_t> totals;
};
Progress progress;

void TANDRELO_CALL RecordProgress(uintptr_t user, uint32_t total) {
    progress.users.push_back(user);
    progress.totals.push_back(total);
}

// Googletest builds a new fixture for each test, so each one gets its own library directory and
// entry points. The function pointers lead into the DLL held by lib_ and must not be used beyond
// its life.
class CrossArchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { devsim::RemoveLeftoverDevices(); }

    void SetUp() override {
        // Written before the load, so the setting is in place whenever the library reads it.
        lib_.WriteIni("[Stub]\r\nIpAddress=.\r\n");
        lib_.Load();
        open_ = lib_.Proc<OpenDeviceFn>("Tandrelo_OpenDevice");
        openSingle_ = lib_.Proc<OpenDeviceSingleFn>("Tandrelo_OpenDeviceSingle");
        close_ = lib_.Proc<CloseDeviceFn>("Tandrelo_CloseDevice");
        send_ = lib_.Proc<SendDataFn>("Tandrelo_SendData");
        recv_ = lib_.Proc<RecvDataFn>("Tandrelo_RecvData");
        recvEx_ = lib_.Proc<RecvDataExFn>("Tandrelo_RecvDataEx");
        // A missing export ends the set-up here, and googletest then skips the test body, so no
        // null pointer is called.
        ASSERT_TRUE(open_ && openSingle_ && close_ && send_ && recv_ && recvEx_);
    }

    const std::string peerBin_ = testkit::WindowsDir(PEER_BIN_DIR);
    const std::string peerTests_ = testkit::WindowsDir(PEER_TESTS_DIR);
    testkit::LibraryDir lib_{"cross"};
    OpenDeviceFn open_ = nullptr;
    OpenDeviceSingleFn openSingle_ = nullptr;
    CloseDeviceFn close_ = nullptr;
    SendDataFn send_ = nullptr;
    RecvDataFn recv_ = nullptr;
    RecvDataExFn recvEx_ = nullptr;
};

TEST_F(CrossArchTest, ThisDllTalksToTheOtherArchitecturesStubProgram) {
    testkit::StubProgram stub("--echo", false, peerBin_);
    ASSERT_TRUE(stub.serving());
    TandreloDevice device = nullptr;
    DeviceType type = TypeStub;
    ASSERT_EQ(open_(&device, &type), Ok);

    // Every count travels in the 32-byte control packets both ways.
    for (uint32_t size : {1u, 6u, 512u, 3000u}) {
        SCOPED_TRACE(size);
        const std::string sent = Pattern(size);
        uint32_t length = size;
        ASSERT_EQ(send_(device, sent.data(), &length, kWaitMs), Ok);
        EXPECT_EQ(length, size);
        // Sixteen bytes more than expected: length goes in as the capacity and must come back as
        // the received count. For size 6 it goes in as 22 and returns as 6.
        std::string reply(size + 16, 'x');
        length = static_cast<uint32_t>(reply.size());
        ASSERT_EQ(recv_(device, &reply[0], &length, kWaitMs), Ok);
        EXPECT_EQ(length, size);
        EXPECT_EQ(reply.substr(0, size), sent);
    }

    // The chunked receive, with a user value as wide as a pointer.
    const std::string sent = Pattern(1300);
    uint32_t length = static_cast<uint32_t>(sent.size());
    ASSERT_EQ(send_(device, sent.data(), &length, kWaitMs), Ok);
    std::string reply(2048, 'x');
    length = static_cast<uint32_t>(reply.size());
    // All bits set except those of 0x5A: 0xFFFFFFA5 in a 32-bit build, 0xFFFFFFFFFFFFFFA5 in a
    // 64-bit one. A value cut to 32 bits on its way to the callback would differ in the latter.
    const uintptr_t user = ~uintptr_t{0} ^ 0x5A;
    progress = {};
    ASSERT_EQ(recvEx_(device, &reply[0], &length, kWaitMs, RecordProgress, user), Ok);
    EXPECT_EQ(length, 1300u);
    EXPECT_EQ(reply.substr(0, 1300), sent);
    // The totals are cumulative: two full steps of 512, then the remaining 276 bytes bring it to
    // 1300.
    EXPECT_EQ(progress.totals, (std::vector<uint32_t>{512, 1024, 1300}));
    EXPECT_EQ(progress.users, std::vector<uintptr_t>(progress.totals.size(), user));

    EXPECT_EQ(close_(device), Ok);
    // Read after the close, so an entry logged by closing would fail the test too.
    EXPECT_EQ(lib_.ReadLog(), "");
}

TEST_F(CrossArchTest, TheOtherArchitecturesToolTalksToThisStubProgram) {
    testkit::StubProgram stub("--echo");
    ASSERT_TRUE(stub.serving());
    testkit::ProgramDir cli("tandrelo.exe", peerBin_);
    cli.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    // -2 is the value of TypeStub. The text encodes to six bytes, one for each bracketed name and
    // four for PING, which is the count expected in the output.
    const testkit::Output output = cli.Run({"xfer", "-2", "[STX]PING[ETX]", "16"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_NE(output.out.find("received 6 bytes: [STX]PING[ETX]\n"), std::string::npos) << output.out;
}

TEST_F(CrossArchTest, DeviceClaimedByAProcessOfTheOtherArchitectureIsBusy) {
    auto device = devsim::SimDevice::Attach(TypeKT4100Kestrune);
    devsim::ClaimHolder holder({device->path()}, {}, peerTests_);
    ASSERT_TRUE(holder.holding());
    TandreloDevice opened = nullptr;
    DeviceType type = TypeKT4100Kestrune;
    // The same claim gives two results: opening by index reports the device as busy, while the
    // searching open passes it over and finds nothing. The connect count of 0 shows that neither
    // call reached the device.
    EXPECT_EQ(openSingle_(&opened, &type, 0), DeviceBusy);
    EXPECT_EQ(open_(&opened, &type), NoDevice);
    EXPECT_EQ(device->connects(), 0);

    holder.Release();
    // The same call succeeds once the holder lets go, which ties the earlier refusal to the claim.
    ASSERT_EQ(openSingle_(&opened, &type, 0), Ok);
    EXPECT_EQ(close_(opened), Ok);
}

// The other library finds the claim and passes the device over (NoDevice); had
// it missed the claim, it would have opened the device a second time.
TEST_F(CrossArchTest, DeviceThisProcessHoldsIsPassedOverByTheOtherArchitecturesLibrary) {
    auto device = devsim::SimDevice::Attach(TypeKT4100Kestrune);
    device->SetResponder(devsim::SimDevice::Echo());
    testkit::ProgramDir cli("tandrelo.exe", peerBin_);
    const std::vector<std::string> xfer = {"xfer", "8", "[STX]PING[ETX]", "16"};

    TandreloDevice opened = nullptr;
    DeviceType type = TypeKT4100Kestrune;
    ASSERT_EQ(open_(&opened, &type), Ok);
    testkit::Output output = cli.Run(xfer);
    EXPECT_EQ(output.exitCode, kExitNoDevice) << Describe(output);
    // The single connect is this process's own open; the tool's run added none.
    EXPECT_EQ(device->connects(), 1);
    ASSERT_EQ(close_(opened), Ok);

    // The identical command now succeeds, so its first failure came from the claim and not from
    // its arguments or the device.
    output = cli.Run(xfer);
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_NE(output.out.find("received 6 bytes: [STX]PING[ETX]\n"), std::string::npos) << output.out;
}

}  // namespace
