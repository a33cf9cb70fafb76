// Submitted transfers on one simulated kernel-driver device: streaming 64 KiB
// receives with four in flight against raw overlapped reads with four in
// flight, the time from a reply's arrival to its callback against a raw
// read's wait, and a 64-byte round trip through submit and wait against the
// blocking calls.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "device/device_table.h"
#include "sim_device.h"

namespace {

constexpr DWORD kWait = 5000;
constexpr int kInFlight = 4;
constexpr uint32_t kChunk = 64 * 1024;
constexpr int kChunks = 32;

double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / f.QuadPart;
}

struct Streamer {
    TandreloDevice device;
    std::vector<std::vector<char>> buffers;
    volatile LONG received = 0;
    volatile LONG submitted = 0;
    HANDLE done;
};

Streamer* g_streamer;

void TANDRELO_CALL OnChunk(uintptr_t slot, TandreloTransfer, TandreloStatusCode status, uint32_t) {
    Streamer* s = g_streamer;
    bench::Check(status == Ok, "streamed receive");
    if (InterlockedIncrement(&s->received) == kChunks) SetEvent(s->done);
    if (InterlockedIncrement(&s->submitted) <= kChunks) {
        TandreloTransfer t;
        bench::Check(Tandrelo_SubmitRecv(s->device, 0, s->buffers[slot].data(), kChunk, kWait, OnChunk, slot, &t) == Ok,
                     "resubmit");
    }
}

double g_callbackAt;
HANDLE g_called;

void TANDRELO_CALL OnOne(uintptr_t, TandreloTransfer, TandreloStatusCode status, uint32_t) {
    g_callbackAt = Now();
    bench::Check(status == Ok, "latency receive");
    SetEvent(g_called);
}

void Percentiles(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    std::printf("%s: median %.1f us, p99 %.1f us (%zu samples)\n", what, us[us.size() / 2],
                us[us.size() * 99 / 100], us.size());
}

}  // namespace

int main() {
    devsim::RemoveLeftoverDevices();
    auto sim = devsim::SimDevice::Attach(8);
    DeviceType type = 8;
    TandreloDevice handle = nullptr;
    bench::Check(Tandrelo_OpenDevice(&handle, &type) == Ok, "open");
    const HANDLE pipe = DeviceRecord(handle)->mainHandle;

    // Streaming: the device queues the replies, four requests take them.
    const std::string reply(kChunk, 's');
    Streamer streamer;
    streamer.device = handle;
    streamer.buffers.assign(kInFlight, std::vector<char>(kChunk));
    streamer.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_streamer = &streamer;
    auto library = [&] {
        for (int i = 0; i < kChunks; ++i) sim->Send(0, reply);
        streamer.received = 0;
        streamer.submitted = kInFlight;
        for (uintptr_t slot = 0; slot < kInFlight; ++slot) {
            TandreloTransfer t;
            bench::Check(Tandrelo_SubmitRecv(handle, 0, streamer.buffers[slot].data(), kChunk, kWait, OnChunk, slot,
                                             &t) == Ok,
                         "submit");
        }
        bench::Check(WaitForSingleObject(streamer.done, kWait * 4) == WAIT_OBJECT_0, "stream ends");
        // The last resubmits are refused by count; let the thread go quiet.
        while (streamer.submitted < kChunks + kInFlight) Sleep(0);
    };
    OVERLAPPED ov[kInFlight];
    HANDLE events[kInFlight];
    std::vector<std::vector<char>> raw(kInFlight, std::vector<char>(kChunk));
    for (HANDLE& e : events) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto rawStream = [&] {
        for (int i = 0; i < kChunks; ++i) sim->Send(0, reply);
        int started = 0;
        auto start = [&](int slot) {
            ov[slot] = OVERLAPPED{};
            ov[slot].hEvent = events[slot];
            ReadFile(pipe, raw[slot].data(), kChunk, nullptr, &ov[slot]);
            ++started;
        };
        for (int slot = 0; slot < kInFlight; ++slot) start(slot);
        for (int done = 0; done < kChunks; ++done) {
            const int slot = done % kInFlight;
            DWORD n = 0;
            bench::Check(GetOverlappedResult(pipe, &ov[slot], &n, TRUE) && n == kChunk, "raw read");
            if (started < kChunks) start(slot);
        }
    };
    const bench::Comparison stream = bench::Compare(library, rawStream, 9, 1);
    const double mb = static_cast<double>(kChunk) * kChunks * 9 / (1024 * 1024);
    std::printf("streaming 64 KiB receives, 4 in flight: %.1f MiB/s submitted, %.1f MiB/s raw overlapped; "
                "raw/library throughput %.3f (median of 9)\n",
                mb / stream.librarySeconds, mb / stream.rawSeconds, 1 / stream.medianRatio);

    // From a reply's arrival to its callback, against a raw read's wait.
    g_called = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const std::string small(64, 'l');
    std::vector<char> into(64);
    std::vector<double> lib, rawUs;
    for (int i = 0; i < 400; ++i) {
        TandreloTransfer t;
        bench::Check(Tandrelo_SubmitRecv(handle, 0, into.data(), 64, kWait, OnOne, 0, &t) == Ok, "submit one");
        Sleep(1);
        const double sent = Now();
        sim->Send(0, small);
        WaitForSingleObject(g_called, kWait);
        lib.push_back((g_callbackAt - sent) * 1e6);

        ov[0] = OVERLAPPED{};
        ov[0].hEvent = events[0];
        ReadFile(pipe, into.data(), 64, nullptr, &ov[0]);
        Sleep(1);
        const double rawSent = Now();
        sim->Send(0, small);
        DWORD n = 0;
        GetOverlappedResult(pipe, &ov[0], &n, TRUE);
        rawUs.push_back((Now() - rawSent) * 1e6);
    }
    Percentiles("reply to callback (submitted receive)", lib);
    Percentiles("reply to wait's return (raw overlapped read)", rawUs);

    // 64-byte round trip: submit and wait against the blocking calls.
    sim->SetResponder(devsim::SimDevice::Echo());
    std::string out(64, 'r'), in(64, '\0');
    auto submitted = [&] {
        TandreloTransfer s, r;
        uint32_t n = 0;
        Tandrelo_SubmitSend(handle, 0, out.data(), 64, kWait, nullptr, 0, &s);
        Tandrelo_WaitTransfer(s, kWait, &n);
        Tandrelo_SubmitRecv(handle, 0, &in[0], 64, kWait, nullptr, 0, &r);
        Tandrelo_WaitTransfer(r, kWait, &n);
    };
    auto blocking = [&] {
        uint32_t n = 64;
        Tandrelo_SendData(handle, out.data(), &n, kWait);
        n = 64;
        Tandrelo_RecvData(handle, &in[0], &n, kWait);
    };
    const bench::Comparison trip = bench::Compare(submitted, blocking, 9, 200);
    std::printf("64-byte round trip: %.1f us submitted+waited, %.1f us blocking; ratio %.3f (median of 9)\n",
                trip.librarySeconds / (9 * 200) * 1e6, trip.rawSeconds / (9 * 200) * 1e6, trip.medianRatio);

    Tandrelo_CloseDevice(handle);
    return 0;
}
