// What the per-call gate (the device's entry, its side, the leave) costs one
// uncontended blocking call, against a raw 64-byte round trip on the same
// simulated kernel-driver device: the ratio of a round trip is too noisy to
// show a cost this small.
#include <windows.h>

#include <cstdio>
#include <string>

#include "api/device_call.h"
#include "bench_util.h"
#include "device/device_table.h"
#include "echo_device.h"

namespace {

constexpr DWORD kWait = 5000;

}  // namespace

int main() {
    bench::EchoDevice echo = bench::OpenEchoDevice();
    const TandreloDevice handle = echo.handle;
    const HANDLE pipe = DeviceRecord(handle)->mainHandle;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::string out(64, 'r'), in(64, '\0');

    constexpr int kCalls = 1000000;
    bool held = true;
    const double gate = bench::Seconds([&] {
        DeviceCall call(handle);
        held = held && call.Begin(Side::Write, kWait) == Ok;
    }, kCalls) / kCalls;
    bench::Check(held, "side taken");

    constexpr int kTrips = 2000;
    const double trip = bench::Seconds([&] {
        bench::RawRequest(pipe, false, &out[0], 64, event);
        bench::RawRequest(pipe, true, &in[0], 64, event);
    }, kTrips) / kTrips;
    bench::Check(in == out, "echo");

    // A round trip is two calls.
    const double share = 2 * gate / trip;
    std::printf("call gate per blocking call, uncontended: %.3f us, two per round trip %.3f%% of a raw "
                "64-byte round trip of %.1f us (bound 1%%) %s\n",
                gate * 1e6, share * 100, trip * 1e6, share < 0.01 ? "ok" : "OVER");
    CloseHandle(event);
    Tandrelo_CloseDevice(handle);
    return 0;
}
