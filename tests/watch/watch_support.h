// What the watch tests share: a recorder of events, and the cycle run of
// plugs and unplugs that the short test and the soak both make.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tandrelo.h"

namespace watchtest {

struct Event {
    uint32_t kind;
    int32_t type;
    std::string path;
    LONGLONG at;            // QueryPerformanceCounter
    StatusCode openResult;  // of Tandrelo_OpenDevicePath inside the proc (arrivals, when asked)
    LONGLONG left;          // when the proc was done
};

LONGLONG Now();
double Ms(LONGLONG ticks);

// The proc of a watch writes every event into the recorder its user value names.
class Recorder {
public:
    static void TANDRELO_CALL Proc(uintptr_t user, uint32_t kind, int32_t type, const char* path);
    uintptr_t user() { return reinterpret_cast<uintptr_t>(this); }

    // Open (and close again) each arrival from inside the proc.
    bool openOnArrival = false;
    // Waits until count events are in, up to limitMs.
    bool WaitFor(size_t count, DWORD limitMs = 5000);
    std::vector<Event> Events();

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::vector<Event> events_;
};

struct CycleFigures {
    int cycles = 0;
    int arrivals = 0, removals = 0;
    int lost = 0;          // pairs of events not reported
    int lostLongGap = 0;   // of those, where both gaps around were 50 ms or more
    int duplicated = 0;    // two arrivals or two removals in a row
    int openFailures = 0;  // arrivals that the proc could not open
    int shortGaps = 0;     // cycles with a gap under 50 ms
    std::vector<double> arrivalMs, removalMs;  // broadcast to proc
};

// Plugs and unplugs one simulated device of type (8 or an interface type)
// cycles times, each plugged and unplugged state lasting 0 to maxGapMs
// (random, from seed), with a watch whose proc opens each arrival.
CycleFigures RunCycles(int type, int cycles, DWORD maxGapMs, unsigned seed);

// "min/median/max" in ms.
std::string Spread(std::vector<double> values);

}  // namespace watchtest
