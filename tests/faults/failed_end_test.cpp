// A receive that times out while the system refuses to end its request (a
// failed cancel, wake or wait): the call returns within a bound, reports what
// failed, and leaves nothing running; a device the library had to break still
// closes.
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
        {"CancelIo fails, CancelIoEx ends the read", "k", kKestruneType, {"CancelIo"}, Timeout, 0, false},
        {"no cancel works, the channel is closed", "k", kKestruneType, {"CancelIo", "CancelIoEx"}, IoError,
         ERROR_INVALID_HANDLE, true},
        {"every wait fails", "k", kKestruneType, {"WaitForSingleObject"}, IoError, ERROR_INVALID_HANDLE, true},
        {"the stub reader's wakes are lost", "s", TypeStub, {"SetEvent"}, Timeout, 0, false},
        {"every wait of the stub's read fails", "s", TypeStub, {"WaitForMultipleObjects"}, IoError,
         ERROR_BAD_COMMAND, true},
    };
}

class FailedEndTest : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        world_ = new World;
        unclassified_ = Install(world_->module());
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void TearDown() override {
        Disarm();
        ReleaseLeftBehind();
    }

    static World* world_;
    static std::vector<std::string> unclassified_;
};

World* FailedEndTest::world_ = nullptr;
std::vector<std::string> FailedEndTest::unclassified_;

TEST_P(FailedEndTest, ReceiveEndsWithinABoundAndReports) {
    const Row& row = GetParam();
    ASSERT_TRUE(unclassified_.empty()) << unclassified_[0];
    world_->Fresh(row.needs);
    testkit::WriteFileBytes(world_->lib().LogPath(), "");
    const Api& api = world_->api();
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

    EXPECT_EQ(status, row.status);
    EXPECT_LT(took, kBound);
    EXPECT_EQ(length, 0u);
    if (row.error != 0) {
        EXPECT_EQ(error, row.error);
    }
    const std::vector<testkit::LogEntry> lines = world_->lib().LogEntries();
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
    EXPECT_TRUE(world_->Idle()) << "a device still has the host's handle";
    EXPECT_EQ(world_->Pending(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedEndTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const std::string& f : info.param.failed) name += f + "_";
                             return std::string(info.param.needs) + "_" + name + std::to_string(info.index);
                         });

}  // namespace
}  // namespace faults
