// The blocking and chunked calls on a simulated WinUSB device against raw calls
// of the same (test) winusb.dll on the same interface. Runs with winusb=n.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "device/device_table.h"
#include "device_registry.h"
#include "sim_client.h"
#include "transport/winusb_api.h"

namespace {

constexpr DWORD kWait = 5000;
constexpr UCHAR kIn = 0x81, kOut = 0x01;

}  // namespace

int main() {
    devsim::RemoveLeftoverDevices();
    usbsim::Sim();
    usbsim::Device sim(TypeKT4100WinUsb, usbsim::Layout({usbsim::Bulk(kIn), usbsim::Bulk(kOut)}));
    DeviceType type = TypeKT4100WinUsb;
    TandreloDevice handle = nullptr;
    bench::Check(Tandrelo_OpenDevice(&handle, &type) == Ok, "open");
    IoDevice* device = DeviceRecord(handle);
    const WinUsbApi& raw = *WinUsb();
    const WINUSB_INTERFACE_HANDLE iface = device->winusbInterface;
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    OVERLAPPED ov[2];

    // One raw overlapped transfer, waited for and collected.
    auto rawTransfer = [&](bool read, void* buffer, DWORD length) {
        ov[0] = OVERLAPPED{};
        ov[0].hEvent = events[0];
        DWORD n = 0;
        const BOOL done = read ? raw.ReadPipe(iface, kIn, static_cast<PUCHAR>(buffer), length, &n, &ov[0])
                               : raw.WritePipe(iface, kOut, static_cast<PUCHAR>(buffer), length, &n, &ov[0]);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            WaitForSingleObject(events[0], kWait);
            raw.GetOverlappedResult(iface, &ov[0], &n, FALSE);
        }
        return n;
    };

    const std::string reply(64, 'r');
    std::string out(64, 'o'), in(64, '\0');
    // The device's answer is queued first; what the host wrote is taken away
    // now and then so that the simulator does not grow.
    int sinceDrain = 0;
    auto drain = [&] {
        if (++sinceDrain == 100) {
            sim.TakeWritten(kOut, 64 * 100, 0);
            sinceDrain = 0;
        }
    };
    auto libraryRoundTrip = [&] {
        sim.QueueIn(kIn, reply);
        uint32_t n = 64;
        Tandrelo_SendData(handle, out.data(), &n, kWait);
        n = 64;
        Tandrelo_RecvData(handle, &in[0], &n, kWait);
        drain();
    };
    auto rawRoundTrip = [&] {
        sim.QueueIn(kIn, reply);
        rawTransfer(false, &out[0], 64);
        rawTransfer(true, &in[0], 64);
        drain();
    };
    libraryRoundTrip();
    bench::Check(in == reply, "reply");

    const testkit::ProcessStats before = testkit::Snapshot();
    bench::Print("WinUSB 64-byte round trip", bench::Compare(libraryRoundTrip, rawRoundTrip, 15, 400),
                 15, 400, 1.10);

    const std::string big(64 * 1024, 'b');
    std::string bigIn(big.size(), '\0');
    auto libraryBig = [&] {
        sim.QueueIn(kIn, big);
        uint32_t n = static_cast<uint32_t>(bigIn.size());
        Tandrelo_RecvData(handle, &bigIn[0], &n, kWait);
    };
    auto rawBig = [&] {
        sim.QueueIn(kIn, big);
        rawTransfer(true, &bigIn[0], static_cast<DWORD>(bigIn.size()));
    };
    bench::Print("WinUSB 64 KiB receive", bench::Compare(libraryBig, rawBig, 15, 40), 15, 40, 1.05);

    // 1 MiB in 512-byte packets, as the device's bulk pipe delivers it, with
    // reads completing at 1 ms frame boundaries as a host controller reports
    // them: what keeping two reads in flight is for.
    sim.SetFramePeriod(1);
    const std::string packet(512, 'c');
    bench::CompareChunked(
        "WinUSB 1 MiB, Tandrelo_RecvDataEx", handle,
        [&] {
            for (int i = 0; i < 2048; ++i) sim.QueueIn(kIn, packet);
        },
        [&](int slot, char* into) {
            ov[slot] = OVERLAPPED{};
            ov[slot].hEvent = events[slot];
            raw.ReadPipe(iface, kIn, reinterpret_cast<PUCHAR>(into), 512, nullptr, &ov[slot]);
        },
        [&](int slot) {
            DWORD n = 0;
            WaitForSingleObject(events[slot], kWait);
            raw.GetOverlappedResult(iface, &ov[slot], &n, FALSE);
            return static_cast<size_t>(n);
        },
        5, 1.5);
    sim.SetFramePeriod(0);

    const testkit::ProcessStats start = testkit::Snapshot();
    for (int i = 0; i < 50000; ++i) libraryRoundTrip();
    const testkit::ProcessStats end = testkit::Snapshot();
    bench::PrintResources("before", before);
    bench::PrintResources("start", start);
    bench::PrintResources("after", end);
    std::printf("over 100,000 transfers: handles %+ld, private bytes %+lld\n",
                static_cast<long>(end.handles) - static_cast<long>(start.handles),
                static_cast<long long>(end.privateBytes) - static_cast<long long>(start.privateBytes));

    for (HANDLE e : events) CloseHandle(e);
    Tandrelo_CloseDevice(handle);
    return 0;
}
