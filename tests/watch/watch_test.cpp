// Devices that come and go, through the exports, against the simulator's
// plug and unplug.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "device/device_table.h"
#include "device_notice.h"
#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_test.h"
#include "support/process_stats.h"
#include "watch_support.h"

namespace {

using devsim::AttachOptions;
using devsim::SimDevice;
using watchtest::Event;
using watchtest::Recorder;

// A fixed number fixes the path too: Kestrune(3) gives a device that the tests then look for as
// \\.\Kestrune3.
AttachOptions Kestrune(int n) {
    AttachOptions options;
    options.kestruneNumber = n;
    return options;
}

// The watches a test leaves running are kept in watches_ and end in TearDown, before the devices
// still open are closed. A test that needs a watch to end earlier calls Unwatch, which also takes
// it off the list.
class WatchTest : public testkit::LibraryTest<> {
protected:
    WatchTest() : LibraryTest("watch") {}
    // Runs once for each suite, and again for the parameterized suites derived from this class.
    static void SetUpTestSuite() { devsim::RemoveLeftoverDevices(); }
    void TearDown() override {
        for (void* w : watches_) Tandrelo_UnwatchDevices(w);
        // A failed ASSERT leaves its test at once and can skip the close there, so whatever is
        // still in the table is closed here. Free slots are null.
        for (IoDevice* device : Devices().slots) {
            if (device != nullptr) Tandrelo_CloseDevice(device);
        }
    }
    void* Watch(int32_t type, Recorder& recorder, uint32_t flags = 0) {
        void* w = nullptr;
        // A failure is only recorded, so the caller goes on with a null watch.
        EXPECT_EQ(Tandrelo_WatchDevices(type, flags, Recorder::Proc, recorder.user(), &w), Ok);
        watches_.push_back(w);
        return w;
    }
    void Unwatch(void* w) {
        EXPECT_EQ(Tandrelo_UnwatchDevices(w), Ok);
        // Taken off the list so that TearDown does not end the same watch a second time.
        watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
    }
    // The system starts a thread of its own at a process's first device
    // notice registration, and keeps it: counts of threads start after one.
    static void FirstRegistration() {
        Recorder recorder;
        void* w = nullptr;
        ASSERT_EQ(Tandrelo_WatchDevices(8, 0, Recorder::Proc, recorder.user(), &w), Ok);
        ASSERT_EQ(Tandrelo_UnwatchDevices(w), Ok);
    }
    std::vector<void*> watches_;
};

// Types of each path source and transport: Kestrune names, an interface
// device, one with three sub-paths.
class WatchTypes : public WatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatchTypes, ArrivalOpensInsideTheProcAndEveryWatchOfTheTypeHearsBoth) {
    const int type = GetParam();
    Recorder own, any;
    own.openOnArrival = true;
    Watch(type, own);
    // A watch on -1 covers every type, so it must report the same two events as the watch on the
    // type itself.
    Watch(-1, any);
    auto device = SimDevice::Plug(type);
    // Both arrivals must be in before the unplug: the proc of own opens the device, and would fail
    // if it had already gone.
    ASSERT_TRUE(own.WaitFor(1));
    ASSERT_TRUE(any.WaitFor(1));
    device->Unplug();
    ASSERT_TRUE(own.WaitFor(2));
    ASSERT_TRUE(any.WaitFor(2));
    Sleep(200);  // nothing more comes
    for (Recorder* recorder : {&own, &any}) {
        const std::vector<Event> events = recorder->Events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, TandreloDeviceArrived);
        EXPECT_EQ(events[1].kind, TandreloDeviceRemoved);
        for (const Event& e : events) {
            // The event names the real type of the device, also for the watch that was asked for
            // as -1.
            EXPECT_EQ(e.type, type);
            // Windows device paths do not depend on case, and the notice may spell one differently
            // from the simulator.
            EXPECT_STRCASEEQ(e.path.c_str(), device->path().c_str());
        }
    }
    // Only own was told to open arrivals, so only its result means anything.
    EXPECT_EQ(own.Events()[0].openResult, Ok);
}

INSTANTIATE_TEST_SUITE_P(Types, WatchTypes, ::testing::Values(8, 2, 4));

TEST_F(WatchTest, PresentFlagReportsWhatIsThereFirstAndPlainWatchesOnlyChanges) {
    auto first = SimDevice::Attach(8, Kestrune(0));
    auto second = SimDevice::Attach(8, Kestrune(1));
    Recorder present, plain;
    Watch(8, present, TandreloWatchPresent);
    Watch(8, plain);
    ASSERT_TRUE(present.WaitFor(2));
    // WaitFor can show that an event came but not that none did, so the plain watch gets a fixed
    // time in which a wrong report would show.
    Sleep(300);
    EXPECT_TRUE(plain.Events().empty());
    auto third = SimDevice::Plug(8, Kestrune(2));
    ASSERT_TRUE(present.WaitFor(3));
    ASSERT_TRUE(plain.WaitFor(1));
    const std::vector<Event> events = present.Events();
    ASSERT_EQ(events.size(), 3u);
    // The devices already there come first, in the order of their numbers, and the later change
    // follows them.
    EXPECT_EQ(events[0].path, "\\\\.\\Kestrune0");
    EXPECT_EQ(events[1].path, "\\\\.\\Kestrune1");
    EXPECT_EQ(events[2].path, "\\\\.\\Kestrune2");
    EXPECT_EQ(plain.Events()[0].path, "\\\\.\\Kestrune2");
}

// A proc that ends its own watch. The result starts as 0xFFFFFFFF, which the test takes to mean
// that the proc has not finished yet.
struct SelfUnwatch {
    // Filled by Tandrelo_WatchDevices. The test plugs its device only afterwards, and asks for no
    // report of present ones, so the proc finds it set.
    void* watch = nullptr;
    std::atomic<int> calls{0};
    std::atomic<StatusCode> result{0xFFFFFFFF};
    static void TANDRELO_CALL Proc(uintptr_t user, uint32_t, int32_t, const char*) {
        auto* self = reinterpret_cast<SelfUnwatch*>(user);
        ++self->calls;
        // An unwatch that waited for the running proc would wait for itself here and never return.
        self->result = Tandrelo_UnwatchDevices(self->watch);
    }
};

TEST_F(WatchTest, UnwatchInsideTheProcReturnsAtOnceAndNoEventFollows) {
    FirstRegistration();
    const unsigned long threads = testkit::ThreadCount();
    SelfUnwatch self;
    ASSERT_EQ(Tandrelo_WatchDevices(8, 0, SelfUnwatch::Proc, reinterpret_cast<uintptr_t>(&self), &self.watch),
              Ok);
    // Three changes follow one another, an arrival, a removal and another arrival. The first ends
    // the watch, so the other two must not raise calls above 1.
    auto device = SimDevice::Plug(8, Kestrune(0));
    device->Unplug();
    auto again = SimDevice::Plug(8, Kestrune(1));
    const DWORD start = GetTickCount();
    while (self.result == 0xFFFFFFFF && GetTickCount() - start < 5000) Sleep(5);
    // Time for the later changes to reach the proc if the watch were still alive.
    Sleep(300);
    again.reset();
    device.reset();
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(self.result, Ok);
    EXPECT_EQ(Tandrelo_UnwatchDevices(self.watch), BadHandle);
    // The last watch gone, the thread leaves by itself (any handle count will do).
    const testkit::ProcessStats settled = testkit::SettledSnapshot({ULONG_MAX, threads, 0}, 5000);
    // At most, not exactly: an unrelated thread of the process may have ended in the meantime.
    EXPECT_LE(settled.threads, threads);
}

// Stays in the proc for 300 ms, with a flag at each end, so that another thread can act while it
// is known to be inside.
struct SlowProc {
    std::atomic<bool> inside{false}, left{false};
    static void TANDRELO_CALL Proc(uintptr_t user, uint32_t, int32_t, const char*) {
        auto* self = reinterpret_cast<SlowProc*>(user);
        self->inside = true;
        Sleep(300);
        self->left = true;
    }
};

TEST_F(WatchTest, UnwatchFromAnotherThreadReturnsAfterTheRunningProc) {
    SlowProc slow;
    void* w = nullptr;
    ASSERT_EQ(Tandrelo_WatchDevices(8, 0, SlowProc::Proc, reinterpret_cast<uintptr_t>(&slow), &w), Ok);
    auto device = SimDevice::Plug(8, Kestrune(0));
    const DWORD start = GetTickCount();
    while (!slow.inside && GetTickCount() - start < 5000) Sleep(1);
    ASSERT_TRUE(slow.inside);
    EXPECT_EQ(Tandrelo_UnwatchDevices(w), Ok);
    // Unwatch began soon after inside was set, with most of the 300 ms still to run. Had it not
    // waited, left would still be false here.
    EXPECT_TRUE(slow.left);
}

TEST_F(WatchTest, TheThreadLivesOnlyWhileSomethingIsWatched) {
    FirstRegistration();
    const unsigned long before = testkit::ThreadCount();
    Recorder a, b;
    void* first = Watch(8, a);
    // Counted without any wait, so the thread must exist by the time the call returns. The second
    // watch, though on another type, must share it.
    EXPECT_EQ(testkit::ThreadCount(), before + 1);
    void* second = Watch(-2, b);
    EXPECT_EQ(testkit::ThreadCount(), before + 1);
    Unwatch(first);
    EXPECT_EQ(testkit::ThreadCount(), before + 1);
    Unwatch(second);
    // The last unwatch from outside the proc returns only when the thread has gone. From inside
    // the proc that is impossible, which is why the test above polls instead.
    EXPECT_EQ(testkit::ThreadCount(), before);
    // And starts again.
    Watch(8, a);
    EXPECT_EQ(testkit::ThreadCount(), before + 1);
}

TEST_F(WatchTest, BadInputIsRefusedWithoutACrash) {
    Recorder recorder;
    void* w = nullptr;
    // Each row has one thing wrong and the rest valid, so a refusal can only come from that one.
    struct Case {
        int32_t type;
        uint32_t flags;
        bool proc, out;
    };
    for (const Case& c : {Case{8, 0, false, true}, Case{8, 0, true, false}, Case{7, 0, true, true},
                          Case{15, 0, true, true}, Case{-3, 0, true, true}, Case{8, 2, true, true}}) {
        EXPECT_EQ(Tandrelo_WatchDevices(c.type, c.flags, c.proc ? Recorder::Proc : nullptr, recorder.user(),
                                        c.out ? &w : nullptr),
                  BadParameter)
            << "type " << c.type << " flags " << c.flags;
    }
    EXPECT_EQ(Tandrelo_UnwatchDevices(nullptr), BadParameter);
    int notAWatch = 0;
    // A pointer that is not null but was never a watch gets BadHandle, as an ended watch does.
    // Null is BadParameter.
    EXPECT_EQ(Tandrelo_UnwatchDevices(&notAWatch), BadHandle);
    ASSERT_EQ(Tandrelo_WatchDevices(8, 0, Recorder::Proc, recorder.user(), &w), Ok);
    EXPECT_EQ(Tandrelo_UnwatchDevices(w), Ok);
    EXPECT_EQ(Tandrelo_UnwatchDevices(w), BadHandle);
}

// A driver that leaves its requests pending when its device goes: with a
// watch of the type the library ends a blocked receive itself; without one
// the receive runs to its time-out, as the system leaves it.
class RemovalTypes : public WatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(RemovalTypes, RemovalEndsABlockedReceiveOnlyWhenWatched) {
    const int type = GetParam();
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched" : "not watched");
        Recorder recorder;
        void* w = watched ? Watch(type, recorder) : nullptr;
        auto device = SimDevice::Plug(type);
        DeviceType opened = type;
        TandreloDevice handle = nullptr;
        ASSERT_EQ(Tandrelo_OpenDevice(&handle, &opened), Ok);
        // The watched receive gets 20 s, so an end within 2 s cannot be its time-out. The other
        // starts about 200 ms before the unplug, which leaves some 1300 ms of its 1500, hence the
        // check for at least 1000.
        const DWORD timeout = watched ? 20000 : 1500;
        std::atomic<StatusCode> result{0xFFFFFFFF};
        std::thread receiver([&] {
            char buffer[16];
            uint32_t length = sizeof buffer;
            result = Tandrelo_RecvData(handle, buffer, &length, timeout);
        });
        // Lets the receiver get into its blocked call before the device goes.
        Sleep(200);
        const DWORD unplugged = GetTickCount();
        device->Unplug(true);
        receiver.join();
        const DWORD took = GetTickCount() - unplugged;
        if (watched) {
            EXPECT_EQ(result, IoError);
            EXPECT_LT(took, 2000u);  // far from its time-out
            char buffer[4];
            uint32_t length = sizeof buffer;
            // The receive that was under way ended with IoError; one begun after the removal is
            // refused as NoDevice.
            EXPECT_EQ(Tandrelo_RecvData(handle, buffer, &length, 100), NoDevice);
            ASSERT_TRUE(recorder.WaitFor(2));
            EXPECT_EQ(recorder.Events()[1].kind, TandreloDeviceRemoved);
            // The recorder lives for this pass of the loop only, so its watch has to end first.
            Unwatch(w);
        } else {
            EXPECT_EQ(result, Timeout);
            EXPECT_GE(took, 1000u);
        }
        // The handle outlives its device and still has to be closed, with or without a watch.
        EXPECT_EQ(Tandrelo_CloseDevice(handle), Ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, RemovalTypes, ::testing::Values(8, 4));

TEST_F(WatchTest, WaitForDeviceOpensOneThatArrivesOrTimesOut) {
    TandreloDevice handle = nullptr;
    DeviceType type = 8;
    const DWORD start = GetTickCount();
    EXPECT_EQ(Tandrelo_WaitForDevice(&handle, &type, 300), Timeout);
    // GetTickCount moves in coarse steps, so a full 300 ms may measure slightly less.
    EXPECT_GE(GetTickCount() - start, 290u);

    std::unique_ptr<SimDevice> device;
    std::thread plugger([&] {
        // Delays the plug so that the call below is already waiting when the device arrives.
        Sleep(300);
        device = SimDevice::Plug(8, Kestrune(0));
    });
    type = 0;  // the family request: its members include type 8
    EXPECT_EQ(Tandrelo_WaitForDevice(&handle, &type, 10000), Ok);
    // Joined before any ASSERT can leave the test, because destroying a thread that is still
    // joinable ends the process.
    plugger.join();
    // A family request leaves the variable at 0, although the device opened is of type 8.
    EXPECT_EQ(type, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(DeviceRecord(handle)->path, "\\\\.\\Kestrune0");
    EXPECT_EQ(Tandrelo_CloseDevice(handle), Ok);
    // There now: at once.
    type = 8;
    EXPECT_EQ(Tandrelo_WaitForDevice(&handle, &type, 0), Ok);
    EXPECT_EQ(Tandrelo_CloseDevice(handle), Ok);
    EXPECT_EQ(Tandrelo_WaitForDevice(nullptr, &type, 0), BadParameter);
}

TEST_F(WatchTest, DeviceInfoTellsDevicesApartWithoutOpeningThem) {
    AttachOptions serial;
    serial.serial = "TDSIMA17";
    auto imaging = SimDevice::Attach(2, serial);
    auto kestrune = SimDevice::Attach(8, Kestrune(3));
    TandreloDeviceInfo info = {};
    // The caller states the size of its structure; one byte less is refused further down.
    info.size = sizeof info;
    ASSERT_EQ(Tandrelo_GetDeviceInfo(2, 0, &info), Ok);
    EXPECT_EQ(info.type, 2);
    EXPECT_EQ(info.instance, 0);
    EXPECT_STRCASEEQ(info.path, imaging->path().c_str());
    EXPECT_EQ(info.vendorId, 0x3b5d);
    EXPECT_EQ(info.productId, 0x7a10);
    EXPECT_STRCASEEQ(info.serial, "TDSIMA17");
    EXPECT_EQ(info.held, 0u);
    EXPECT_EQ(imaging->connects(), 0);  // nothing opened it

    TandreloDevice handle = nullptr;
    ASSERT_EQ(Tandrelo_OpenDevicePath(&handle, 2, info.path), Ok);
    ASSERT_EQ(Tandrelo_GetDeviceInfo(2, 0, &info), Ok);
    EXPECT_EQ(info.held, 1u);
    TandreloDevice second = nullptr;
    // A device that is held can still be described, but a second open of its path is refused.
    EXPECT_EQ(Tandrelo_OpenDevicePath(&second, 2, info.path), DeviceBusy);
    EXPECT_EQ(Tandrelo_CloseDevice(handle), Ok);

    // Instances count as Tandrelo_GetDevicePath counts them; a Kestrune name
    // that is not defined is no device.
    ASSERT_EQ(Tandrelo_GetDeviceInfo(8, 3, &info), Ok);
    EXPECT_STREQ(info.path, "\\\\.\\Kestrune3");
    // The structure still holds the vendor of the type-2 device from the call before, so this
    // field must be overwritten.
    EXPECT_EQ(info.vendorId, 0);
    EXPECT_STREQ(info.serial, "");
    // The instance of a Kestrune device is the number in its name, not its place among those
    // present: 3 exists although 0 to 2 do not.
    EXPECT_EQ(Tandrelo_GetDeviceInfo(8, 2, &info), NoDevice);
    EXPECT_EQ(Tandrelo_GetDeviceInfo(2, 1, &info), NoDevice);

    // A path of another type, and one that went, are no device of the type.
    EXPECT_EQ(Tandrelo_OpenDevicePath(&handle, 5, imaging->path().c_str()), NoDevice);
    EXPECT_EQ(Tandrelo_OpenDevicePath(&handle, 8, "\\\\.\\Kestrune2"), NoDevice);
    kestrune->Vanish();
    EXPECT_EQ(Tandrelo_OpenDevicePath(&handle, 8, "\\\\.\\Kestrune3"), NoDevice);

    TandreloDeviceInfo wrong = {};
    wrong.size = sizeof wrong - 1;
    EXPECT_EQ(Tandrelo_GetDeviceInfo(2, 0, &wrong), BadParameter);
    EXPECT_EQ(Tandrelo_GetDeviceInfo(2, 0, nullptr), BadParameter);
    // -1 and 0 are valid open requests, but they stand for several types, and this call describes
    // a device of one type.
    for (int32_t request : {-1, 0, 7, 10, 15}) EXPECT_EQ(Tandrelo_GetDeviceInfo(request, 0, &info), BadParameter);
    // Instance 16 is out of range, whereas instance 1 above was in range with no device at it.
    EXPECT_EQ(Tandrelo_GetDeviceInfo(2, 16, &info), BadParameter);
    EXPECT_EQ(Tandrelo_OpenDevicePath(&handle, 0, info.path), BadParameter);
    EXPECT_EQ(Tandrelo_OpenDevicePath(&handle, 2, nullptr), BadParameter);
    EXPECT_EQ(Tandrelo_OpenDevicePath(nullptr, 2, info.path), BadParameter);
}

// The short form of the soak's cycle run (watch_cycles).
TEST_F(WatchTest, QuickPlugAndUnplugCyclesComeInOrderAndInPairs) {
    // Forty cycles with states of 0 to 120 ms. The fixed seed draws the same gaps in each run.
    const watchtest::CycleFigures f = watchtest::RunCycles(8, 40, 120, 25);
    EXPECT_EQ(f.duplicated, 0);
    EXPECT_EQ(f.arrivals, f.removals);
    // Only pairs lost between long gaps count as failures. A state shorter than 50 ms may pass
    // unreported, so f.lost is printed and not checked.
    EXPECT_EQ(f.lostLongGap, 0);
    EXPECT_EQ(f.openFailures, 0);
    // Without this, a run that reported nothing would pass all the checks above.
    EXPECT_GT(f.arrivals, 0);
    std::printf("cycles %d arrivals %d removals %d lost %d (short gaps %d) duplicated %d arrival %s removal %s\n",
                f.cycles, f.arrivals, f.removals, f.lost, f.shortGaps, f.duplicated,
                watchtest::Spread(f.arrivalMs).c_str(), watchtest::Spread(f.removalMs).c_str());
}

}  // namespace

namespace {

// The stub device has no system notice: its pipes are looked for while a
// watch covers it. The program goes away and comes back by itself.
TEST_F(WatchTest, StubThatGoesAwayAndComesBackIsReportedEachWay) {
    lib_.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    Recorder recorder;
    recorder.openOnArrival = true;
    // Watched before the program starts, so its first appearance is a change and needs no present
    // flag.
    Watch(-2, recorder);
    testkit::StubProgram stub("--echo --absent-after 1500 --return-after 800");
    ASSERT_TRUE(stub.serving());
    // Kept instead of asserted at once, so that a failure can print the events that did come and
    // the output of the program.
    const bool all = recorder.WaitFor(3, 8000);
    const std::vector<Event> events = recorder.Events();
    std::string seen;
    for (const Event& e : events) {
        seen += std::to_string(e.kind) + " " + e.path + " open " + std::to_string(e.openResult) + "; ";
    }
    ASSERT_TRUE(all) << seen << stub.Output();
    const uint32_t kinds[] = {TandreloDeviceArrived, TandreloDeviceRemoved, TandreloDeviceArrived};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].kind, kinds[i]) << i;
        EXPECT_EQ(events[i].type, -2);
        EXPECT_EQ(events[i].path, "DALVORN Stub Device");
    }
    // Only arrivals are opened, so the removal between the two has no result to check.
    EXPECT_EQ(events[0].openResult, Ok);
    EXPECT_EQ(events[2].openResult, Ok);
}

}  // namespace
