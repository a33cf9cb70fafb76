// The end of a process and of a library copy while devices are open and
// calls are under way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "open_support.h"
#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_dir.h"

namespace {

using devsim::SimDevice;

// How long a child that opened the stub device takes to end once it returns
// from main, in ms, as the tick counts of the child and of this process tell.
DWORD ExitTime(const testkit::LibraryDir& dll, const char* mode) {
    const testkit::Output run =
        testkit::Run(testkit::ExeDir() + "exit_child.exe", {dll.DllPath(), mode}, dll.dir(), 30000);
    const DWORD now = GetTickCount();
    EXPECT_EQ(run.exitCode, 0u) << mode << ": " << run.out << run.err;
    EXPECT_FALSE(run.timedOut) << mode;
    return now - static_cast<DWORD>(std::strtoul(run.out.c_str(), nullptr, 10));
}

// At process exit the library waits for nothing: no goodbye to the stub, no
// end of a read under way.
TEST(ProcessExitTest, ExitWithAStubReadUnderWayTakesNoLongerThanWithout) {
    testkit::StubProgram program("--echo");
    ASSERT_TRUE(program.serving()) << program.Output();
    testkit::LibraryDir dll("exit");
    dll.WriteIni("[Stub]\r\nIpAddress=\".\"\r\n");
    // Each measured twice; the shortest of each counts.
    DWORD idle = INFINITE, reading = INFINITE;
    for (int i = 0; i < 2; ++i) {
        idle = std::min(idle, ExitTime(dll, "idle"));
        reading = std::min(reading, ExitTime(dll, "read"));
    }
    std::printf("process exit with the stub device open: %lu ms idle, %lu ms with a read under way\n",
                static_cast<unsigned long>(idle), static_cast<unsigned long>(reading));
    EXPECT_LT(reading, idle + 100);
    EXPECT_LT(idle, 2000u);
}

// FreeLibrary while another thread waits inside a receive: the receive ends
// with BadHandle, the unload closes the device, and nothing crashes.
TEST(UnloadDuringACallTest, FreeLibraryEndsAReceiveUnderWay) {
    devsim::RemoveLeftoverDevices();
    auto sim = SimDevice::Attach(8, opentest::Kestrune(0));
    testkit::LibraryDir dll("unloadcall");
    dll.Load();
    auto open = dll.Proc<decltype(&Tandrelo_OpenDevice)>("Tandrelo_OpenDevice");
    auto recv = dll.Proc<decltype(&Tandrelo_RecvData)>("Tandrelo_RecvData");
    ASSERT_TRUE(open && recv);
    TandreloDevice handle = nullptr;
    DeviceType type = 8;
    ASSERT_EQ(open(&handle, &type), Ok);

    std::atomic<StatusCode> status{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        char buffer[16];
        uint32_t length = sizeof buffer;
        status = recv(handle, buffer, &length, 5000);
        done = true;
    });
    Sleep(200);
    ASSERT_FALSE(done);
    const DWORD start = GetTickCount();
    dll.Unload();
    const DWORD took = GetTickCount() - start;
    receiver.join();
    EXPECT_EQ(status.load(), BadHandle);
    EXPECT_LT(took, 1000u);
    EXPECT_TRUE(sim->WaitIdle()) << "the unload left the device open";
}

}  // namespace
