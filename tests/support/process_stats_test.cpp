// The counters the leak tests rest on, on this architecture: a counter that
// saw nothing would let every leak through (the handle entries, for one, have
// another layout on x64).
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "support/process_stats.h"

namespace {

DWORD WINAPI WaitForStop(void* stop) { return WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE); }

TEST(ProcessStatsTest, HandlesThreadsAndPrivateBytesAreSeenToComeAndGo) {
    constexpr std::size_t kBlockBytes = 10u << 20;
    const testkit::ProcessStats before = testkit::Snapshot();
    std::vector<HANDLE> events;
    for (int i = 0; i < 100; ++i) events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForStop, stop, 0, nullptr);
    void* block = VirtualAlloc(nullptr, kBlockBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(block, nullptr);

    const testkit::ProcessStats during = testkit::Snapshot();
    EXPECT_GE(during.handles, before.handles + 102);
    EXPECT_GE(during.threads, before.threads + 1);
    EXPECT_GE(during.privateBytes, before.privateBytes + kBlockBytes);

    for (HANDLE event : events) CloseHandle(event);
    SetEvent(stop);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(stop);
    VirtualFree(block, 0, MEM_RELEASE);
    const testkit::ProcessStats after = testkit::SettledSnapshot(before);
    EXPECT_LE(after.handles, before.handles);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.privateBytes + kBlockBytes, during.privateBytes);
}

}  // namespace
