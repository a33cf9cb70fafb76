// Opening devices: expanding requests, instances, claims across processes,
// the single open's retries, and what a failed open leaves behind.
#include <cstring>

#include "claim_holder_process.h"
#include "device/claim_name.h"
#include "device/open_close.h"
#include "device/resolve_path.h"
#include "open_support.h"

namespace {

using devsim::ClaimHolder;
using devsim::Refusal;
using devsim::SimDevice;
using opentest::ClaimExists;
using opentest::DeviceTest;
using opentest::Kestrune;
using opentest::Serial;

// A value that is neither null nor a real record, so a failed open that leaves the handle alone
// can be told from one that sets it to null. It is only compared, never dereferenced.
IoDevice* const kUntouched = reinterpret_cast<IoDevice*>(0x5A5A5A5A);

// Wraps both open calls so that a test can check the status, the type written back and the handle
// together. Each call overwrites opened, so a test that needs an earlier record must copy the
// pointer first.
class OpenTest : public DeviceTest {
protected:
    // Runs an open call and keeps what it wrote through its pointers.
    StatusCode OpenPlain(DeviceType* type) {
        TandreloDevice handle = kUntouched;
        const StatusCode status = Tandrelo_OpenDevice(&handle, type);
        return Kept(status, handle);
    }
    StatusCode OpenSingle(DeviceType* type, uint32_t timeout) {
        TandreloDevice handle = kUntouched;
        const StatusCode status = Tandrelo_OpenDeviceSingle(&handle, type, timeout);
        return Kept(status, handle);
    }
    // The record an open handed out, or what it left in the handle.
    StatusCode Kept(StatusCode status, TandreloDevice handle) {
        // Only a successful open yields a handle that can be looked up. After a failure the raw
        // value is kept, and it equals kUntouched if the library wrote nothing.
        opened = status == Ok ? DeviceRecord(handle) : static_cast<IoDevice*>(handle);
        return status;
    }
    IoDevice* opened = kUntouched;
};

TEST_F(OpenTest, AnyTypeOpensTheOnlyDeviceAndReportsItsType) {
    auto device = SimDevice::Attach(12);
    DeviceType type = -1;
    ASSERT_EQ(OpenPlain(&type), Ok);
    // Request -1 is replaced by the type that was found, unlike the family requests 0 and 10,
    // which keep their value.
    EXPECT_EQ(type, 12);
    EXPECT_EQ(opened->type, 12);
    EXPECT_STREQ(opened->path, device->path().c_str());
    EXPECT_EQ(Tandrelo_CloseDevice(opened->handle), Ok);
    // Successful opens and closes write no log lines.
    EXPECT_TRUE(Log().empty());
}

TEST_F(OpenTest, AnyTypeWithNothingAttachedIsNoDeviceWithoutALine) {
    DeviceType type = -1;
    EXPECT_EQ(OpenPlain(&type), NoDevice);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(opened, kUntouched);
    EXPECT_EQ(Devices().count, 0);
    // Finding no device is an ordinary outcome: the log file is not even created.
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
}

TEST_F(OpenTest, FamilyRequestsOpenAMemberAndKeepTheRequest) {
    // No type 8 or 9 device: request 0 goes on to type 12.
    auto kt6200 = SimDevice::Attach(12);
    DeviceType type = 0;
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(opened->type, 12);
    EXPECT_STREQ(opened->path, kt6200->path().c_str());

    // The type 12 device stays open from the step above; request 10 is met by a type 11 device.
    auto kt73 = SimDevice::Attach(11);
    type = 10;
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_EQ(type, 10);
    EXPECT_EQ(opened->type, 11);

    // Type 8 comes first in request 0.
    auto kestrune = SimDevice::Attach(8, Kestrune(3));
    // A second type 12 device is free as well, so opening type 8 below shows the order of the
    // search and not a lack of choice.
    auto second6200 = SimDevice::Attach(12);
    type = 0;
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(opened->type, 8);
    EXPECT_STREQ(opened->path, "\\\\.\\Kestrune3");

    // Everything of the family is open: NoDevice, and still 0.
    type = 10;
    // The only type 11 device has been open since the second step, so request 10 has nothing left
    // to take.
    EXPECT_EQ(OpenPlain(&type), NoDevice);
    EXPECT_EQ(type, 10);
    EXPECT_EQ(opened, kUntouched);
}

TEST_F(OpenTest, PlainOpensTakeTheInstancesInTurn) {
    auto a = SimDevice::Attach(2, Serial("TDSIMOPA"));
    auto b = SimDevice::Attach(2, Serial("TDSIMOPB"));
    DeviceType type = 2;
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_STREQ(opened->path, a->path().c_str());
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_STREQ(opened->path, b->path().c_str());
    // Both instances are now held by this process. A plain open passes over held instances and
    // reports NoDevice, not DeviceBusy.
    EXPECT_EQ(OpenPlain(&type), NoDevice);
    EXPECT_EQ(opened, kUntouched);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(Devices().count, 2);
}

TEST_F(OpenTest, InstanceHeldByAnotherProcessIsSkippedByAPlainOpen) {
    auto a = SimDevice::Attach(2, Serial("TDSIMOHA"));
    auto b = SimDevice::Attach(2, Serial("TDSIMOHB"));
    ClaimHolder holder({a->path()});
    ASSERT_TRUE(holder.holding());
    DeviceType type = 2;
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_STREQ(opened->path, b->path().c_str());
    // The claim is checked before connecting, so the instance held elsewhere is never touched.
    EXPECT_EQ(a->connects(), 0);
}

TEST_F(OpenTest, SingleOpenOfAHeldInstanceRetriesForItsTimeOutThenIsBusy) {
    auto a = SimDevice::Attach(8, Kestrune(0));
    auto b = SimDevice::Attach(8, Kestrune(1));
    ClaimHolder holder({a->path()});
    ASSERT_TRUE(holder.holding());

    DeviceType type = 8;
    DWORD start = GetTickCount();
    EXPECT_EQ(OpenSingle(&type, 150), DeviceBusy);
    // Unsigned subtraction stays right even if the tick count wraps between the two readings.
    DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 150u);
    // The 3000 ms on top of the time-out are slack for a slow machine; only the lower bound is
    // strict.
    EXPECT_LT(elapsed, 150u + 3000u);
    EXPECT_EQ(opened, kUntouched);
    EXPECT_EQ(type, 8);

    // Time-out 0: one attempt, then one 20 ms sleep. Timed with the
    // performance counter: the tick count can step by more than a millisecond.
    LARGE_INTEGER frequency, from, to;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&from);
    EXPECT_EQ(OpenSingle(&type, 0), DeviceBusy);
    QueryPerformanceCounter(&to);
    // Multiplying before dividing keeps the milliseconds: at 10,000,000 ticks a second, 200,000
    // ticks give 200,000 * 1000 / 10,000,000 = 20.
    elapsed = static_cast<DWORD>((to.QuadPart - from.QuadPart) * 1000 / frequency.QuadPart);
    // The division drops the fraction, so a sleep of 19.9 ms reads as 19; hence 19 and not 20.
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 1000u);

    // It stopped at instance 0 and never claimed the type for good.
    EXPECT_EQ(b->connects(), 0);
    EXPECT_FALSE(ClaimExists("Mervalun[KT-4100 Series (Kestrune)]"));
    EXPECT_EQ(Devices().count, 0);
    EXPECT_TRUE(Log().empty());

    // With the claim gone, the same call succeeds even with time-out 0, so the failed attempts
    // left nothing in its way.
    holder.Release();
    EXPECT_EQ(OpenSingle(&type, 0), Ok);
    EXPECT_STREQ(opened->path, "\\\\.\\Kestrune0");
}

TEST_F(OpenTest, SingleOpenAlsoClaimsTheTypeWhichPlainOpensIgnore) {
    auto a = SimDevice::Attach(8, Kestrune(0));
    auto b = SimDevice::Attach(8, Kestrune(1));
    auto c = SimDevice::Attach(8, Kestrune(2));
    DeviceType type = 8;
    ASSERT_EQ(OpenSingle(&type, 0), Ok);
    // Kept apart because the opens below overwrite opened, and this record is needed for the
    // close.
    IoDevice* single = opened;
    EXPECT_NE(single->typeMutex, nullptr);
    EXPECT_TRUE(ClaimExists("Mervalun[KT-4100 Series (Kestrune)]"));

    // Instance 1 is free, but the type is held.
    EXPECT_EQ(OpenSingle(&type, 0), DeviceBusy);
    // The plain open ignores the type claim but still respects the path claim on instance 0, so it
    // gets instance 1.
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_STREQ(opened->path, "\\\\.\\Kestrune1");
    EXPECT_EQ(opened->typeMutex, nullptr);

    // Closing releases the type claim together with the claim on the path; the next single open
    // needs both.
    ASSERT_EQ(Tandrelo_CloseDevice(single->handle), Ok);
    EXPECT_FALSE(ClaimExists("Mervalun[KT-4100 Series (Kestrune)]"));
    // Instance 0 is free again; the single open takes it.
    ASSERT_EQ(OpenSingle(&type, 0), Ok);
    EXPECT_STREQ(opened->path, "\\\\.\\Kestrune0");

    // Another process holding the type: single opens wait, plain ones do not.
    ASSERT_EQ(Tandrelo_CloseDevice(opened->handle), Ok);
    // The holder is given the type's name instead of a path, so it holds the claim that only
    // single opens look at.
    ClaimHolder holder({"KT-4100 Series (Kestrune)"});
    ASSERT_TRUE(holder.holding());
    EXPECT_EQ(OpenSingle(&type, 0), DeviceBusy);
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_STREQ(opened->path, "\\\\.\\Kestrune0");
}

TEST_F(OpenTest, SingleOpenForAnyTypeRetriesOnlyTheBusyType) {
    auto device = SimDevice::Attach(12);
    ClaimHolder holder({device->path()});
    ASSERT_TRUE(holder.holding());
    DeviceType type = -1;
    EXPECT_EQ(OpenSingle(&type, 100), DeviceBusy);
    // The open failed, yet the type now names the busy one, which tells the caller what it was
    // waiting for.
    EXPECT_EQ(type, 12);
    holder.Release();
    // The failed call left 12 here, so -1 has to be set again to repeat the request for any type.
    type = -1;
    EXPECT_EQ(OpenSingle(&type, 0), Ok);
    EXPECT_EQ(type, 12);
}

TEST_F(OpenTest, SixteenOpenDevicesLeaveNoRoomAndStayUsable) {
    std::vector<std::unique_ptr<SimDevice>> sims;
    std::vector<IoDevice*> open;
    // All devices are attached before the first open, so the opens below have to walk past the
    // instances already taken, in number order.
    for (int n = 0; n < kMaxDevices; ++n) sims.push_back(SimDevice::Attach(8, Kestrune(n)));
    for (int n = 0; n < kMaxDevices; ++n) {
        DeviceType type = 8;
        ASSERT_EQ(OpenPlain(&type), Ok);
        EXPECT_EQ(opened->path, "\\\\.\\Kestrune" + std::to_string(n));
        open.push_back(opened);
    }
    EXPECT_EQ(Devices().count, kMaxDevices);

    DeviceType type = -1;
    EXPECT_EQ(OpenPlain(&type), NoMemory);
    // With the table full, request -1 fails at the first type it tries, which is 0, and reports
    // that type instead of -1.
    EXPECT_EQ(type, 0);
    EXPECT_EQ(opened, kUntouched);
    type = 0;
    // A full table gives NoMemory for the single open too, not DeviceBusy.
    EXPECT_EQ(OpenSingle(&type, 50), NoMemory);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(Devices().count, kMaxDevices);
    const auto log = Log();
    // One line for each of the two failed opens; the successful ones before them added none.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "Tandrelo_OpenDevice");
    EXPECT_EQ(log[0].status, static_cast<unsigned>(NoMemory));
    EXPECT_EQ(log[1].name, "Tandrelo_OpenDeviceSingle");

    for (int n = 0; n < kMaxDevices; ++n) {
        SCOPED_TRACE(n);
        // Each device gets its own tag, so data that went to the wrong device or record would not
        // match.
        opentest::ExpectRoundTrip(open[n], *sims[n], "device " + std::to_string(n));
    }
}

TEST_F(OpenTest, BadRequestsAreBadParameterAndCreateNothing) {
    auto device = SimDevice::Attach(8);
    // The cast is needed because 0x80000000 is an unsigned literal, and a braced list in a
    // range-for must have elements of one type.
    for (DeviceType bad : {15, -3, 0x7FFFFFFF, static_cast<DeviceType>(0x80000000)}) {
        DeviceType type = bad;
        EXPECT_EQ(OpenPlain(&type), BadParameter) << bad;
        // A rejected type is left as the caller passed it.
        EXPECT_EQ(type, bad);
    }
    DeviceType type = 8;
    EXPECT_EQ(Tandrelo_OpenDevice(nullptr, &type), BadParameter);
    EXPECT_EQ(Tandrelo_OpenDeviceSingle(nullptr, &type, 0), BadParameter);
    // Request -1 fails at its first type and says so.
    type = -1;
    EXPECT_EQ(Tandrelo_OpenDevice(nullptr, &type), BadParameter);
    EXPECT_EQ(type, 0);
    // Without a type pointer there is nowhere to read the request from, and the handle must still
    // stay untouched.
    EXPECT_EQ(OpenPlain(nullptr), BadParameter);
    EXPECT_EQ(opened, kUntouched);
    EXPECT_EQ(Devices().count, 0);
    // The requests are turned down before the attached type 8 device is contacted.
    EXPECT_EQ(device->connects(), 0);

    const auto log = Log();
    // Four bad types, two null handles with type 8, one null handle with type -1 and one null type
    // make 8 lines.
    ASSERT_EQ(log.size(), 8u);
    for (const auto& entry : log) EXPECT_EQ(entry.status, static_cast<unsigned>(BadParameter));
    EXPECT_EQ(log[5].name, "Tandrelo_OpenDeviceSingle");
}

TEST_F(OpenTest, TypeSevenFindsNothing) {
    auto device = SimDevice::Attach(4);
    auto other = SimDevice::Attach(6);
    DeviceType type = 7;
    // Type 7 is accepted as a request, so the answer is NoDevice and not BadParameter, and the
    // devices of types 4 and 6 do not match it.
    EXPECT_EQ(OpenPlain(&type), NoDevice);
    EXPECT_EQ(type, 7);
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
}

TEST_F(OpenTest, KestruneNamesWithoutADeviceAreSkipped) {
    // Instances 0 and 1 do not exist. The search has to go past both names without treating them
    // as errors or logging them.
    auto device = SimDevice::Attach(8, Kestrune(2));
    DeviceType type = 8;
    ASSERT_EQ(OpenPlain(&type), Ok);
    EXPECT_STREQ(opened->path, "\\\\.\\Kestrune2");
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
}

// Anything but "no device here" ends the whole request at that instance.
TEST_F(OpenTest, RefusedOpenEndsTheRequestWithIoErrorAndOneLine) {
    // Each refusal is paired with the OS error that must reach both the caller and the log.
    const struct {
        Refusal refusal;
        DWORD error;
    } cases[] = {{Refusal::AccessDenied, ERROR_ACCESS_DENIED}, {Refusal::Busy, ERROR_PIPE_BUSY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // These devices live for one case only, so the next case can attach instances 0 and 1
        // again.
        auto refusing = SimDevice::Attach(8, Kestrune(0, c.refusal));
        auto good = SimDevice::Attach(8, Kestrune(1));
        auto kt6200 = SimDevice::Attach(12);
        DeleteFileA(lib_.LogPath().c_str());  // a fresh log per case

        // Request 8 could go on to instance 1, and request 0 also to type 12; neither may happen
        // after a refusal.
        for (DeviceType request : {8, 0}) {
            DeviceType type = request;
            EXPECT_EQ(OpenPlain(&type), IoError);
            EXPECT_EQ(type, request);
            EXPECT_EQ(opened, kUntouched);
            // The OS error has to outlast the library's own cleanup and logging, so that the
            // caller can still read it after the open returns.
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(Devices().count, 0);
        EXPECT_EQ(good->connects(), 0);
        EXPECT_EQ(kt6200->connects(), 0);
        // The claim on the refused instance is dropped again. Otherwise the second request would
        // skip it instead of failing in the same way.
        EXPECT_FALSE(ClaimExists("Mervalun[@@.@Kestrune0]"));

        const auto log = Log();
        // One line for each of the two requests, which holds only because the log was deleted at
        // the start of the case.
        ASSERT_EQ(log.size(), 2u);
        for (const auto& entry : log) {
            EXPECT_EQ(entry.name, "Tandrelo_OpenDevice");
            EXPECT_EQ(entry.status, static_cast<unsigned>(IoError));
            EXPECT_EQ(entry.osError, c.error);
        }
    }
}

TEST_F(OpenTest, ClaimOfKestruneZeroIsItsNameWithBackslashesReplaced) {
    char name[kClaimNameChars];
    BuildClaimName("\\\\.\\Kestrune0", name);
    EXPECT_STREQ(name, "Mervalun[@@.@Kestrune0]");

    auto device = SimDevice::Attach(8, Kestrune(0));
    IoDevice* d = Open(8);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(ClaimExists("Mervalun[@@.@Kestrune0]"));
    EXPECT_EQ(Tandrelo_CloseDevice(d->handle), Ok);
    EXPECT_FALSE(ClaimExists("Mervalun[@@.@Kestrune0]"));
}

// A 255-character path gives a claim name too long for its buffer; the claim
// still works, under its shortened name.
TEST_F(OpenTest, DeviceWithTheLongestPathOpensUnderAShortenedClaim) {
    devsim::AttachOptions options;
    // The rest of the path takes 84 characters, so 171 of filler bring it to 255. The size check
    // below fails if that fixed part ever changes length.
    options.referenceString = std::string(255 - 84, 'q');
    auto device = SimDevice::Attach(5, options);
    ASSERT_EQ(device->path().size(), 255u);
    IoDevice* d = Open(5);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->path, device->path().c_str());
    char name[kClaimNameChars];
    // The shortened name is taken from the library and not spelled out, so the test does not
    // depend on how it is shortened.
    BuildClaimName(device->path().c_str(), name);
    EXPECT_TRUE(ClaimExists(name));
    DeviceType type = 5;
    // The shortened claim still keeps this process from opening the same device twice.
    EXPECT_EQ(OpenPlain(&type), NoDevice);
    ClaimHolder holder({device->path()});
    // The other process cannot get the claim either, so the same path must lead to the same
    // shortened name there.
    EXPECT_FALSE(holder.holding());
    opentest::ExpectRoundTrip(d, *device, "long");
}

}  // namespace
