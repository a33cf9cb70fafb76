// Opens and closes, failed ones too, give back everything they took.
#include "claim_holder_process.h"
#include "device/claim_name.h"
#include "open_support.h"
#include "support/process_stats.h"

namespace {

using devsim::AttachOptions;
using devsim::Refusal;
using devsim::SimDevice;
using opentest::ClaimExists;
using opentest::DeviceTest;
using opentest::Kestrune;
using opentest::Serial;

class LeakTest : public DeviceTest {
protected:
    // Opens and closes the device n times; the device keeps up between rounds.
    void Cycle(DeviceType type, SimDevice& device, int n) {
        // A failed ASSERT returns from Cycle alone, so the calling test still goes on to its own
        // checks.
        for (int i = 0; i < n; ++i) {
            TandreloDevice handle = nullptr;
            // The open may write through this pointer, so each round passes a fresh copy of the
            // type.
            DeviceType request = type;
            ASSERT_EQ(Tandrelo_OpenDevice(&handle, &request), Ok) << "round " << i;
            ASSERT_EQ(Tandrelo_CloseDevice(handle), Ok) << "round " << i;
            ASSERT_TRUE(device.WaitIdle()) << "round " << i;
        }
    }
};

TEST_F(LeakTest, ThousandOpensAndClosesLeaveTheHandleCountWhereItWas) {
    auto device = SimDevice::Attach(8);
    Cycle(8, *device, 1);  // first-use allocations of the system
    const testkit::ProcessStats before = testkit::Snapshot();
    Cycle(8, *device, 1000);
    const testkit::ProcessStats after = testkit::Snapshot();
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_EQ(after.threads, before.threads);
    // Two zero counts would also compare equal, so this shows that the snapshot really counted
    // something.
    EXPECT_GT(before.handles, 0u);
    // One warm-up round plus 1000 measured ones: each open connects exactly once.
    EXPECT_EQ(device->connects(), 1001);
}

TEST_F(LeakTest, ThreeHandleOpensAndClosesLeaveTheHandleCountWhereItWas) {
    auto device = SimDevice::Attach(4);
    Cycle(4, *device, 1);
    const unsigned long before = testkit::HandleCount();
    Cycle(4, *device, 200);
    EXPECT_EQ(testkit::HandleCount(), before);
    EXPECT_EQ(device->connects(2), 201);
}

TEST_F(LeakTest, FailedOpensGiveBackWhatTheyTook) {
    auto busy = SimDevice::Attach(8, Kestrune(0, Refusal::Busy));
    AttachOptions partialOptions = Serial("TDSIMLKA");
    // This open gets only part of the way before it fails, so whatever it has already opened must
    // be given back.
    partialOptions.withoutSubPath2 = true;
    auto partial = SimDevice::Attach(4, partialOptions);
    auto denied = SimDevice::Attach(12);
    denied->Refuse(Refusal::AccessDenied);
    auto held = SimDevice::Attach(2);
    // Another process holds the claim on this path: the single open below reports DeviceBusy,
    // while the plain one skips the instance and ends in NoDevice.
    devsim::ClaimHolder holder({held->path()});
    ASSERT_TRUE(holder.holding());

    // The type is taken by value, so an open that writes to it cannot change the table of cases.
    auto attempt = [&](DeviceType type, bool single) {
        TandreloDevice handle = nullptr;
        return single ? Tandrelo_OpenDeviceSingle(&handle, &type, 0) : Tandrelo_OpenDevice(&handle, &type);
    };
    // Once each first: the log file and the system's first-use allocations.
    const struct {
        DeviceType type;
        bool single;
        StatusCode status;
    } cases[] = {{8, false, IoError}, {4, false, NoDevice}, {12, false, IoError},
                 {2, true, DeviceBusy}, {2, false, NoDevice}};
    for (const auto& c : cases) EXPECT_EQ(attempt(c.type, c.single), c.status);
    ASSERT_TRUE(partial->WaitIdle());

    const unsigned long before = testkit::HandleCount();
    for (int round = 0; round < 20; ++round) {
        for (const auto& c : cases) ASSERT_EQ(attempt(c.type, c.single), c.status) << c.type;
        ASSERT_TRUE(partial->WaitIdle());
    }
    ASSERT_TRUE(partial->WaitIdle());
    // 20 rounds of 5 cases make 100 failed opens, so even one handle lost in a single case would
    // show as 20.
    EXPECT_EQ(testkit::HandleCount(), before);
    EXPECT_EQ(Devices().count, 0);

    // No claim is left behind by this process.
    for (SimDevice* device : {busy.get(), partial.get(), denied.get()}) {
        char name[kClaimNameChars];
        BuildClaimName(device->path().c_str(), name);
        EXPECT_FALSE(ClaimExists(name)) << device->path();
    }
    // A single open claims a name for the whole type besides the path, and a failed one must drop
    // that too.
    EXPECT_FALSE(ClaimExists("Mervalun[KN-2700]"));
}

}  // namespace
