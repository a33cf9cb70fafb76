// Unloading the DLL with submitted transfers in flight: FreeLibrary returns at
// once, the library stays loaded until the last transfer has ended and its
// callback returned, each callback runs once, and the module then goes with
// everything it held.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_dir.h"
#include "support/process_stats.h"

namespace {

using OpenFn = StatusCode(__stdcall*)(TandreloDevice*, DeviceType*);
using SubmitRecvFn = StatusCode(__stdcall*)(TandreloDevice, uint32_t, void*, uint32_t, uint32_t,
                                            TandreloTransferProc, uintptr_t, TandreloTransfer*);
using SubmitSendFn = SubmitRecvFn;

constexpr int kTransfers = 3;
constexpr DWORD kTimeout = 400;

struct Ends {
    std::atomic<int> calls[kTransfers];
    std::atomic<StatusCode> status[kTransfers];
    std::atomic<uint32_t> length[kTransfers];
    char buffers[kTransfers][16];
    Ends() {
        for (int i = 0; i < kTransfers; ++i) {
            calls[i] = 0;
            status[i] = 0;
            length[i] = 0;
        }
    }
};

Ends* g_ends;

void TANDRELO_CALL OnEnd(uintptr_t user, TandreloTransfer, StatusCode status, uint32_t length) {
    const int i = static_cast<int>(user);
    g_ends->status[i] = status;
    g_ends->length[i] = length;
    // Slow enough that the unload would meet a callback still running.
    Sleep(20);
    ++g_ends->calls[i];
}

bool Loaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

// The copy's load and unload themselves, with nothing submitted: what the
// unload with transfers may leave on top of it is the test's measure.
long BareUnloadHandles(const char* ini) {
    const unsigned long before = testkit::HandleCount();
    {
        testkit::LibraryDir bare("bareunload");
        if (ini != nullptr) bare.WriteIni(ini);
        bare.Load();
        bare.Unload();
    }
    return static_cast<long>(testkit::HandleCount()) - static_cast<long>(before);
}

struct Case {
    const char* name;
    bool stub;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnloadSubmitTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnloadSubmitTest, UnloadWaitsForTheTransfersAndEachCallbackRunsOnce) {
    const bool stub = GetParam().stub;
    const char* ini = stub ? "[Stub]\r\nIpAddress=\".\"\r\n" : nullptr;
    devsim::RemoveLeftoverDevices();
    std::unique_ptr<devsim::SimDevice> sim;
    std::unique_ptr<testkit::StubProgram> program;
    if (stub) {
        program = std::make_unique<testkit::StubProgram>("--echo");
        ASSERT_TRUE(program->serving()) << program->Output();
    } else {
        sim = devsim::SimDevice::Attach(8);
    }
    // The pool's threads, and the costs of a bare load and unload, come first.
    BareUnloadHandles(ini);
    const long bare = BareUnloadHandles(ini);
    {
        testkit::LibraryDir warm("unloadwarm");
        if (ini != nullptr) warm.WriteIni(ini);
        warm.Load();
        TandreloDevice d = nullptr;
        DeviceType type = stub ? TypeStub : 8;
        ASSERT_EQ(warm.Proc<OpenFn>("Tandrelo_OpenDevice")(&d, &type), Ok);
        char b[4];
        TandreloTransfer t;
        ASSERT_EQ(warm.Proc<SubmitRecvFn>("Tandrelo_SubmitRecv")(d, 0, b, 4, 50, nullptr, 0, &t), Ok);
        Sleep(300);
        warm.Unload();
    }
    const testkit::ProcessStats before = testkit::SettledSnapshot({~0ul, ~0ul, 0});

    Ends ends;
    g_ends = &ends;
    testkit::LibraryDir dll("unloadsubmit");
    if (ini != nullptr) dll.WriteIni(ini);
    dll.Load();
    const std::string path = dll.DllPath();
    TandreloDevice device = nullptr;
    DeviceType type = stub ? TypeStub : 8;
    ASSERT_EQ(dll.Proc<OpenFn>("Tandrelo_OpenDevice")(&device, &type), Ok);
    auto submit = dll.Proc<SubmitRecvFn>("Tandrelo_SubmitRecv");
    ASSERT_NE(submit, nullptr);
    TandreloTransfer t[kTransfers];
    if (stub) {
        // The stub echoes: a send queued first feeds the first receive.
        static const char hello[] = "hello";
        TandreloTransfer sent;
        ASSERT_EQ(dll.Proc<SubmitSendFn>("Tandrelo_SubmitSend")(device, 0, const_cast<char*>(hello), 5,
                                                                 kTimeout, nullptr, 0, &sent),
                  Ok);
    }
    for (int i = 0; i < kTransfers; ++i) {
        ASSERT_EQ(submit(device, 0, ends.buffers[i], sizeof ends.buffers[i], kTimeout, OnEnd,
                         static_cast<uintptr_t>(i), &t[i]),
                  Ok);
    }
    const DWORD start = GetTickCount();
    dll.Unload();
    EXPECT_LT(GetTickCount() - start, kTimeout / 2) << "FreeLibrary waited";
    // The transfers run on in the library that stays.
    EXPECT_TRUE(Loaded(path));
    if (!stub) sim->Send(0, "hello");
    while (Loaded(path) && GetTickCount() - start < 10000) Sleep(10);
    EXPECT_FALSE(Loaded(path)) << "the library stayed after its transfers ended";
    for (int i = 0; i < kTransfers; ++i) {
        EXPECT_EQ(ends.calls[i], 1) << i;
        EXPECT_EQ(ends.status[i], i == 0 ? Ok : Timeout) << i;
    }
    EXPECT_EQ(std::string(ends.buffers[0], ends.length[0]), "hello");
    // The unload closed the device: another open may have it now.
    if (!stub) {
        TandreloDevice again = nullptr;
        DeviceType kernel = 8;
        EXPECT_EQ(Tandrelo_OpenDevice(&again, &kernel), Ok);
        if (again != nullptr) Tandrelo_CloseDevice(again);
    }
    const DWORD settling = GetTickCount();
    const unsigned long allowed = before.handles + static_cast<unsigned long>(bare > 0 ? bare : 0);
    const testkit::ProcessStats after = testkit::SettledSnapshot({allowed, before.threads, 0});
    std::printf("unload: threads %lu -> %lu, handles %lu -> %lu (a bare unload %+ld), settled in %lu ms\n",
                before.threads, after.threads, before.handles, after.handles, bare,
                GetTickCount() - settling);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.handles, allowed);
}

INSTANTIATE_TEST_SUITE_P(Transports, UnloadSubmitTest,
                         ::testing::Values(Case{"kernel", false}, Case{"stub", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
