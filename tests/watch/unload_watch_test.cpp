// Unloading the DLL with watches still registered: they end after the proc
// that runs, and nothing of the library runs afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "sim_device.h"
#include "support/library_dir.h"
#include "support/process_stats.h"

namespace {

using WatchFn = StatusCode(__stdcall*)(int32_t, uint32_t, TandreloDeviceEventProc, uintptr_t, void**);

struct Calls {
    std::atomic<int> count{0};
    std::atomic<bool> inside{false}, left{false};
    DWORD stayMs = 0;
    static void TANDRELO_CALL Proc(uintptr_t user, uint32_t, int32_t, const char*) {
        auto* self = reinterpret_cast<Calls*>(user);
        ++self->count;
        self->inside = true;
        Sleep(self->stayMs);
        self->left = true;
    }
};

bool WaitUntil(const std::atomic<bool>& flag, DWORD limitMs = 5000) {
    const DWORD start = GetTickCount();
    while (!flag && GetTickCount() - start < limitMs) Sleep(1);
    return flag;
}

class UnloadWatchTest : public ::testing::TestWithParam<DWORD> {};

// 0: the proc has returned when the DLL goes; 400: it runs then.
TEST_P(UnloadWatchTest, UnloadEndsTheWatchesAfterTheRunningProc) {
    devsim::RemoveLeftoverDevices();
    devsim::AttachOptions options;
    options.kestruneNumber = 0;
    auto device = devsim::SimDevice::Attach(8, options);
    // The system starts a thread of its own for a process's first device
    // notice registration, and keeps it: one watch first, of the library
    // linked in, lets it be there before the count.
    Calls warmUp;
    void* first = nullptr;
    ASSERT_EQ(Tandrelo_WatchDevices(8, 0, Calls::Proc, reinterpret_cast<uintptr_t>(&warmUp), &first), Ok);
    ASSERT_EQ(Tandrelo_UnwatchDevices(first), Ok);
    const unsigned long threads = testkit::ThreadCount();
    testkit::LibraryDir dll("unloadwatch");
    dll.Load();
    auto watch = dll.Proc<WatchFn>("Tandrelo_WatchDevices");
    ASSERT_NE(watch, nullptr);
    Calls calls;
    calls.stayMs = GetParam();
    void* w[2] = {};
    ASSERT_EQ(watch(8, TandreloWatchPresent, Calls::Proc, reinterpret_cast<uintptr_t>(&calls), &w[0]), Ok);
    ASSERT_EQ(watch(-1, 0, Calls::Proc, reinterpret_cast<uintptr_t>(&calls), &w[1]), Ok);
    ASSERT_TRUE(WaitUntil(calls.inside));
    if (calls.stayMs == 0) {
        ASSERT_TRUE(WaitUntil(calls.left));
    }
    dll.Unload();
    EXPECT_TRUE(calls.left);
    const int seen = calls.count;
    // The module is gone: a device notice now would crash a thread left in it.
    auto other = devsim::SimDevice::Plug(8, [] {
        devsim::AttachOptions o;
        o.kestruneNumber = 1;
        return o;
    }());
    Sleep(300);
    EXPECT_EQ(calls.count, seen);
    other.reset();
    // Only the threads are waited for: any handle count will do.
    const testkit::ProcessStats settled = testkit::SettledSnapshot({ULONG_MAX, threads, 0}, 5000);
    EXPECT_LE(settled.threads, threads);
}

INSTANTIATE_TEST_SUITE_P(ProcStays, UnloadWatchTest, ::testing::Values(0u, 400u));

}  // namespace
