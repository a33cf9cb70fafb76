// Thousands of open, transfer and close cycles on each transport, with the
// process's handles, threads and private bytes before and after: they must
// come back to where they were. Exit code 1 when they do not.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench_util.h"
#include "device/device_table.h"
#include "device_registry.h"
#include "sim_client.h"
#include "sim_device.h"
#include "stub_peer.h"
#include "support/library_dir.h"
#include "transport/stub.h"
#include "diag/library_module.h"

namespace {

constexpr DWORD kWait = 5000;
// Heap growth that is not a leak: pages the allocator keeps for reuse.
constexpr long long kHeapSlack = 256 * 1024;

bool Cycle(DeviceType type, testkit::TestDevice* sim, const std::function<void()>& reply) {
    DeviceType requested = type;
    TandreloDevice handle = nullptr;
    if (Tandrelo_OpenDevice(&handle, &requested) != Ok) return false;
    const std::string out(64, 'o');
    uint32_t n = 64;
    bool ok = Tandrelo_SendData(handle, out.data(), &n, kWait) == Ok && n == 64;
    if (sim != nullptr) ok = ok && sim->Receive(64, kWait) == out;
    reply();
    char in[64];
    n = sizeof in;
    ok = ok && Tandrelo_RecvData(handle, in, &n, kWait) == Ok && n > 0;
    return Tandrelo_CloseDevice(handle) == Ok && ok;
}

// Runs cycles, reports, and says whether the process came back.
bool Soak(const char* name, int cycles, const std::function<bool()>& cycle) {
    for (int i = 0; i < 50; ++i) {
        if (!cycle()) {
            std::printf("%s: warm-up cycle %d failed\n", name, i);
            return false;
        }
    }
    Sleep(200);
    const testkit::ProcessStats start = testkit::Snapshot();
    const DWORD began = GetTickCount();
    for (int i = 0; i < cycles; ++i) {
        if (!cycle()) {
            std::printf("%s: cycle %d failed\n", name, i);
            return false;
        }
    }
    // Threads of the system's pool that served the stub's reads retire after
    // five idle seconds; one more that the pool made on the way is no leak.
    Sleep(6000);
    const testkit::ProcessStats end = testkit::Snapshot();
    const long long grown = static_cast<long long>(end.privateBytes) - static_cast<long long>(start.privateBytes);
    const bool flat = end.handles <= start.handles && end.threads <= start.threads && grown <= kHeapSlack;
    std::printf("%-8s %6d cycles in %5.1f s: handles %lu -> %lu, threads %lu -> %lu, private bytes %zu -> %zu  %s\n",
                name, cycles, (GetTickCount() - began) / 1000.0, start.handles, end.handles, start.threads,
                end.threads, start.privateBytes, end.privateBytes, flat ? "flat" : "GREW");
    return flat;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
    devsim::RemoveLeftoverDevices();
    testkit::LibraryDir lib("soak");
    lib.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    SetLibraryModule(lib.Load());
    bool flat = true;

    {
        auto sim = devsim::SimDevice::Attach(TypeKT4100Kestrune);
        flat &= Soak("kernel", cycles, [&] {
            const bool ok = Cycle(TypeKT4100Kestrune, sim.get(), [&] { sim->Send(0, std::string(64, 'k')); });
            sim->WaitIdle();
            return ok;
        });
    }
    {
        usbsim::Sim();
        usbsim::Device device(TypeKT4100WinUsb,
                              usbsim::Layout({usbsim::Bulk(0x81), usbsim::Bulk(0x01)}));
        flat &= Soak("winusb", cycles, [&] {
            const bool ok = Cycle(TypeKT4100WinUsb, nullptr, [&] { device.QueueIn(0x81, std::string(64, 'w')); });
            device.TakeWritten(0x01, 64, kWait);
            return ok;
        });
    }
    {
        // The close's pause is the stub's pacing, not a resource; it is cut so
        // that the cycles fit in minutes.
        g_stubClosePauseMs = 0;
        stubtest::ScriptedPeer peer([](stubtest::ScriptedPeer& p, const stubtest::Packet& request) {
            if (stubtest::AnswerHelloGoodbye(p, request)) return;
            if (request[0] == kStubWrite) p.Send(stubtest::Reply(0, 0, 64));
            if (request[0] == kStubReceive) {
                p.Send(stubtest::Reply(1, 0));
                p.Data(std::string(64, 's'));
            }
        }, /*record=*/false);
        flat &= Soak("stub", cycles, [&] { return Cycle(TypeStub, nullptr, [] {}); });
    }
    SetLibraryModule(nullptr);
    std::printf("%s\n", flat ? "all flat" : "NOT FLAT");
    return flat ? 0 : 1;
}
