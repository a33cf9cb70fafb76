// What the current process holds, counted in ways that work under Wine
// (GetProcessHandleCount answers 0 there).
#pragma once

#include <cstddef>

namespace testkit {

struct ProcessStats {
    unsigned long handles = 0;
    unsigned long threads = 0;
    std::size_t privateBytes = 0;
};

unsigned long HandleCount();
unsigned long ThreadCount();
std::size_t PrivateBytes();
ProcessStats Snapshot();
// A snapshot once handles and threads are back at or below those of since, or
// after maxWaitMs: the system's thread pool retires a spare idle worker only
// after some seconds.
ProcessStats SettledSnapshot(const ProcessStats& since, unsigned long maxWaitMs = 10000);

}  // namespace testkit
