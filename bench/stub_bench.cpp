// A 64-byte read from the stub device through Tandrelo_RecvData against the
// same exchange done raw on the same pipes: one request and its reply on the
// control pipe, then the data read from the receive pipe.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "device/device_table.h"
#include "stub_peer.h"
#include "support/library_dir.h"
#include "diag/library_module.h"

namespace {

constexpr DWORD kWait = 5000;

// One overlapped request on a pipe, waited for and collected.
DWORD Raw(HANDLE pipe, bool read, void* buffer, DWORD length, HANDLE event) {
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

}  // namespace

int main(int argc, char** argv) {
    bench::StartCountRun(argc, argv);
    // The library finds the stub's host in the settings file beside it.
    testkit::LibraryDir lib("bench");
    lib.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    SetLibraryModule(lib.Load());

    const std::string data(64, 'd');
    stubtest::ScriptedPeer peer([&](stubtest::ScriptedPeer& p, const stubtest::Packet& request) {
        if (stubtest::AnswerHelloGoodbye(p, request)) return;
        if (request[0] == 0x81) {
            p.Send(stubtest::Reply(1, 0));
            p.Data(data);
        }
    });
    DeviceType type = TypeStub;
    TandreloDevice handle = nullptr;
    bench::Check(Tandrelo_OpenDevice(&handle, &type) == Ok, "open the stub");
    IoDevice* device = DeviceRecord(handle);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    std::string in(64, '\0');
    auto library = [&] {
        uint32_t n = 64;
        Tandrelo_RecvData(handle, &in[0], &n, kWait);
    };
    stubtest::Packet request = stubtest::Request(0x81, 0, 64), reply;
    auto raw = [&] {
        Raw(device->mainHandle, false, request.data(), 32, event);
        Raw(device->mainHandle, true, reply.data(), 32, event);
        Raw(device->readChannel[0], true, &in[0], 64, event);
    };
    library();
    bench::Check(in == data, "data");
    bench::Measure("stub-read-64", "stub 64-byte read, Tandrelo_RecvData", library, raw, 15, 100, 1.15,
                   200, 3);

    CloseHandle(event);
    Tandrelo_CloseDevice(handle);
    SetLibraryModule(nullptr);
    return 0;
}
