// What a watch costs in time: the start of the first watch (thread, hidden
// window, notice registrations), the arrival latency from the simulator's
// broadcast to the proc, and how soon a receive blocked on a device that is
// pulled returns (the driver leaves the request pending; the watch ends it).
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "device_notice.h"
#include "sim_device.h"
#include "support/private_library.h"
#include "watch_support.h"

namespace {

using watchtest::Ms;
using watchtest::Now;
using watchtest::Spread;

constexpr int kArrivals = 50;
constexpr int kRemovals = 20;

// The proc runs outside the measuring loop's thread, so the time goes through an atomic. A value
// of 0 means no arrival has been seen yet, and notices of other kinds leave it alone.
struct LastEvent {
    std::atomic<LONGLONG> at{0};
    static void TANDRELO_CALL Proc(uintptr_t user, uint32_t kind, int32_t, const char*) {
        if (kind == TandreloDeviceArrived) reinterpret_cast<LastEvent*>(user)->at = Now();
    }
};

}  // namespace

int main() {
    devsim::RemoveLeftoverDevices();
    testkit::PrivateLibrary lib("watchbench");
    devsim::AttachOptions kestrune;
    kestrune.kestruneNumber = 0;

    // Both watches get this object's address as their user value, so it has to outlive them.
    LastEvent last;
    void* watch = nullptr;
    LONGLONG begin = Now();
    if (Tandrelo_WatchDevices(8, 0, LastEvent::Proc, reinterpret_cast<uintptr_t>(&last), &watch) != Ok) {
        std::fprintf(stderr, "benchmark setup failed: watch\n");
        return 1;
    }
    const double firstStart = Ms(Now() - begin);
    // Ending the first watch falls between the two timed stretches and counts in neither.
    Tandrelo_UnwatchDevices(watch);
    begin = Now();
    Tandrelo_WatchDevices(8, 0, LastEvent::Proc, reinterpret_cast<uintptr_t>(&last), &watch);
    const double laterStart = Ms(Now() - begin);

    std::vector<double> arrivals;
    for (int i = 0; i < kArrivals; ++i) {
        auto device = devsim::SimDevice::Attach(8, kestrune);
        // Cleared before the send time is taken, so a stamp left by the previous round cannot end
        // the wait below.
        last.at = 0;
        const LONGLONG sent = Now();
        devsim::AnnounceDeviceChange(true, device->path(), nullptr);
        // The proc takes the time itself, so the polling here adds nothing to the latency. An
        // arrival not seen within 2000 ms is left out of the samples, and the printed count then
        // falls below 50.
        const DWORD start = GetTickCount();
        while (last.at == 0 && GetTickCount() - start < 2000) Sleep(0);
        if (last.at != 0) arrivals.push_back(Ms(last.at - sent));
        device->Unplug();
        Sleep(20);
    }

    std::vector<double> removals;
    int ioErrors = 0;
    for (int i = 0; i < kRemovals; ++i) {
        auto device = devsim::SimDevice::Plug(8, kestrune);
        Sleep(30);
        TandreloDevice handle = nullptr;
        DeviceType type = 8;
        if (Tandrelo_OpenDevice(&handle, &type) != Ok) continue;
        std::atomic<LONGLONG> returned{0};
        std::atomic<StatusCode> result{0};
        // The receive has a limit of its own: one that the pull failed to end would return about
        // 19950 ms after it, 20000 less the sleep below, and stand out as the maximum.
        std::thread receiver([&] {
            char buffer[16];
            uint32_t length = sizeof buffer;
            result = Tandrelo_RecvData(handle, buffer, &length, 20000);
            returned = Now();
        });
        // Gives the receiver time to block inside the call, since the case measured is a request
        // already pending when the device goes.
        Sleep(50);
        const LONGLONG pulled = Now();
        device->Unplug(true);  // the broadcast is part of the unplug
        receiver.join();
        removals.push_back(Ms(returned - pulled));
        if (result == IoError) ++ioErrors;
        // Closed only after the join, when no receive is using the handle.
        Tandrelo_CloseDevice(handle);
    }
    Tandrelo_UnwatchDevices(watch);

    std::printf("first watch of the process started in %.1f ms, a later one in %.1f ms\n", firstStart,
                laterStart);
    std::printf("arrival, broadcast to proc, %zu of %d: min/median/max %s\n", arrivals.size(), kArrivals,
                Spread(arrivals).c_str());
    std::printf("blocked receive on a pulled device (request left pending), unplug to return, %d runs "
                "(%d IoError): min/median/max %s\n",
                kRemovals, ioErrors, Spread(removals).c_str());
    return 0;
}
