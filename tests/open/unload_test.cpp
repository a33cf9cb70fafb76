// Unloading the DLL with devices open closes them.
#include <atomic>
#include <thread>

#include "claim_holder_process.h"
#include "open_support.h"

namespace {

using devsim::SimDevice;
using opentest::ClaimExists;
using opentest::Kestrune;

using OpenDeviceFn = StatusCode(__stdcall*)(TandreloDevice*, DeviceType*);

TEST(UnloadTest, UnloadClosesOpenDevicesLowerSlotFirstAndReleasesTheirClaims) {
    devsim::RemoveLeftoverDevices();
    auto first = SimDevice::Attach(8, Kestrune(0));
    auto second = SimDevice::Attach(8, Kestrune(1));
    testkit::LibraryDir dll("unload");
    dll.Load();
    auto open = dll.Proc<OpenDeviceFn>("Tandrelo_OpenDevice");
    ASSERT_NE(open, nullptr);
    TandreloDevice handles[2] = {};
    for (TandreloDevice& h : handles) {
        DeviceType type = 8;
        ASSERT_EQ(open(&h, &type), Ok);
    }
    // The first open took Kestrune0, in slot 0 (a handle's low 4 bits).
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handles[0]) & 0xF, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handles[1]) & 0xF, 1u);
    const char* claims[2] = {"Mervalun[@@.@Kestrune0]", "Mervalun[@@.@Kestrune1]"};
    ASSERT_TRUE(ClaimExists(claims[0]));
    ASSERT_TRUE(ClaimExists(claims[1]));

    // Each close releases the claims before the handles. Slot 1's claim gone
    // while slot 0's still stands means slot 1 was closed first; claim 1 is
    // looked at first so that a close between the two looks cannot fake it.
    std::atomic<bool> watching{false}, stop{false}, wrongOrder{false};
    long rounds = 0;
    std::thread watcher([&] {
        while (!stop) {
            const bool oneGone = !ClaimExists(claims[1]);
            const bool zeroStands = ClaimExists(claims[0]);
            if (oneGone && zeroStands) wrongOrder = true;
            if (oneGone && !zeroStands) break;
            ++rounds;
            watching = true;
        }
    });
    while (!watching) Sleep(1);
    dll.Unload();
    const DWORD start = GetTickCount();
    while (ClaimExists(claims[1]) && GetTickCount() - start < opentest::kWaitMs) Sleep(1);
    stop = true;
    watcher.join();

    EXPECT_FALSE(wrongOrder);
    EXPECT_GT(rounds, 0);
    EXPECT_FALSE(ClaimExists(claims[0]));
    EXPECT_FALSE(ClaimExists(claims[1]));
    EXPECT_TRUE(first->WaitIdle());
    EXPECT_TRUE(second->WaitIdle());
    // Another process can claim both now.
    devsim::ClaimHolder holder({first->path(), second->path()});
    EXPECT_TRUE(holder.holding());
    EXPECT_TRUE(dll.LogLines().empty());
}

// The DLL writes its open failures beside itself, and NoDevice not at all.
TEST(DllOpenTest, OpenCallsOfTheDllLogBesideItExceptNoDevice) {
    devsim::RemoveLeftoverDevices();
    testkit::LibraryDir dll("dllopen");
    dll.Load();
    auto open = dll.Proc<OpenDeviceFn>("Tandrelo_OpenDevice");
    auto close = dll.Proc<StatusCode(__stdcall*)(TandreloDevice)>("Tandrelo_CloseDevice");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);
    TandreloDevice handle = nullptr;
    DeviceType type = -1;
    EXPECT_EQ(open(&handle, &type), NoDevice);
    EXPECT_EQ(type, -1);
    EXPECT_FALSE(testkit::FileExists(dll.LogPath()));

    auto refusing = SimDevice::Attach(8, Kestrune(0, devsim::Refusal::AccessDenied));
    type = 8;
    EXPECT_EQ(open(&handle, &type), IoError);
    refusing->Refuse(devsim::Refusal::None);
    ASSERT_EQ(open(&handle, &type), Ok);
    EXPECT_EQ(close(handle), Ok);
    EXPECT_EQ(close(handle), BadHandle);

    const auto lines = dll.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    testkit::LogEntry entry;
    ASSERT_TRUE(testkit::ParseLogLine(lines[0], &entry));
    EXPECT_EQ(entry.name, "Tandrelo_OpenDevice");
    EXPECT_EQ(entry.status, static_cast<unsigned>(IoError));
    EXPECT_EQ(entry.osError, static_cast<unsigned>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(testkit::ParseLogLine(lines[1], &entry));
    EXPECT_EQ(entry.name, "Tandrelo_CloseDevice");
    EXPECT_EQ(entry.status, static_cast<unsigned>(BadHandle));
}

}  // namespace
