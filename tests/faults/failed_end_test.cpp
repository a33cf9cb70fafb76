// A receive that times out while the system refuses to end its request (a
// failed cancel, wake or wait): the call returns within a bound, reports what
// failed, and leaves nothing running; a device the library had to break still
// closes.
#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "injector.h"
#include "scenarios.h"

namespace faults {
namespace {

constexpr DWORD kShort = 50;
// Far below "for ever", above the time the library gives a request to end.
constexpr DWORD kBound = 4000;
constexpr DeviceType kKestruneType = 8;

struct Row {
    const char* what;
    const char* needs;  // the world's devices, as the scenarios name them
    DeviceType type;
    std::vector<std::string> failed;
    StatusCode status;
    DWORD error;  // the last-error value after the call; 0: not looked at
    bool broken;  // the library had to close the device's channels
};

std::vector<Row> Rows() {
    return {
        {"no cancel works, the channel is closed", "k", kKestruneType, {"CancelIoEx"}, IoError,
         ERROR_INVALID_HANDLE, true},
        {"every wait fails", "k", kKestruneType, {"WaitForSingleObject"}, IoError, ERROR_INVALID_HANDLE, true},
        {"the stub reader's wakes are lost", "s", TypeStub, {"SetEvent"}, Timeout, 0, false},
        {"every wait of the stub's read fails", "s", TypeStub, {"WaitForMultipleObjects"}, IoError,
         ERROR_BAD_COMMAND, true},
    };
}

// One DLL copy with its imports rewritten, for every test: a module's table
// is rewritten once.
World* g_world = nullptr;
std::vector<std::string> g_unclassified;

class InjectedWorld : public ::testing::Environment {
public:
    void SetUp() override {
        g_world = new World;
        g_unclassified = Install(g_world->module());
    }
    void TearDown() override {
        delete g_world;
        g_world = nullptr;
    }
};
::testing::Environment* const kInjectedWorld = ::testing::AddGlobalTestEnvironment(new InjectedWorld);

class FailedEndTest : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        Disarm();
        ReleaseLeftBehind();
    }
};

TEST_P(FailedEndTest, ReceiveEndsWithinABoundAndReports) {
    const Row& row = GetParam();
    ASSERT_TRUE(g_unclassified.empty()) << g_unclassified[0];
    g_world->Fresh(row.needs);
    testkit::WriteFileBytes(g_world->lib().LogPath(), "");
    const Api& api = g_world->api();
    TandreloDevice handle = nullptr;
    DeviceType type = row.type;
    ASSERT_EQ(api.Open(&handle, &type), Ok);

    ASSERT_TRUE(FailEvery(row.failed));
    char buffer[16];
    uint32_t length = sizeof buffer;
    const DWORD start = GetTickCount();
    const StatusCode status = api.Recv(handle, buffer, &length, kShort);
    const DWORD error = GetLastError();
    const DWORD took = GetTickCount() - start;
    Disarm();
    EXPECT_TRUE(LastHit().happened) << "nothing was failed";
    EXPECT_EQ(RequestsInFlight(), "");

    EXPECT_EQ(status, row.status);
    EXPECT_LT(took, kBound);
    EXPECT_EQ(length, 0u);
    if (row.error != 0) {
        EXPECT_EQ(error, row.error);
    }
    const std::vector<testkit::LogEntry> lines = g_world->lib().LogEntries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "Tandrelo_RecvData");
    EXPECT_EQ(lines[0].status, static_cast<unsigned>(row.status));

    // A broken device answers at once; a sound one still receives.
    length = sizeof buffer;
    if (row.broken) {
        EXPECT_EQ(api.Recv(handle, buffer, &length, kShort), NoDevice);
    } else {
        uint32_t sent = 4;
        ASSERT_EQ(api.Send(handle, "ping", &sent, 2000), Ok);
        EXPECT_EQ(api.Recv(handle, buffer, &length, 2000), Ok);
        EXPECT_EQ(std::string(buffer, length), "ping");
    }
    EXPECT_EQ(api.Close(handle), Ok);
    EXPECT_EQ(RequestsInFlight(), "");
    EXPECT_TRUE(g_world->Idle()) << "a device still has the host's handle";
    EXPECT_EQ(g_world->Pending(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedEndTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const std::string& f : info.param.failed) name += f + "_";
                             return std::string(info.param.needs) + "_" + name + std::to_string(info.index);
                         });


// A close whose release of a handle or of a claim fails says so (IoError) on
// every transport, and the next close finishes it: the claim's CloseHandle
// (the close's first call site of it) and the transport's (its last one)
// are failed in turn.
struct CloseRow {
    const char* needs;
    DeviceType type;
};

class FailedCloseTest : public ::testing::TestWithParam<CloseRow> {
protected:
    void TearDown() override {
        Disarm();
        ReleaseLeftBehind();
    }
};

TEST_P(FailedCloseTest, EveryFailedReleaseIsIoErrorAndTheNextCloseFinishes) {
    const CloseRow& row = GetParam();
    ASSERT_TRUE(g_unclassified.empty()) << g_unclassified[0];
    g_world->Fresh(row.needs);
    ClearFailedReleases();
    const Api& api = g_world->api();

    // Where a close calls CloseHandle, seen once without failing any. The
    // claims go last; the transport's own handles are the site it calls most
    // (the stub's three pipes; a kernel or WinUSB device's one file, first).
    // The stub's goodbye, before them, holds nothing of the device.
    TandreloDevice handle = nullptr;
    DeviceType type = row.type;
    ASSERT_EQ(api.Open(&handle, &type), Ok);
    Arm(0);
    StartRecording();
    ASSERT_EQ(api.Close(handle), Ok);
    std::vector<uintptr_t> sites;
    for (const Call& call : StopRecording()) {
        if (call.function == "CloseHandle") sites.push_back(call.siteRva);
    }
    Disarm();
    // A simulated device sees a close a moment later, and has only a few
    // spare instances for the opens that come before it has: each open
    // below waits until it has seen the last close.
    ASSERT_TRUE(g_world->Idle()) << "a device still has the host's handle";
    ASSERT_GE(sites.size(), 2u);
    uintptr_t transportSite = sites.front();
    for (uintptr_t site : sites) {
        if (std::count(sites.begin(), sites.end(), site) > std::count(sites.begin(), sites.end(), transportSite)) {
            transportSite = site;
        }
    }
    ASSERT_NE(transportSite, sites.back());

    for (uintptr_t site : {transportSite, sites.back()}) {
        SCOPED_TRACE("CloseHandle at " + std::to_string(site));
        testkit::WriteFileBytes(g_world->lib().LogPath(), "");
        type = row.type;
        ASSERT_EQ(api.Open(&handle, &type), Ok);
        FailFirstAt(site);
        const StatusCode first = api.Close(handle);
        const Hit hit = LastHit();
        Disarm();
        ASSERT_TRUE(hit.happened);
        ASSERT_EQ(hit.function, "CloseHandle");
        EXPECT_EQ(first, IoError);
        const std::vector<testkit::LogEntry> lines = g_world->lib().LogEntries();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].name, "Tandrelo_CloseDevice");
        EXPECT_EQ(lines[0].status, static_cast<unsigned>(IoError));
        // The handle is still the device's, and its next close finishes.
        EXPECT_EQ(api.Close(handle), Ok);
        // A claim stays in its field and that close releases it; the
        // transport's handle was let go at the failed close.
        const int leftBehind = ReleaseLeftBehind();
        if (site == sites.back()) {
            EXPECT_EQ(leftBehind, 0) << "the claim was not released";
        }
        // Nothing of it is left: the device sees no host, and opens again.
        EXPECT_TRUE(g_world->Idle()) << "a device still has the host's handle";
        type = row.type;
        ASSERT_EQ(api.Open(&handle, &type), Ok);
        EXPECT_EQ(api.Close(handle), Ok);
        EXPECT_TRUE(g_world->Idle()) << "a device still has the host's handle";
    }
    EXPECT_EQ(FailedReleases(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Transports, FailedCloseTest,
                         ::testing::Values(CloseRow{"k", kKestruneType}, CloseRow{"u", 13},
                                           CloseRow{"s", TypeStub}),
                         [](const ::testing::TestParamInfo<CloseRow>& info) {
                             return std::string(info.param.needs);
                         });

// Submitted transfers on the stub while the system refuses every SetEvent:
// the library thread that delivers their ends is never woken by one, and
// still delivers each once, soon; the close that follows returns.
struct Delivery {
    HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG calls = 0;
    StatusCode status = -1;
    uint32_t length = 0;
    ~Delivery() { CloseHandle(ended); }
};

void TANDRELO_CALL Delivered(uintptr_t user, TandreloTransfer, StatusCode status, uint32_t length) {
    Delivery& d = *reinterpret_cast<Delivery*>(user);
    d.status = status;
    d.length = length;
    // The test's own call: the DLL's imports alone are failed.
    if (InterlockedIncrement(&d.calls) == 1) SetEvent(d.ended);
}

TEST(FailedWakeTest, SubmittedStubTransfersEndWithEveryWakeRefused) {
    ASSERT_TRUE(g_unclassified.empty()) << g_unclassified[0];
    g_world->Fresh("s");
    testkit::WriteFileBytes(g_world->lib().LogPath(), "");
    const Api& api = g_world->api();
    TandreloDevice handle = nullptr;
    DeviceType type = TypeStub;
    ASSERT_EQ(api.Open(&handle, &type), Ok);

    ASSERT_TRUE(FailEvery({"SetEvent"}));
    Delivery send, receive;
    char buffer[16] = {};
    TandreloTransfer transfer = nullptr;
    ASSERT_EQ(api.SubmitSend(handle, 0, "ping", 4, 2000, Delivered, reinterpret_cast<uintptr_t>(&send), &transfer), Ok);
    ASSERT_EQ(api.SubmitRecv(handle, 0, buffer, sizeof buffer, 2000, Delivered,
                             reinterpret_cast<uintptr_t>(&receive), &transfer),
              Ok);
    const bool sendEnded = WaitForSingleObject(send.ended, kBound) == WAIT_OBJECT_0;
    const bool receiveEnded = WaitForSingleObject(receive.ended, kBound) == WAIT_OBJECT_0;
    Disarm();
    EXPECT_TRUE(LastHit().happened) << "nothing was failed";
    ASSERT_TRUE(sendEnded) << "the send's end was not delivered";
    ASSERT_TRUE(receiveEnded) << "the receive's end was not delivered";
    EXPECT_EQ(send.status, Ok);
    EXPECT_EQ(send.length, 4u);
    EXPECT_EQ(receive.status, Ok);
    EXPECT_EQ(std::string(buffer, receive.length), "ping");

    EXPECT_EQ(api.Close(handle), Ok);
    EXPECT_EQ(send.calls, 1);
    EXPECT_EQ(receive.calls, 1);
    EXPECT_TRUE(g_world->Idle()) << "a device still has the host's handle";
    EXPECT_EQ(g_world->Pending(), "");
}

// The sweep's check that a returned call has ended its requests must see one
// that is still under way: a pass-through read leaves one by design.
TEST(InFlightCheckTest, FindsAReadLeftUnderWay) {
    ASSERT_TRUE(g_unclassified.empty()) << g_unclassified[0];
    Arm(0);
    g_world->Fresh("k");
    const Api& api = g_world->api();
    TandreloDevice handle = nullptr;
    DeviceType type = kKestruneType;
    ASSERT_EQ(api.Open(&handle, &type), Ok);
    EXPECT_EQ(RequestsInFlight(), "");

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED record = {};
    record.hEvent = event;
    char buffer[16];
    uint32_t length = 0;
    ASSERT_FALSE(api.RecvPipe(handle, 0, buffer, sizeof buffer, &length, &record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_NE(RequestsInFlight(), "");
    // Still under way after a look that does not wait.
    EXPECT_FALSE(api.GetRecvResult(handle, 0, &record, &length, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_NE(RequestsInFlight(), "");
    EXPECT_TRUE(api.GetRecvCancel(handle, 0));
    EXPECT_FALSE(api.GetRecvResult(handle, 0, &record, &length, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(RequestsInFlight(), "");

    EXPECT_EQ(api.Close(handle), Ok);
    CloseHandle(event);
    EXPECT_TRUE(g_world->Idle()) << "a device still has the host's handle";
}

}  // namespace
}  // namespace faults
