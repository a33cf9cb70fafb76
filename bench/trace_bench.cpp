// Tracing on against tracing off, side by side in one run on one simulated
// kernel-driver device: the 64-byte round trip and the 64 KiB receive. The
// trace is started as an application starts it (TANDRELO_TRACE), and each
// batch of the "off" side runs with the trace's switch off, which is the
// path every transfer takes when tracing is not configured.
#include <windows.h>

#include <cstdio>
#include <string>

#include "bench_util.h"
#include "device/device_table.h"
#include "echo_device.h"
#include "sim_device.h"
#include "trace/trace.h"

namespace {

constexpr DWORD kWait = 5000;

// Runs work with tracing switched on or off.
std::function<void()> Traced(bool on, const std::function<void()>& work) {
    return [on, work] {
        trace::g_tracing.store(on);
        work();
    };
}

}  // namespace

int main(int argc, char** argv) {
    bench::StartCountRun(argc, argv);
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string path = std::string(temp) + "tandrelo-trace-bench.pcapng";
    SetEnvironmentVariableA("TANDRELO_TRACE", path.c_str());

    bench::EchoDevice echo = bench::OpenEchoDevice();
    auto& sim = echo.sim;
    const TandreloDevice handle = echo.handle;
    bench::Check(trace::Tracing(), "tracing on");

    std::string out(64, 'r'), in(64, '\0');
    auto roundTrip = [&] {
        uint32_t n = 64;
        Tandrelo_SendData(handle, out.data(), &n, kWait);
        n = 64;
        Tandrelo_RecvData(handle, &in[0], &n, kWait);
    };
    roundTrip();
    bench::Check(in == out, "echo");
    bench::Measure("trace-round-trip-64", "64-byte round trip, tracing on / off", Traced(true, roundTrip),
                   Traced(false, roundTrip), 15, 400, 1.15, 200);

    sim->SetResponder(nullptr);
    const std::string reply(64 * 1024, 'b');
    std::string big(64 * 1024, '\0');
    auto receive = [&] {
        sim->Send(0, reply);
        for (uint32_t got = 0; got < big.size();) {
            uint32_t n = static_cast<uint32_t>(big.size()) - got;
            if (Tandrelo_RecvData(handle, &big[got], &n, kWait) != Ok) break;
            got += n;
        }
    };
    bench::Measure("trace-receive-64k", "64 KiB receive, tracing on / off", Traced(true, receive),
                   Traced(false, receive), 15, 40, 1.05, 20);

    trace::g_tracing.store(true);
    Tandrelo_CloseDevice(handle);
    WIN32_FILE_ATTRIBUTE_DATA file;
    if (!bench::CountRun() && GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &file)) {
        std::printf("trace written: %.1f MB (and a .1 file of up to 64 MB after a roll)\n",
                    file.nFileSizeLow / 1048576.0);
    }
    // "keep": the trace stays, for a look at it.
    if (argc > 1 && std::string(argv[1]) == "keep") return 0;
    DeleteFileA(path.c_str());
    DeleteFileA((std::string(temp) + "tandrelo-trace-bench.1.pcapng").c_str());
    return 0;
}
