// Eight threads, each on a device of its own, against one thread on one
// device: 64-byte round trips through the library and through raw overlapped
// I/O on the same simulated kernel-driver devices. Calls on different devices
// must not wait for each other: the library's gain from eight threads is held
// against raw I/O's.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "sim_device.h"

namespace {

constexpr DWORD kWait = 5000;
constexpr int kDevices = 8;
constexpr int kTrips = 400;

// Round trips per second, threads threads each making kTrips on its device.
template <typename Trip>
double TripsPerSecond(int threads, Trip trip) {
    std::vector<std::thread> running;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            ++ready;
            while (!go) Sleep(0);
            for (int i = 0; i < kTrips; ++i) trip(t);
        });
    }
    while (ready < threads) Sleep(1);
    QueryPerformanceCounter(&start);
    go = true;
    for (std::thread& th : running) th.join();
    QueryPerformanceCounter(&end);
    return threads * kTrips / (static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
    bench::StartCountRun(argc, argv);
    if (bench::CountRun()) return 0;
    devsim::RemoveLeftoverDevices();
    std::vector<std::unique_ptr<devsim::SimDevice>> sims;
    for (int i = 0; i < kDevices; ++i) {
        sims.push_back(devsim::SimDevice::Attach(TypeKT4100Kestrune));
        sims.back()->SetResponder(devsim::SimDevice::Echo());
    }
    const std::string out(64, 'o');

    // The library: each thread opens a device and keeps it.
    std::vector<TandreloDevice> handles(kDevices, nullptr);
    for (TandreloDevice& h : handles) {
        DeviceType type = TypeKT4100Kestrune;
        bench::Check(Tandrelo_OpenDevice(&h, &type) == Ok, "open");
    }
    auto libraryTrip = [&](int t) {
        uint32_t n = 64;
        Tandrelo_SendData(handles[t], out.data(), &n, kWait);
        char in[64];
        n = sizeof in;
        Tandrelo_RecvData(handles[t], in, &n, kWait);
    };
    libraryTrip(0);
    // Each device's echo of what it was sent is all it keeps.
    auto drain = [&] {
        for (auto& s : sims) s->Receive(s->unreceived(), 0);
    };
    std::vector<double> library1, library8, raw1, raw8;
    for (int round = 0; round < 5; ++round) {
        library1.push_back(TripsPerSecond(1, libraryTrip));
        library8.push_back(TripsPerSecond(kDevices, libraryTrip));
        drain();
    }
    for (TandreloDevice h : handles) Tandrelo_CloseDevice(h);
    for (auto& s : sims) s->WaitIdle();

    // Raw I/O on the same paths.
    std::vector<HANDLE> files, events;
    for (auto& s : sims) {
        files.push_back(CreateFileA(s->path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
        bench::Check(files.back() != INVALID_HANDLE_VALUE, "raw open");
        events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    }
    auto rawTrip = [&](int t) {
        bench::RawRequest(files[t], false, const_cast<char*>(out.data()), 64, events[t]);
        char in[64];
        bench::RawRequest(files[t], true, in, sizeof in, events[t]);
    };
    rawTrip(0);
    for (int round = 0; round < 5; ++round) {
        raw1.push_back(TripsPerSecond(1, rawTrip));
        raw8.push_back(TripsPerSecond(kDevices, rawTrip));
        drain();
    }
    for (HANDLE f : files) CloseHandle(f);
    for (HANDLE e : events) CloseHandle(e);

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double libraryGain = median(library8) / median(library1);
    const double rawGain = median(raw8) / median(raw1);
    std::printf("%-46s library %.0f -> %.0f round trips/s (x%.2f), raw %.0f -> %.0f (x%.2f)\n",
                "8 threads on 8 kernel devices against 1 on 1", median(library1), median(library8), libraryGain,
                median(raw1), median(raw8), rawGain);
    // Bound: the library gains at least 90% of what raw I/O gains.
    std::printf("%-46s %.3f of raw's (bound >= 0.90) %s\n", "8 threads on 8 devices: the library's gain",
                libraryGain / rawGain, libraryGain / rawGain >= 0.90 ? "ok" : "UNDER");
    return 0;
}
