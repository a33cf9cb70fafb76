// Submitted transfers on a simulated kernel-driver device and a simulated
// WinUSB device (the test winusb.dll, winusb=n): streaming 64 KiB receives
// with four in flight against raw overlapped reads with four in flight, the
// time from a reply's arrival to its callback against a raw read's wait, and
// a 64-byte round trip through submit and wait against the blocking calls.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "device/device_table.h"
#include "sim_client.h"
#include "echo_device.h"
#include "sim_device.h"
#include "transport/winusb_api.h"

namespace {

constexpr DWORD kWait = 5000;
constexpr int kInFlight = 4;
constexpr uint32_t kChunk = 64 * 1024;
// One streaming run moves 32 chunks of 64 KiB, 2 MiB in all, with at most four requests pending at
// a time.
constexpr int kChunks = 32;
constexpr UCHAR kIn = 0x81, kOut = 0x01;

// Seconds as the counter's ticks divided by its frequency: 25,000,000 ticks at 10,000,000 a second
// give 2.5. Only differences between two calls are used.
double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / f.QuadPart;
}

// One simulated device with its raw overlapped reads beside the library's.
struct Rig {
    const char* name;
    TandreloDevice handle = nullptr;
    // Device to host: bytes that the next receives get.
    std::function<void(const std::string&)> feed;
    // A raw read into buffer with ov (its event set); collect waits for it.
    std::function<void(OVERLAPPED*, void*, DWORD)> startRead;
    std::function<DWORD(OVERLAPPED*)> collect;
    // Sets the device up for 64-byte round trips: before(), the send, the
    // receive, after().
    std::function<void()> tripBefore, tripAfter;
    std::function<void(OVERLAPPED*, void*, DWORD)> startWrite;
};

// State shared between the thread that starts a stream and the callbacks that keep it going. The
// counters are changed with interlocked operations because callbacks may overlap. The buffer at
// index slot belongs to one request at a time and is reused only from that request's own callback.
struct Streamer {
    TandreloDevice device;
    std::vector<std::vector<char>> buffers;
    volatile LONG received = 0;
    // Receives submitted or claimed so far. It runs past kChunks at the end, since each callback
    // increments it before deciding whether to submit.
    volatile LONG submitted = 0;
    volatile LONG quiet = 0;  // callbacks that have returned
    HANDLE done;
};

// The callback's context value carries the slot number, so the streamer itself is reached through
// this pointer. It must be set before the first submit.
Streamer* g_streamer;

// Keeps the stream going without the main thread: each completion submits the next receive into
// the same slot. With submitted starting at 4, the 28th callback raises it to 32 and still
// submits, and the 29th gets 33 and stops, so 4 + 28 = 32 receives are made in all.
void TANDRELO_CALL OnChunk(uintptr_t slot, TandreloTransfer, TandreloStatusCode status, uint32_t length) {
    Streamer* s = g_streamer;
    bench::Check(status == Ok && length == kChunk, "streamed receive");
    if (InterlockedIncrement(&s->received) == kChunks) SetEvent(s->done);
    if (InterlockedIncrement(&s->submitted) <= kChunks) {
        TandreloTransfer t;
        bench::Check(Tandrelo_SubmitRecv(s->device, 0, s->buffers[slot].data(), kChunk, kWait, OnChunk, slot, &t) == Ok,
                     "resubmit");
    }
    // Must stay the last access to the streamer: Run takes this count as the sign that the
    // callback no longer needs it.
    InterlockedIncrement(&s->quiet);
}

double g_callbackAt;
HANDLE g_called;

// Takes the time first, so that neither the check nor the event's signalling counts as latency.
// The time is written before SetEvent, so the thread that waits on g_called reads the finished
// value.
void TANDRELO_CALL OnOne(uintptr_t, TandreloTransfer, TandreloStatusCode status, uint32_t) {
    g_callbackAt = Now();
    bench::Check(status == Ok, "latency receive");
    SetEvent(g_called);
}

struct Spread {
    double median, p99;
};

// Sorts its own copy and picks by index: for 400 samples the median is element 200 and p99 element
// 396. The input must not be empty.
Spread Percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void Run(const Rig& rig) {
    const TandreloDevice handle = rig.handle;
    OVERLAPPED ov[kInFlight];
    HANDLE events[kInFlight];
    for (HANDLE& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Makes a slot ready for a new raw request, clearing the status and offset left by the last
    // one. The slot's earlier request must have been collected, because the system writes to the
    // OVERLAPPED until it completes.
    auto arm = [&](int slot) {
        ov[slot] = OVERLAPPED{};
        ov[slot].hEvent = events[slot];
        return &ov[slot];
    };

    // Streaming: the device queues the replies, four requests take them.
    const std::string reply(kChunk, 's');
    Streamer streamer;
    streamer.device = handle;
    streamer.buffers.assign(kInFlight, std::vector<char>(kChunk));
    streamer.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_streamer = &streamer;
    auto library = [&] {
        // Feeding is part of the timed work here and in rawStream alike, so its cost falls on both
        // sides of the ratio.
        for (int i = 0; i < kChunks; ++i) rig.feed(reply);
        streamer.received = 0;
        streamer.quiet = 0;
        // Counts the four receives below in advance: their callbacks can run, and claim further
        // receives, before the loop has finished submitting.
        streamer.submitted = kInFlight;
        for (uintptr_t slot = 0; slot < kInFlight; ++slot) {
            TandreloTransfer t;
            bench::Check(Tandrelo_SubmitRecv(handle, 0, streamer.buffers[slot].data(), kChunk, kWait, OnChunk, slot,
                                             &t) == Ok,
                         "submit");
        }
        bench::Check(WaitForSingleObject(streamer.done, kWait * 4) == WAIT_OBJECT_0, "stream ends");
        // The last callbacks resubmit nothing; let them return.
        while (streamer.quiet < kChunks) Sleep(0);
    };
    std::vector<std::vector<char>> raw(kInFlight, std::vector<char>(kChunk));
    auto rawStream = [&] {
        for (int i = 0; i < kChunks; ++i) rig.feed(reply);
        int started = 0;
        for (int slot = 0; slot < kInFlight; ++slot, ++started) rig.startRead(arm(slot), raw[slot].data(), kChunk);
        for (int done = 0; done < kChunks; ++done) {
            // Reads are started and collected in the same rotation, so this slot holds the oldest
            // one pending. Chunk 5, for instance, is collected from slot 1 and its next read
            // becomes number 9, counting from 0.
            const int slot = done % kInFlight;
            bench::Check(rig.collect(&ov[slot]) == kChunk, "raw read");
            if (started < kChunks) {
                rig.startRead(arm(slot), raw[slot].data(), kChunk);
                ++started;
            }
        }
    };
    const std::string streamKey = std::string("submit-stream-") + rig.name;
    if (bench::CountRun()) {
        bench::CountRequests(streamKey.c_str(), library, rawStream, 3, kChunks);
    } else {
        const bench::Comparison stream = bench::Compare(library, rawStream, 9, 1);
        // The data of all nine runs, 64 KiB * 32 * 9 = 18 MiB, to go with seconds that are summed
        // over the runs.
        const double mb = static_cast<double>(kChunk) * kChunks * 9 / (1024 * 1024);
        const std::string what = std::string(rig.name) + " stream 64 KiB receives, 4 in flight";
        bench::PrintThroughput(what.c_str(), stream, "raw overlapped, 4 in flight", 0.95, streamKey.c_str());
        std::printf("%-46s %.1f MiB/s submitted, %.1f MiB/s raw (median of 9 pairs)\n", "", mb / stream.librarySeconds,
                    mb / stream.rawSeconds);
    }

    // From a reply's arrival to its callback, against a raw read's wait.
    if (!bench::CountRun()) {
        g_called = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        const std::string small(64, 'l');
        std::vector<char> into(64);
        std::vector<double> lib, rawUs;
        for (int i = 0; i < 400; ++i) {
            TandreloTransfer t;
            bench::Check(Tandrelo_SubmitRecv(handle, 0, into.data(), 64, kWait, OnOne, 0, &t) == Ok, "submit one");
            // Gives the receive time to be pending before the reply is fed, so that the figure is
            // the way from arrival to callback and not the cost of submitting. The raw read below
            // gets the same pause.
            Sleep(1);
            // Taken before the feed, so both figures include the feed's own cost, which largely
            // cancels out in the difference printed as the callback's extra.
            const double sent = Now();
            rig.feed(small);
            bench::Check(WaitForSingleObject(g_called, kWait) == WAIT_OBJECT_0, "callback");
            lib.push_back((g_callbackAt - sent) * 1e6);

            rig.startRead(arm(0), into.data(), 64);
            Sleep(1);
            const double rawSent = Now();
            rig.feed(small);
            bench::Check(rig.collect(&ov[0]) == 64, "raw small read");
            rawUs.push_back((Now() - rawSent) * 1e6);
        }
        const Spread l = Percentiles(lib), r = Percentiles(rawUs);
        std::printf("%s reply to callback: median %.1f us, p99 %.1f us; to a raw read's wait: median %.1f us, "
                    "p99 %.1f us; callback's extra: median %.1f us (400 samples)\n",
                    rig.name, l.median, l.p99, r.median, r.p99, l.median - r.median);
        CloseHandle(g_called);
    }

    // 64-byte round trip: submit and wait against the blocking calls.
    std::string out(64, 'r'), in(64, '\0');
    // Passes no callback and waits on each transfer instead. The second wait overwrites n, so the
    // check below is on the bytes received.
    auto submitted = [&] {
        TandreloTransfer s, r;
        uint32_t n = 0;
        rig.tripBefore();
        bench::Check(Tandrelo_SubmitSend(handle, 0, out.data(), 64, kWait, nullptr, 0, &s) == Ok, "submit send");
        Tandrelo_WaitTransfer(s, kWait, &n);
        bench::Check(Tandrelo_SubmitRecv(handle, 0, &in[0], 64, kWait, nullptr, 0, &r) == Ok, "submit recv");
        Tandrelo_WaitTransfer(r, kWait, &n);
        bench::Check(n == 64, "round trip reply");
        rig.tripAfter();
    };
    auto blocking = [&] {
        rig.tripBefore();
        uint32_t n = 64;
        Tandrelo_SendData(handle, out.data(), &n, kWait);
        // The length goes in as the room and comes back as the bytes moved, so it is set again
        // before the receive.
        n = 64;
        Tandrelo_RecvData(handle, &in[0], &n, kWait);
        rig.tripAfter();
    };
    auto rawTrip = [&] {
        rig.tripBefore();
        rig.startWrite(arm(0), &out[0], 64);
        rig.collect(&ov[0]);
        rig.startRead(arm(0), &in[0], 64);
        rig.collect(&ov[0]);
        rig.tripAfter();
    };
    const std::string tripKey = std::string("submit-trip-") + rig.name;
    const std::string blockKey = std::string("blocking-trip-") + rig.name;
    if (bench::CountRun()) {
        bench::CountRequests(tripKey.c_str(), submitted, rawTrip, 200);
        bench::CountRequests(blockKey.c_str(), blocking, rawTrip, 200);
    } else {
        // The blocking calls stand in the raw position here, so rawSeconds below is their time and
        // the ratio is submitted over blocking. Each side made 9 * 200 = 1800 trips.
        const bench::Comparison trip = bench::Compare(submitted, blocking, 9, 200);
        std::printf("%s 64-byte round trip: %.1f us submitted+waited, %.1f us blocking; ratio %.3f (median of 9)\n",
                    rig.name, trip.librarySeconds / (9 * 200) * 1e6, trip.rawSeconds / (9 * 200) * 1e6,
                    trip.medianRatio);
        std::printf("%-46s%s\n%-46s%s\n", "", bench::Requests(tripKey.c_str()).c_str(), "",
                    bench::Requests(blockKey.c_str()).c_str());
    }
    for (HANDLE e : events) CloseHandle(e);
    CloseHandle(streamer.done);
}

}  // namespace

int main(int argc, char** argv) {
    bench::StartCountRun(argc, argv);
    {
        // Answers each write; the streams and the latency only read.
        bench::EchoDevice echo = bench::OpenEchoDevice();
        auto& sim = echo.sim;
        Rig rig;
        rig.name = "kernel";
        rig.handle = echo.handle;
        // The raw requests go through the library's own open handle, so they are valid only until
        // Tandrelo_CloseDevice.
        const HANDLE pipe = DeviceRecord(rig.handle)->mainHandle;
        rig.feed = [&](const std::string& bytes) { sim->Send(0, bytes); };
        rig.startRead = [pipe](OVERLAPPED* o, void* into, DWORD n) { ReadFile(pipe, into, n, nullptr, o); };
        rig.startWrite = [pipe](OVERLAPPED* o, void* from, DWORD n) { WriteFile(pipe, from, n, nullptr, o); };
        rig.collect = [pipe](OVERLAPPED* o) {
            DWORD n = 0;
            GetOverlappedResult(pipe, o, &n, TRUE);
            return n;
        };
        // Nothing to prepare, as the device echoes the send itself. The functions are still set,
        // because calling an empty std::function throws.
        rig.tripBefore = [] {};
        rig.tripAfter = [] {};
        Run(rig);
        Tandrelo_CloseDevice(rig.handle);
    }
    {
        usbsim::Sim();
        usbsim::Device sim(TypeKT4100WinUsb, usbsim::Layout({usbsim::Bulk(kIn), usbsim::Bulk(kOut)}));
        DeviceType type = TypeKT4100WinUsb;
        Rig rig;
        rig.name = "WinUSB";
        bench::Check(Tandrelo_OpenDevice(&rig.handle, &type) == Ok, "open WinUSB");
        const WinUsbApi& raw = *WinUsb();
        const WINUSB_INTERFACE_HANDLE iface = DeviceRecord(rig.handle)->winusbInterface;
        rig.feed = [&](const std::string& bytes) { sim.QueueIn(kIn, bytes); };
        rig.startRead = [&raw, iface](OVERLAPPED* o, void* into, DWORD n) {
            raw.ReadPipe(iface, kIn, static_cast<PUCHAR>(into), n, nullptr, o);
        };
        rig.startWrite = [&raw, iface](OVERLAPPED* o, void* from, DWORD n) {
            raw.WritePipe(iface, kOut, static_cast<PUCHAR>(from), n, nullptr, o);
        };
        // Waits on the request's event for at most kWait and then asks for the result without
        // waiting. The callers that check the length treat a short count as a failure.
        rig.collect = [&raw, iface](OVERLAPPED* o) {
            DWORD n = 0;
            WaitForSingleObject(o->hEvent, kWait);
            raw.GetOverlappedResult(iface, o, &n, FALSE);
            return n;
        };
        // The device's answer is queued first; what the host wrote is taken
        // away now and then so that the simulator does not grow.
        const std::string reply(64, 'a');
        int sinceDrain = 0;
        // This device does not answer writes by itself, so the reply has to be queued before the
        // trip's receive.
        rig.tripBefore = [&] { sim.QueueIn(kIn, reply); };
        rig.tripAfter = [&] {
            // Every 100 trips of 64 bytes have left 6400 bytes written, which are taken in one go,
            // so most trips carry no draining cost.
            if (++sinceDrain == 100) {
                sim.TakeWritten(kOut, 64 * 100, 0);
                sinceDrain = 0;
            }
        };
        Run(rig);
        Tandrelo_CloseDevice(rig.handle);
    }
    return 0;
}
