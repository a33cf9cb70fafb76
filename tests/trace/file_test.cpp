// The trace file: its size bound and its second file, the settings that turn
// it on, a trace that cannot be written, records of several threads, and a
// second process tracing to the same file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_test.h"
#include "trace/pcapng.h"
#include "trace_support.h"

namespace {

using testkit::FileExists;
using tracetest::Expected;

// Makes a recognisable payload: six digits, the NUL that snprintf adds, then a filler letter. For
// i = 27 and size 1000 that is "000027", a NUL and 993 times 'b'. The NUL is part of the data and
// is where atoi stops. A size below 7 would cut the digits.
std::string Numbered(int i, size_t size) {
    std::string s(size, static_cast<char>('a' + i % 26));
    std::snprintf(&s[0], size, "%06d", i);
    return s;
}

// The trace's sends, in order.
std::vector<std::string> Sends(const std::vector<trace::Transfer>& transfers) {
    std::vector<std::string> sends;
    for (const trace::Transfer& t : transfers) {
        // Open records and data read by the host are skipped, leaving what the host wrote.
        if (t.kind == trace::Transfer::Kind::Bulk && !t.in) sends.push_back(t.data);
    }
    return sends;
}

// Restores an environment variable when it goes.
class ScopedEnvironment {
public:
    // Sets the variable for the whole process, so a child started while the object lives can
    // inherit it.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        SetEnvironmentVariableA(name, value.c_str());
    }
    ~ScopedEnvironment() { SetEnvironmentVariableA(name_, nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
};

// Each test gets its own library folder and one simulated device of type 8 that echoes what it is
// sent. The base's tear-down closes the opened devices before sim_ is destroyed, and lib_ goes
// last.
class TraceFileTest : public testkit::LibraryTest<> {
protected:
    TraceFileTest() : LibraryTest("trace") {}
    void SetUp() override {
        // Opening goes by type, so a device left from an earlier test could be opened in place of
        // this one.
        devsim::RemoveLeftoverDevices();
        sim_ = devsim::SimDevice::Attach(8);
        sim_->SetResponder(devsim::SimDevice::Echo());
    }
    std::unique_ptr<devsim::SimDevice> sim_;
};

TEST_F(TraceFileTest, TraceBoundRollsToASecondFileAndCutsWhatCannotFit) {
    lib_.WriteIni("[Trace]\r\nFile=bound.pcapng\r\nMaxBytes=65536\r\n");
    IoDevice* d = OpenKept(8);
    ASSERT_NE(d, nullptr);
    // The payloads alone come to 150000 bytes, more than two files of 65536 can hold, so the trace
    // has to roll more than once.
    const int sends = 150;
    for (int i = 0; i < sends; ++i) {
        const std::string bytes = Numbered(i, 1000);
        uint32_t n = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(Tandrelo_SendData(d->handle, bytes.data(), &n, 1000), Ok);
        ASSERT_EQ(sim_->Receive(bytes.size(), 1000), bytes);
    }
    // One send larger than the bound itself.
    const std::string big(100000, 'Z');
    uint32_t n = static_cast<uint32_t>(big.size());
    ASSERT_EQ(Tandrelo_SendData(d->handle, big.data(), &n, 2000), Ok);
    // Takes the big send off the simulated device; what arrived is not compared, since this part
    // is about the trace.
    sim_->Receive(big.size(), 2000);
    Close(d);

    const std::string current = lib_.dir() + "bound.pcapng", rolled = lib_.dir() + "bound.1.pcapng";
    ASSERT_TRUE(FileExists(rolled));
    for (const std::string& path : {current, rolled}) {
        EXPECT_LE(testkit::ReadFileBytes(path).size(), 65536u) << path;
        // Each file names the device before its transfers.
        const auto transfers = tracetest::TransfersOf(path);
        // Fatal, because front() on an empty list is undefined.
        ASSERT_FALSE(transfers.empty());
        EXPECT_EQ(transfers.front().kind, trace::Transfer::Kind::Open) << path;
        EXPECT_NE(transfers.front().comment.find(sim_->path()), std::string::npos);
    }
    // The roll lost nothing between the two files: the older's last send and
    // the newer's first are neighbours. (Earlier rolls replaced the .1 file.)
    const auto older = Sends(tracetest::TransfersOf(rolled));
    const auto newer = Sends(tracetest::TransfersOf(current));
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    const int lastOld = std::atoi(older.back().c_str());
    // The big send is the newer file's last. With others before it, the first is a numbered send
    // and must follow the older file's last: 000120 there means 000121 here.
    if (newer.size() > 1) {
        EXPECT_EQ(std::atoi(newer.front().c_str()), lastOld + 1);
    } else {
        EXPECT_EQ(lastOld, sends - 1);  // the big send alone started the file
    }
    // The big send: cut to what the bound holds, its original length kept.
    const std::string tail = newer.back();
    // The trace holds less than the 100000 bytes sent, and what it holds must be an unbroken
    // prefix of them.
    EXPECT_LT(tail.size(), big.size());
    EXPECT_EQ(tail, big.substr(0, tail.size()));
    tracetest::KeepForTshark("bound", current, {});
    tracetest::KeepForTshark("bound-1", rolled, {});
}

TEST_F(TraceFileTest, EnvironmentWinsOverTheSettingsFile) {
    lib_.WriteIni("[Trace]\r\nFile=from-ini.pcapng\r\n");
    const std::string envPath = lib_.dir() + "from-env.pcapng";
    // Set before the open, so both settings are in place when the device is opened, and they name
    // different files to show which one was used.
    ScopedEnvironment env("TANDRELO_TRACE", envPath);
    IoDevice* d = OpenKept(8);
    ASSERT_NE(d, nullptr);
    uint32_t n = 2;
    ASSERT_EQ(Tandrelo_SendData(d->handle, "hi", &n, 1000), Ok);
    Close(d);
    // The file named in the settings must not even be created.
    EXPECT_FALSE(FileExists(lib_.dir() + "from-ini.pcapng"));
    EXPECT_EQ(Sends(tracetest::TransfersOf(envPath)), std::vector<std::string>{"hi"});
}

TEST_F(TraceFileTest, TraceThatCannotBeWrittenLeavesTheTransfersAlone) {
    // The folder does not exist, so the file cannot be created in it.
    lib_.WriteIni("[Trace]\r\nFile=no such folder\\t.pcapng\r\n");
    IoDevice* d = OpenKept(8);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 3; ++i) {
        // The count goes in as the size offered and comes back as the size transferred, so it is
        // set anew for each call.
        uint32_t n = 4;
        SetLastError(1234);
        ASSERT_EQ(Tandrelo_SendData(d->handle, "data", &n, 1000), Ok);
        EXPECT_EQ(n, 4u);
        char buffer[8];
        n = sizeof buffer;
        // The echo returns the same four bytes, which shows that both directions still work
        // without a trace.
        ASSERT_EQ(Tandrelo_RecvData(d->handle, buffer, &n, 1000), Ok);
        EXPECT_EQ(std::string(buffer, n), "data");
    }
    Close(d);
    // One line, at the start; none per transfer.
    const auto lines = lib_.LogLines();
    // Fatal, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << lib_.ReadLog();
    EXPECT_NE(lines[0].find("Tandrelo_Trace"), std::string::npos);
    EXPECT_NE(lines[0].find("cannot create"), std::string::npos) << lines[0];
    // Error 3 is ERROR_PATH_NOT_FOUND, the result of the missing folder, and not the 1234 set
    // before each send.
    EXPECT_NE(lines[0].find(":GetLastError=0x00000003"), std::string::npos) << lines[0];
}

TEST_F(TraceFileTest, TraceThreadsKeepEveryRecordWhole) {
    lib_.WriteIni("[Trace]\r\nFile=threads.pcapng\r\n");
    constexpr int kThreads = 4, kRounds = 100;
    std::vector<std::unique_ptr<devsim::SimDevice>> sims;
    std::vector<IoDevice*> devices;
    // The first device is the one SetUp attached; the loop attaches and opens the others one at a
    // time, on this thread, so the order of the open records is the order of devices.
    devices.push_back(OpenKept(8));
    for (int i = 1; i < kThreads; ++i) {
        sims.push_back(devsim::SimDevice::Attach(8));
        sims.back()->SetResponder(devsim::SimDevice::Echo());
        devices.push_back(OpenKept(8));
    }
    for (IoDevice* d : devices) ASSERT_NE(d, nullptr);
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element and no lock is needed.
    std::vector<int> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The thread number is in the digits and in the length: thread 2, round 5 sends
                // "002005" in 174 bytes. The lengths are 100, 137, 174 and 211, all within the
                // 512-byte buffer. More than 1000 rounds would make the numbers of two threads
                // overlap.
                const std::string bytes = Numbered(t * 1000 + i, 100 + 37 * t);
                uint32_t n = static_cast<uint32_t>(bytes.size());
                char buffer[512];
                uint32_t m = sizeof buffer;
                if (Tandrelo_SendData(devices[t]->handle, bytes.data(), &n, 2000) != Ok ||
                    Tandrelo_RecvData(devices[t]->handle, buffer, &m, 2000) != Ok ||
                    std::string(buffer, m) != bytes) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    // Closed here rather than in the tear-down, so that the closes come before the trace is read.
    CloseOpened();

    const std::string path = lib_.dir() + "threads.pcapng";
    const auto transfers = tracetest::TransfersOf(path);
    // Each device's transfers are its own thread's, in its order.
    std::map<uint16_t, std::vector<Expected>> perDevice;
    std::map<uint16_t, int> threadOf;
    std::vector<Expected> all;
    for (const trace::Transfer& t : transfers) {
        if (t.kind == trace::Transfer::Kind::Open) {
            // The nth device to be opened belongs to thread n. The size is read in a statement of
            // its own, before operator[] adds the new key.
            const int index = static_cast<int>(threadOf.size());
            threadOf[t.device] = index;
        }
        if (t.kind == trace::Transfer::Kind::Bulk) perDevice[t.device].push_back({t.in, t.endpoint, t.status, t.data});
    }
    // Fails if two devices were traced under one number or if one is missing.
    ASSERT_EQ(perDevice.size(), static_cast<size_t>(kThreads));
    for (auto& [device, got] : perDevice) {
        const int thread = threadOf[device];
        std::vector<Expected> want;
        for (int i = 0; i < kRounds; ++i) {
            const std::string bytes = Numbered(thread * 1000 + i, 100 + 37 * thread);
            // Each round is one write and its echo, on endpoint 1: 0x01 is its OUT address and
            // 0x81 its IN address.
            want.push_back({false, 0x01, trace::kUsbdSuccess, bytes});
            want.push_back({true, 0x81, trace::kUsbdSuccess, bytes});
        }
        // Compared device by device, because how the threads interleave differs from run to run
        // while the order within one thread is fixed.
        EXPECT_EQ(tracetest::Lines(got), tracetest::Lines(want)) << "device " << device;
    }
    tracetest::KeepForTshark("threads", path, {});
}

TEST_F(TraceFileTest, SecondProcessTracesToAFileOfItsOwn) {
    // This process needs a device of its own, since the child holds the one from SetUp.
    auto second = devsim::SimDevice::Attach(8);
    const std::string shared = lib_.dir() + "shared.pcapng";
    ScopedEnvironment env("TANDRELO_TRACE", shared);
    // The other process: tandrelo.exe waiting for a reply on the first device.
    testkit::ProgramDir cli("tandrelo.exe");
    // Written by the thread below and read only after the join, so it needs no lock.
    std::string out;
    std::thread child([&] {
        // The program's own 10-second timeout is shorter than the 20-second limit on the run, so a
        // missing reply ends it with its own message and exit code.
        const testkit::Output o = cli.Run({"recv", "8", "16", "--timeout", "10000"}, 20000);
        out = o.out + o.err + " exit " + std::to_string(o.exitCode);
    });
    // Its trace has begun once its file names its device.
    const DWORD start = GetTickCount();
    // The child must have the shared file first, or the roles of the two processes would be
    // swapped. The unsigned difference stays right when the tick count wraps.
    while (GetTickCount() - start < 10000 &&
           testkit::ReadFileBytes(shared).find("open device") == std::string::npos) {
        Sleep(20);
    }
    IoDevice* d = OpenKept(8);
    ASSERT_NE(d, nullptr);
    uint32_t n = 4;
    EXPECT_EQ(Tandrelo_SendData(d->handle, "mine", &n, 1000), Ok);
    Close(d);
    // Releases the child's waiting receive, after this process has finished its own transfer.
    sim_->Send(0, "theirs");
    child.join();
    // The six bytes of "theirs" in hex, as the program prints them.
    EXPECT_NE(out.find("[74][68][65][69][72][73]"), std::string::npos) << out;

    // The process ID goes in before the extension: process 1234 would write shared.1234.pcapng.
    const std::string own = lib_.dir() + "shared." + std::to_string(GetCurrentProcessId()) + ".pcapng";
    EXPECT_EQ(Sends(tracetest::TransfersOf(own)), std::vector<std::string>{"mine"});
    const auto theirs = tracetest::TransfersOf(shared);
    // Entry 0 is the open record and entry 1 the received data, so there must be at least two.
    ASSERT_GE(theirs.size(), 2u);
    EXPECT_EQ(theirs[1].data, "theirs");
    const auto lines = lib_.LogLines();
    // The child's log lies beside its own DLL copy in the program directory, so this one holds
    // only this process's notice about the file.
    ASSERT_EQ(lines.size(), 1u) << lib_.ReadLog();
    EXPECT_NE(lines[0].find("in use by another process; tracing to " + own), std::string::npos) << lines[0];
}

}  // namespace
