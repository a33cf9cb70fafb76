// The blocking and chunked calls against raw overlapped I/O on one simulated
// kernel-driver device, and opening one device among 16 attached against
// enumerating and opening by hand.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/transfer.h"
#include "bench_util.h"
#include "device/device_table.h"
#include "device/device_types.h"
#include "echo_device.h"
#include "sim_device.h"

namespace {

constexpr DWORD kWait = 5000;

// What an application does by hand to open the n-th device of a type: one
// enumeration of the type's interface class, up to the n-th path that
// matches, opened and closed.
void RawOpenInstance(const TypeInfo& info, int n) {
    GUID interfaceClass;
    std::memcpy(&interfaceClass, info.interfaceClass, sizeof interfaceClass);
    HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    bench::Check(set != INVALID_HANDLE_VALUE, "enumerate");
    SP_DEVICE_INTERFACE_DATA item;
    item.cbSize = sizeof item;
    union {
        SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
        char bytes[512];
    } buffer;
    int matching = 0;
    for (DWORD member = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, member, &item);
         ++member) {
        buffer.detail.cbSize = sizeof buffer.detail;
        if (!SetupDiGetDeviceInterfaceDetailA(set, &item, &buffer.detail, sizeof buffer, nullptr,
                                              nullptr) ||
            std::strstr(buffer.detail.DevicePath, info.match) == nullptr || matching++ < n) {
            continue;
        }
        HANDLE h = CreateFileA(buffer.detail.DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        bench::Check(h != INVALID_HANDLE_VALUE, "raw open");
        CloseHandle(h);
        break;
    }
    SetupDiDestroyDeviceInfoList(set);
}

// Opening the first of 16 attached devices of one type, and the 16th while
// the library holds the other 15 open.
void CompareOpens() {
    constexpr DeviceType kType = 2;
    std::vector<std::unique_ptr<devsim::SimDevice>> sims;
    for (int n = 0; n < kMaxDevices; ++n) sims.push_back(devsim::SimDevice::Attach(kType));
    const TypeInfo& info = *FindType(kType);
    auto libraryOpen = [&] {
        DeviceType type = kType;
        TandreloDevice handle = nullptr;
        bench::Check(Tandrelo_OpenDevice(&handle, &type) == Ok, "open among 16");
        Tandrelo_CloseDevice(handle);
    };
    bench::Measure("open-first", "open the 1st of 16 attached, Tandrelo_OpenDevice", libraryOpen,
                   [&] { RawOpenInstance(info, 0); }, 9, 5, 1.30, 10);

    std::vector<TandreloDevice> held;
    for (int n = 0; n < kMaxDevices - 1; ++n) {
        DeviceType type = kType;
        TandreloDevice handle = nullptr;
        bench::Check(Tandrelo_OpenDevice(&handle, &type) == Ok, "hold");
        held.push_back(handle);
    }
    bench::Measure("open-16th", "open the 16th of 16 attached, Tandrelo_OpenDevice", libraryOpen,
                   [&] { RawOpenInstance(info, kMaxDevices - 1); }, 9, 5, 1.30, 10);
    for (TandreloDevice handle : held) Tandrelo_CloseDevice(handle);
}

}  // namespace

int main(int argc, char** argv) {
    bench::StartCountRun(argc, argv);
    bench::EchoDevice echo = bench::OpenEchoDevice();
    auto& sim = echo.sim;
    const TandreloDevice handle = echo.handle;
    IoDevice* device = DeviceRecord(handle);
    const HANDLE pipe = device->mainHandle;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    std::string out(64, 'r'), in(64, '\0');
    auto libraryRoundTrip = [&] {
        uint32_t n = 64;
        Tandrelo_SendData(handle, out.data(), &n, kWait);
        n = 64;
        Tandrelo_RecvData(handle, &in[0], &n, kWait);
    };
    auto rawRoundTrip = [&] {
        bench::RawRequest(pipe, false, &out[0], 64, event);
        bench::RawRequest(pipe, true, &in[0], 64, event);
    };
    libraryRoundTrip();
    bench::Check(in == out, "echo");

    const testkit::ProcessStats before = testkit::Snapshot();
    const bench::Comparison roundTrip = bench::Measure("round-trip-64", "64-byte round trip, Tandrelo_SendData+RecvData", libraryRoundTrip,
                   rawRoundTrip, 15, 400, 1.10, 200);

    // A send and a receive at once on the one device: one thread sends 64-byte
    // messages while this one takes their echoes, against the same two
    // threads with raw overlapped requests on the handle.
    constexpr int kDuplexMessages = 50;
    auto duplex = [&](const std::function<void(const char*)>& send,
                      const std::function<DWORD(char*, DWORD)>& receive) {
        std::thread sender([&] {
            for (int i = 0; i < kDuplexMessages; ++i) send(out.data());
        });
        char echo[64 * kDuplexMessages];
        for (DWORD got = 0; got < sizeof echo;) {
            const DWORD n = receive(echo + got, static_cast<DWORD>(sizeof echo) - got);
            if (n == 0) break;
            got += n;
        }
        sender.join();
    };
    HANDLE duplexEvents[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                              CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    auto libraryDuplex = [&] {
        duplex(
            [&](const char* data) {
                uint32_t n = 64;
                Tandrelo_SendData(handle, data, &n, kWait);
            },
            [&](char* into, DWORD room) {
                uint32_t n = room < 64 ? room : 64;
                return Tandrelo_RecvData(handle, into, &n, kWait) == Ok ? static_cast<DWORD>(n) : 0;
            });
    };
    auto rawDuplex = [&] {
        duplex([&](const char* data) { bench::RawRequest(pipe, false, const_cast<char*>(data), 64, duplexEvents[0]); },
               [&](char* into, DWORD room) {
                   return bench::RawRequest(pipe, true, into, room < 64 ? room : 64, duplexEvents[1]);
               });
    };
    bench::Measure("duplex-64", "send and receive at once on one device", libraryDuplex, rawDuplex, 9, 8,
                   1.10, 4);
    CloseHandle(duplexEvents[0]);
    CloseHandle(duplexEvents[1]);

    // 64 KiB replies: the device queues them, each receive loop takes one.
    sim->SetResponder(nullptr);
    const std::string reply(64 * 1024, 'b');
    std::string big(64 * 1024, '\0');
    auto libraryBig = [&] {
        sim->Send(0, reply);
        for (uint32_t got = 0; got < big.size();) {
            uint32_t n = static_cast<uint32_t>(big.size()) - got;
            if (Tandrelo_RecvData(handle, &big[got], &n, kWait) != Ok) break;
            got += n;
        }
    };
    auto rawBig = [&] {
        sim->Send(0, reply);
        for (DWORD got = 0; got < big.size();) {
            const DWORD n = bench::RawRequest(pipe, true, &big[got], static_cast<DWORD>(big.size()) - got, event);
            if (n == 0) break;
            got += n;
        }
    };
    const bench::Comparison large = bench::Measure("receive-64k", "64 KiB receive, Tandrelo_RecvData", libraryBig, rawBig, 15, 40,
                   1.05, 20);

    // What each receive spends asking the system whether it may write the
    // caller's buffer, against the round trip and the 64 KiB receive above.
    if (!bench::CountRun()) {
        constexpr int kChecks = 100000;
        volatile bool writable = true;
        const double smallCheck =
            bench::Seconds([&] { writable = writable & WritableBuffer(&in[0], 64); }, kChecks) / kChecks;
        const double bigCheck =
            bench::Seconds([&] { writable = writable & WritableBuffer(&big[0], 64 * 1024); }, kChecks) / kChecks;
        bench::Check(writable, "buffer check");
        const double trip = roundTrip.librarySeconds / (15 * 400);
        const double bigReceive = large.librarySeconds / (15 * 40);
        std::printf("buffer check per receive: 64 B %.2f us (%.2f%% of a round trip of %.1f us), "
                    "64 KiB %.2f us (%.3f%% of the 64 KiB receive)\n",
                    smallCheck * 1e6, 100 * smallCheck / trip, trip * 1e6, bigCheck * 1e6,
                    100 * bigCheck / bigReceive);
    }

    // 1 MiB as a USB device delivers it, in 512-byte packets, each handed over
    // only when a read is there to take it. The pipes complete a read as soon
    // as it is there, so there is no bus latency for the second read in
    // flight to hide; the WinUSB benchmark, whose device completes reads at
    // frame boundaries, holds the bound against one-by-one calls.
    const std::string packet(512, 'c');
    HANDLE events[2] = {event, CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    OVERLAPPED ov[2];
    bench::CompareChunked(
        "1 MiB, Tandrelo_RecvDataEx", handle,
        [&] {
            for (int i = 0; i < 2048; ++i) sim->Send(0, packet);
        },
        [&](int slot, char* into) {
            ov[slot] = OVERLAPPED{};
            ov[slot].hEvent = events[slot];
            ReadFile(pipe, into, 512, nullptr, &ov[slot]);
        },
        [&](int slot) {
            DWORD n = 0;
            WaitForSingleObject(events[slot], kWait);
            GetOverlappedResult(pipe, &ov[slot], &n, FALSE);
            return static_cast<size_t>(n);
        },
        9, 0, "chunk-512");

    if (bench::CountRun()) {
        CloseHandle(events[1]);
        CloseHandle(event);
        Tandrelo_CloseDevice(handle);
        CompareOpens();
        return 0;
    }

    // Resources over 100,000 transfers.
    sim->SetResponder(devsim::SimDevice::Echo());
    const testkit::ProcessStats start = testkit::Snapshot();
    for (int i = 0; i < 50000; ++i) {
        libraryRoundTrip();
        sim->Receive(64, 0);  // the simulator keeps what the host wrote until taken
    }
    const testkit::ProcessStats end = testkit::Snapshot();
    bench::PrintResources("before", before);
    bench::PrintResources("start", start);
    bench::PrintResources("after", end);
    std::printf("over 100,000 transfers: handles %+ld, private bytes %+lld\n",
                static_cast<long>(end.handles) - static_cast<long>(start.handles),
                static_cast<long long>(end.privateBytes) - static_cast<long long>(start.privateBytes));

    CloseHandle(events[1]);
    CloseHandle(event);
    Tandrelo_CloseDevice(handle);
    CompareOpens();
    return 0;
}
