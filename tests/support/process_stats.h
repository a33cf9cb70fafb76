// What the current process holds, counted in ways that work under Wine
// (GetProcessHandleCount answers 0 there).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace testkit {

struct ProcessStats {
    unsigned long handles = 0;
    unsigned long threads = 0;
    std::size_t privateBytes = 0;
};

unsigned long HandleCount();
// The process's handles counted by object type and name, as "Event" or
// "Mutant:\\BaseNamedObjects\\Name", for telling what a count is made of.
std::map<std::string, int> HandleKinds();
unsigned long ThreadCount();
std::size_t PrivateBytes();
ProcessStats Snapshot();
// A snapshot once handles and threads are back at or below those of since, or
// after maxWaitMs: the system's thread pool retires a spare idle worker only
// after some seconds.
ProcessStats SettledSnapshot(const ProcessStats& since, unsigned long maxWaitMs = 10000);

}  // namespace testkit
