// Plug and unplug cycles of one simulated device under a watch, with their
// figures: watch_cycles [CYCLES [MAX-GAP-MS [TYPE]]] (1000, 500, 8). Exit 1
// when an event came twice, a pair was lost where no gap was short, or an
// arrival did not open.
#include <cstdio>
#include <cstdlib>

#include "device_registry.h"
#include "support/private_library.h"
#include "watch_support.h"

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    const DWORD maxGap = argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 500;
    const int type = argc > 3 ? std::atoi(argv[3]) : 8;
    devsim::RemoveLeftoverDevices();
    testkit::PrivateLibrary lib("cycles");
    const watchtest::CycleFigures f = watchtest::RunCycles(type, cycles, maxGap, 1000);
    std::printf("watch cycles: type %d, %d cycles, gaps 0-%lu ms: %d arrivals, %d removals, %d pairs lost "
                "(%d cycles with a gap under 50 ms, %d lost without one), %d duplicated, %d arrivals "
                "that did not open\n",
                type, f.cycles, static_cast<unsigned long>(maxGap), f.arrivals, f.removals, f.lost,
                f.shortGaps, f.lostLongGap, f.duplicated, f.openFailures);
    std::printf("arrival latency (broadcast to proc) min/median/max %s\n", watchtest::Spread(f.arrivalMs).c_str());
    std::printf("removal latency (broadcast to proc) min/median/max %s\n", watchtest::Spread(f.removalMs).c_str());
    const bool ok = f.duplicated == 0 && f.lostLongGap == 0 && f.openFailures == 0 &&
                    f.arrivals == f.removals && f.arrivals > 0;
    return ok ? 0 : 1;
}
