// A send and a receive at once on one device, each on a thread of its own,
// through the library against the same done by raw I/O: on a simulated WinUSB
// device (raw WinUSB calls of the same test winusb.dll on a second device of
// the same layout), and on the stub device, whose control pipe carries no
// tag for a reply, so that raw I/O can only make its send and its receive
// exchanges one after the other on the pipes. Runs with winusb=n. The kernel
// driver's figure is kernel_bench's "send and receive at once on one device".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "device_registry.h"
#include "diag/library_module.h"
#include "sim_client.h"
#include "stub_peer.h"
#include "support/library_dir.h"
#include "transport/stub.h"
#include "transport/stub_packet.h"
#include "transport/winusb_api.h"

namespace {

constexpr DWORD kWait = 5000;
constexpr UCHAR kIn = 0x81, kOut = 0x01;

// Two threads that each run their part of a pair when told; Run returns when
// both have finished. The same for the library and for raw I/O.
class Pair {
public:
    Pair() {
        for (int i = 0; i < 2; ++i) {
            go_[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            done_[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            threads_[i] = std::thread([this, i] {
                for (;;) {
                    WaitForSingleObject(go_[i], INFINITE);
                    if (stop_) return;
                    (*parts_[i])();
                    SetEvent(done_[i]);
                }
            });
        }
    }
    ~Pair() {
        stop_ = true;
        for (int i = 0; i < 2; ++i) {
            SetEvent(go_[i]);
            threads_[i].join();
            CloseHandle(go_[i]);
            CloseHandle(done_[i]);
        }
    }
    void Run(const std::function<void()>& a, const std::function<void()>& b) {
        parts_[0] = &a;
        parts_[1] = &b;
        SetEvent(go_[0]);
        SetEvent(go_[1]);
        WaitForMultipleObjects(2, done_, TRUE, INFINITE);
    }

private:
    HANDLE go_[2], done_[2];
    const std::function<void()>* parts_[2] = {};
    bool stop_ = false;
    std::thread threads_[2];
};

// One raw overlapped transfer on a WinUSB interface, waited for and collected.
DWORD UsbTransfer(const WinUsbApi& raw, WINUSB_INTERFACE_HANDLE iface, bool read, void* buffer, DWORD length,
                  HANDLE event) {
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD n = 0;
    const BOOL done = read ? raw.ReadPipe(iface, kIn, static_cast<PUCHAR>(buffer), length, &n, &ov)
                           : raw.WritePipe(iface, kOut, static_cast<PUCHAR>(buffer), length, &n, &ov);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        WaitForSingleObject(event, kWait);
        raw.GetOverlappedResult(iface, &ov, &n, FALSE);
    }
    return n;
}

DWORD PipeTransfer(HANDLE pipe, bool read, void* buffer, DWORD length, HANDLE event) {
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD n = 0;
    const BOOL done = read ? ReadFile(pipe, buffer, length, &n, &ov) : WriteFile(pipe, buffer, length, &n, &ov);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        WaitForSingleObject(event, kWait);
        GetOverlappedResult(pipe, &ov, &n, FALSE);
    }
    return n;
}

// A figure of calls that failed is no figure: true when there were some.
bool ReportFailures(const char* what, long failed, long rawFailed) {
    if (failed == 0 && rawFailed == 0) return false;
    std::printf("%-46s FAILED: of the pairs timed, %ld through the library and %ld raw did not move their "
                "64 bytes each way\n", what, failed, rawFailed);
    return true;
}

void WinUsbFigure(Pair& pair) {
    // The library takes the first device; raw I/O the one it leaves.
    usbsim::Device first(TypeKT4100WinUsb, usbsim::Layout({usbsim::Bulk(kIn), usbsim::Bulk(kOut)}));
    usbsim::Device second(TypeKT4100WinUsb, usbsim::Layout({usbsim::Bulk(kIn), usbsim::Bulk(kOut)}));
    DeviceType type = TypeKT4100WinUsb;
    TandreloDevice handle = nullptr;
    bench::Check(Tandrelo_OpenDevice(&handle, &type) == Ok, "open the WinUSB device");
    bench::Check(first.OpenClients() + second.OpenClients() == 1, "one device opened");
    usbsim::Device& library = first.OpenClients() == 1 ? first : second;
    usbsim::Device& rawDevice = first.OpenClients() == 1 ? second : first;

    const WinUsbApi& raw = *WinUsb();
    HANDLE file = CreateFileA(rawDevice.path().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    bench::Check(file != INVALID_HANDLE_VALUE, "raw open");
    WINUSB_INTERFACE_HANDLE iface = nullptr;
    bench::Check(raw.Initialize(file, &iface), "raw initialize");
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};

    // Reads complete at 1 ms frame boundaries, as a host controller reports them.
    library.SetFramePeriod(1);
    rawDevice.SetFramePeriod(1);
    const std::string reply(64, 'r');
    std::string out(64, 'o');
    char in[2][64];
    int sinceDrain = 0;
    auto drain = [&](usbsim::Device& d) {
        if (++sinceDrain % 100 == 0) d.TakeWritten(kOut, 64 * 100, 0);
    };
    long failed = 0, rawFailed = 0;
    auto libraryPair = [&] {
        library.QueueIn(kIn, reply);
        StatusCode sent = Ok, received = Ok;
        uint32_t sentBytes = 64, receivedBytes = 64;
        pair.Run([&] { sent = Tandrelo_SendData(handle, out.data(), &sentBytes, kWait); },
                 [&] { received = Tandrelo_RecvData(handle, in[0], &receivedBytes, kWait); });
        if (sent != Ok || received != Ok || sentBytes != 64 || receivedBytes != 64) ++failed;
        drain(library);
    };
    auto rawPair = [&] {
        rawDevice.QueueIn(kIn, reply);
        DWORD sent = 0, received = 0;
        pair.Run([&] { sent = UsbTransfer(raw, iface, false, &out[0], 64, events[0]); },
                 [&] { received = UsbTransfer(raw, iface, true, in[1], 64, events[1]); });
        if (sent != 64 || received != 64) ++rawFailed;
        drain(rawDevice);
    };
    const bench::Comparison c = bench::Compare(libraryPair, rawPair, 15, 100);
    if (!ReportFailures("WinUSB send and receive at once, one device", failed, rawFailed)) {
        bench::Print("WinUSB send and receive at once, one device", c, 15, 100, 1.10);
    }

    raw.Free(iface);
    CloseHandle(file);
    for (HANDLE e : events) CloseHandle(e);
    Tandrelo_CloseDevice(handle);
}

void StubFigure(Pair& pair) {
    testkit::LibraryDir lib("duplex");
    lib.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    SetLibraryModule(lib.Load());
    g_stubClosePauseMs = 0;
    const std::string data(64, 'd');
    stubtest::ScriptedPeer peer([&](stubtest::ScriptedPeer& p, const stubtest::Packet& request) {
        if (stubtest::AnswerHelloGoodbye(p, request)) return;
        if (request[0] == kStubWrite) p.Send(stubtest::Reply(0, 0, 64));
        if (request[0] == kStubReceive) {
            p.Send(stubtest::Reply(1, 0));
            p.Data(data);
        }
    }, /*record=*/false);

    // The peer serves one client at a time: each batch connects, is timed, and
    // says goodbye, the library's and raw I/O's in turn, so that both meet the
    // same load on a shared machine.
    int sessions = 0;
    auto sessionOver = [&] {
        bench::Check(peer.WaitForSessionsEnded(++sessions, kWait), "the peer's session ended");
    };
    const std::string out(64, 'o');
    char in[64];
    long failed = 0, rawFailed = 0;
    auto libraryBatch = [&](bool first) {
        DeviceType type = TypeStub;
        TandreloDevice handle = nullptr;
        bench::Check(Tandrelo_OpenDevice(&handle, &type) == Ok, "open the stub");
        auto libraryPair = [&] {
            StatusCode sent = Ok, received = Ok;
            uint32_t sentBytes = 64, receivedBytes = 64;
            pair.Run([&] { sent = Tandrelo_SendData(handle, out.data(), &sentBytes, kWait); },
                     [&] { received = Tandrelo_RecvData(handle, in, &receivedBytes, kWait); });
            if (sent != Ok || received != Ok || sentBytes != 64 || receivedBytes != 64) ++failed;
        };
        libraryPair();
        if (first) bench::Check(std::string(in, 64) == data, "the stub's data");
        const double seconds = bench::Seconds(libraryPair, 100);
        bench::Check(Tandrelo_CloseDevice(handle) == Ok, "close the stub");
        sessionOver();
        return seconds;
    };

    // Raw: the three pipes, a hello, then each pair's exchanges in turn.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    stubtest::Packet write = stubtest::Request(kStubWrite, 0, 64), read = stubtest::Request(kStubReceive, 0, 64);
    auto rawBatch = [&] {
        HANDLE pipes[3];
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string(kStubLocalPipePrefix) + kStubPipeLeaves[i];
            pipes[i] = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            bench::Check(pipes[i] != INVALID_HANDLE_VALUE, "raw pipe");
        }
        stubtest::Packet packet = stubtest::Request(kStubHello, 0, 0), reply;
        PipeTransfer(pipes[0], false, packet.data(), kCtrlPacketBytes, event);
        PipeTransfer(pipes[0], true, reply.data(), kCtrlPacketBytes, event);
        // The data first, then its announcement, as the library sends them: the
        // peer takes data between its looks at the control pipe.
        auto rawPair = [&] {
            PipeTransfer(pipes[1], false, const_cast<char*>(out.data()), 64, event);
            PipeTransfer(pipes[0], false, write.data(), kCtrlPacketBytes, event);
            PipeTransfer(pipes[0], true, reply.data(), kCtrlPacketBytes, event);
            PipeTransfer(pipes[0], false, read.data(), kCtrlPacketBytes, event);
            PipeTransfer(pipes[0], true, reply.data(), kCtrlPacketBytes, event);
            if (PipeTransfer(pipes[2], true, in, 64, event) != 64) ++rawFailed;
        };
        rawPair();
        const double seconds = bench::Seconds(rawPair, 100);
        packet = stubtest::Request(kStubHello, kStubGoodbye, 0);
        PipeTransfer(pipes[0], false, packet.data(), kCtrlPacketBytes, event);
        for (HANDLE p : pipes) CloseHandle(p);
        sessionOver();
        return seconds;
    };

    // One unmeasured batch of each, as bench::Compare has it.
    libraryBatch(true);
    rawBatch();
    std::vector<double> libraryTimes, rawTimes;
    for (int i = 0; i < 15; ++i) {
        libraryTimes.push_back(libraryBatch(false));
        rawTimes.push_back(rawBatch());
    }
    CloseHandle(event);

    bench::Comparison c = {0, 0, 0};
    std::vector<double> ratios;
    for (size_t i = 0; i < rawTimes.size(); ++i) {
        ratios.push_back(libraryTimes[i] / rawTimes[i]);
        c.librarySeconds += libraryTimes[i];
        c.rawSeconds += rawTimes[i];
    }
    std::sort(ratios.begin(), ratios.end());
    c.medianRatio = ratios[ratios.size() / 2];
    if (!ReportFailures("stub send and receive at once (raw: in turn)", failed, rawFailed)) {
        bench::Print("stub send and receive at once (raw: in turn)", c, 15, 100, 1.25);
    }
    SetLibraryModule(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    bench::StartCountRun(argc, argv);
    if (bench::CountRun()) return 0;
    devsim::RemoveLeftoverDevices();
    usbsim::Sim();
    Pair pair;
    WinUsbFigure(pair);
    StubFigure(pair);
    return 0;
}
