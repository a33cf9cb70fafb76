// Opening WinUSB devices: the endpoint walk, the pipe policies, what an open
// that gives up leaves behind, and the open requests that reach WinUSB types.
#include <winusb.h>

#include <cstdio>
#include <set>

#include "device/resolve_path.h"
#include "transport/transports.h"
#include "transport/winusb_api.h"
#include "winusb_fixture.h"

namespace winusbtest {
namespace {

using usbsim::Bulk;
using usbsim::Interrupt;
using usbsim::Layout;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class WinUsbOpen : public WinUsbTest {};

TEST_F(WinUsbOpen, OneBulkEachWayFillsChannelsZeroAndPipeOneFailsInWinUsb) {
    Attach(Layout({Bulk(kIn1), Bulk(kOut1)}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->mainHandle, INVALID_HANDLE_VALUE);
    EXPECT_NE(d->winusbInterface, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->readChannel[0], ChannelOf(kIn1));
    EXPECT_EQ(d->writeChannel[0], ChannelOf(kOut1));
    // An unused channel holds INVALID_HANDLE_VALUE. All its bits are set, so its low byte, taken
    // as a pipe id, is 0xFF.
    EXPECT_EQ(d->readChannel[1], INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->writeChannel[1], INVALID_HANDLE_VALUE);

    // Pipe index 1 and indexes beyond the two channels all reach WinUSB as
    // pipe id 0xFF, which it rejects.
    for (uint8_t pipe : {1, 2, 255}) {
        // Each pass counts its own calls: one read, one write and two cancels make the four
        // expected below.
        usbsim::Sim().ClearCalls();
        Request read, write;
        // Clears the error so that an old value cannot pass for the one WinUSB sets.
        SetLastError(0);
        EXPECT_FALSE(d->ops.Read(d, pipe, read.buffer, 8, &read.count, &read.overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << int(pipe);
        EXPECT_FALSE(d->ops.Write(d, pipe, write.buffer, 8, &write.count, &write.overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << int(pipe);
        EXPECT_FALSE(d->ops.CancelRead(d, pipe, nullptr));
        EXPECT_FALSE(d->ops.CancelWrite(d, pipe, nullptr));
        const std::vector<WinUsbSimRecord> calls = usbsim::Calls();
        ASSERT_EQ(calls.size(), 4u);
        for (const WinUsbSimRecord& r : calls) {
            EXPECT_EQ(r.pipe, 0xFF) << usbsim::CallName(r.call);
            EXPECT_EQ(r.interfaceHandle, d->winusbInterface);
        }
    }
}

// One endpoint layout and the channels an open must make of it. The order within read and write is
// the channel order.
struct WalkCase {
    const char* name;
    WinUsbSimLayout layout;
    UCHAR read[2], write[2];  // 0xFF: none
    // Addresses that no call except QueryPipe may name.
    std::set<UCHAR> untouched;
};

class EndpointWalk : public WinUsbTest, public ::testing::WithParamInterface<int> {};

// The table is built at the first call, so it is ready whether the test or the name generator asks
// first. The index is not checked: the range in the instantiation must match the number of rows.
const WalkCase& WalkCaseAt(int i) {
    // The third row shows the rule best. Its endpoints come as out 3, in 2, out 1, in 1, out 2, so
    // the read channels become in 2 and in 1, the write channels out 3 and out 1, and out 2 is
    // left over.
    static const WalkCase cases[] = {
        {"InterruptSkipped", Layout({Interrupt(kIn3), Bulk(kIn1), Bulk(kOut2)}), {kIn1, 0xFF},
         {kOut2, 0xFF}, {kIn3}},
        {"ThirdBulkInIgnored", Layout({Bulk(kIn1), Bulk(kIn2), Bulk(kIn3), Bulk(kOut1)}),
         {kIn1, kIn2}, {kOut1, 0xFF}, {kIn3}},
        {"EndpointOrderNotAddressOrder", Layout({Bulk(kOut3), Bulk(kIn2), Bulk(kOut1), Bulk(kIn1), Bulk(kOut2)}),
         {kIn2, kIn1}, {kOut3, kOut1}, {kOut2}},
        {"NoEndpoints", Layout({}), {0xFF, 0xFF}, {0xFF, 0xFF}, {}},
    };
    return cases[i];
}

TEST_P(EndpointWalk, KeepsFirstTwoBulkPipesOfEachDirection) {
    const WalkCase& c = WalkCaseAt(GetParam());
    Attach(c.layout);
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(PipeIdOf(d->readChannel[p]), c.read[p]) << "read channel " << p;
        EXPECT_EQ(PipeIdOf(d->writeChannel[p]), c.write[p]) << "write channel " << p;
        // PipeIdOf gives only the id, so the whole value is compared as well.
        if (c.read[p] == 0xFF) {
            EXPECT_EQ(d->readChannel[p], INVALID_HANDLE_VALUE);
        }
        if (c.write[p] == 0xFF) {
            EXPECT_EQ(d->writeChannel[p], INVALID_HANDLE_VALUE);
        }
    }
    // The walk asks about every endpoint, even when both channels of a direction are already full:
    // four queries for the second row, none for the last.
    EXPECT_EQ(CallsOf(WINUSBSIM_QUERY_PIPE).size(), c.layout.endpointCount);
    // A pipe that is not kept is not touched, not even its policies.
    for (const WinUsbSimRecord& r : usbsim::Calls()) {
        // QueryPipe goes by index over all endpoints, so it is the one call allowed to touch the
        // others.
        if (r.call == WINUSBSIM_QUERY_PIPE) continue;
        EXPECT_EQ(c.untouched.count(r.pipe), 0u) << usbsim::CallName(r.call) << " on " << int(r.pipe);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EndpointWalk, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(WalkCaseAt(info.param).name);
                         });

// Turns a recorded call into one line of text, so that a whole open can be compared as a list. The
// Get and Set formats must match those in ExpectPolicyCalls character for character.
std::string Describe(const WinUsbSimRecord& r) {
    char text[160];
    switch (r.call) {
    case WINUSBSIM_QUERY_DEVICE_INFORMATION:
        std::snprintf(text, sizeof text, "QueryDeviceInformation type %lu length %lu", r.type,
                      r.valueLength);
        break;
    case WINUSBSIM_QUERY_INTERFACE_SETTINGS:
        std::snprintf(text, sizeof text, "QueryInterfaceSettings alt %d", r.alternate);
        break;
    case WINUSBSIM_QUERY_PIPE:
        std::snprintf(text, sizeof text, "QueryPipe alt %d index %d", r.alternate, r.index);
        break;
    case WINUSBSIM_GET_PIPE_POLICY:
        std::snprintf(text, sizeof text, "Get %02x type %lu length %lu%s", r.pipe, r.type,
                      r.valueLength, r.result ? "" : " fails");
        break;
    // A refused write reads the same as one that worked; whether it took effect is checked by
    // reading the policy back.
    case WINUSBSIM_SET_PIPE_POLICY:
        std::snprintf(text, sizeof text, "Set %02x type %lu length %lu value %lu", r.pipe, r.type,
                      r.valueLength, r.value);
        break;
    default:
        std::snprintf(text, sizeof text, "%s", usbsim::CallName(r.call));
    }
    return text;
}

// WinUSB keeps these two policies as a ULONG and the others as a single byte, and the length
// passed has to agree.
ULONG Width(ULONG type) { return type == PIPE_TRANSFER_TIMEOUT || type == MAXIMUM_TRANSFER_SIZE ? 4 : 1; }

// The calls the open makes for one kept pipe: every policy read in type
// order, then a write of each one that was read, with the read value or the
// open's change.
void ExpectPolicyCalls(std::vector<std::string>& out, const WinUsbSimEndpoint& e, bool in) {
    char text[160];
    // Types 1 to 9 run from SHORT_PACKET_TERMINATE to RESET_PIPE_ON_RESUME. Bit t of
    // readablePolicies stands for type t, and a read that fails is still a call that is expected.
    for (ULONG t = 1; t <= 9; ++t) {
        const bool readable = e.readablePolicies & (1u << t);
        std::snprintf(text, sizeof text, "Get %02x type %lu length %lu%s", e.address, t, Width(t),
                      readable ? "" : " fails");
        out.push_back(text);
    }
    // A second loop, because the writes start only after all nine reads. A policy that could not
    // be read has no known value and is not written.
    for (ULONG t = 1; t <= 9; ++t) {
        if (!(e.readablePolicies & (1u << t))) continue;
        // Unless one of the three changes below applies, the value read goes back as it was: a
        // PIPE_TRANSFER_TIMEOUT of 1234 is written as 1234.
        ULONG value = e.policy[t];
        if (in && t == IGNORE_SHORT_PACKETS) value = 0;
        if (in && t == MAXIMUM_TRANSFER_SIZE) value = 4096;
        if (!in && t == SHORT_PACKET_TERMINATE) value = 1;
        std::snprintf(text, sizeof text, "Set %02x type %lu length %lu value %lu", e.address, t,
                      Width(t), value);
        out.push_back(text);
    }
}

TEST_F(WinUsbOpen, AdjustsPoliciesItCouldReadAndNoOthers) {
    WinUsbSimEndpoint in1 = Bulk(kIn1);  // everything readable and writable
    // Set to the opposite of what the open wants, so that the change is visible. The time-out and
    // RAW_IO below must come through unaltered.
    in1.policy[IGNORE_SHORT_PACKETS] = TRUE;
    in1.policy[PIPE_TRANSFER_TIMEOUT] = 1234;
    in1.policy[RAW_IO] = TRUE;
    WinUsbSimEndpoint in2 = Bulk(kIn2);  // its IGNORE_SHORT_PACKETS cannot be read
    in2.policy[IGNORE_SHORT_PACKETS] = TRUE;
    // Two bits cleared: this pipe gets nine reads, two of them failing, and seven writes.
    in2.readablePolicies &= ~((1u << IGNORE_SHORT_PACKETS) | (1u << AUTO_CLEAR_STALL));
    // Readable but not writable, so the write of 4096 is expected among the calls while the device
    // keeps its old value. The open must still succeed.
    in2.writablePolicies &= ~(1u << MAXIMUM_TRANSFER_SIZE);  // as real WinUSB
    WinUsbSimEndpoint out1 = Bulk(kOut1);  // its SHORT_PACKET_TERMINATE cannot be read
    out1.readablePolicies &= ~((1u << SHORT_PACKET_TERMINATE) | (1u << RESET_PIPE_ON_RESUME));
    WinUsbSimEndpoint out2 = Bulk(kOut2);
    out2.policy[AUTO_FLUSH] = TRUE;
    // The interrupt endpoint sits in the middle to show that the walk passes over it and goes on
    // to the bulk pipes behind it.
    const WinUsbSimLayout layout = Layout({in1, out1, Interrupt(kIn3), in2, out2});
    usbsim::Device& device = Attach(layout);

    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);

    std::vector<std::string> expected = {"Initialize", "QueryDeviceInformation type 1 length 1",
                                         "QueryInterfaceSettings alt 0"};
    // Runs parallel to the endpoints of the layout. The entry for the interrupt endpoint is never
    // used, since only bulk pipes get policy calls.
    const bool in[] = {true, false, false, true, false};
    for (int i = 0; i < layout.endpointCount; ++i) {
        expected.push_back("QueryPipe alt 0 index " + std::to_string(i));
        if (layout.endpoints[i].type == UsbdPipeTypeBulk) ExpectPolicyCalls(expected, layout.endpoints[i], in[i]);
    }
    std::vector<std::string> actual;
    for (const WinUsbSimRecord& r : usbsim::Calls()) actual.push_back(Describe(r));
    // Compares order and number as well, so one extra call anywhere fails the test.
    EXPECT_EQ(actual, expected);

    // Read back as an application would, where reads and writes are allowed.
    const WinUsbApi* api = WinUsb();
    ASSERT_NE(api, nullptr);
    auto policy = [&](UCHAR pipe, ULONG type) {
        // Cleared first, because a policy of length 1 fills only the lowest byte of value.
        ULONG value = 0, length = Width(type);
        EXPECT_TRUE(api->GetPipePolicy(d->winusbInterface, pipe, type, &length, &value));
        return value;
    };
    EXPECT_EQ(policy(kIn1, IGNORE_SHORT_PACKETS), 0u);
    EXPECT_EQ(policy(kIn1, MAXIMUM_TRANSFER_SIZE), 4096u);
    EXPECT_EQ(policy(kIn1, PIPE_TRANSFER_TIMEOUT), 1234u);
    EXPECT_EQ(policy(kIn1, RAW_IO), 1u);
    EXPECT_EQ(policy(kIn2, MAXIMUM_TRANSFER_SIZE), 0x200000u);  // the write was refused
    EXPECT_EQ(policy(kOut2, SHORT_PACKET_TERMINATE), 1u);
    EXPECT_EQ(policy(kOut2, AUTO_FLUSH), 1u);
    // Unreadable policies keep the device's values.
    EXPECT_EQ(device.Policy(kIn2, IGNORE_SHORT_PACKETS), 1u);
    // Asked of the simulated device itself, since GetPipePolicy fails for a policy that is not
    // readable.
    EXPECT_EQ(device.Policy(kOut1, SHORT_PACKET_TERMINATE), 0u);
}

// An open that gives up releases the interface handle and the path before it
// returns, and fails with the reason of the step that failed.
struct GiveUpCase {
    const char* name;
    WinUsbSimLayout layout;
    int failCall;  // 0: none
    // How many calls of that kind succeed before the failing one. With 1, the query of pipe index
    // 0 works and that of index 1 fails.
    int skip;
    DWORD error;
    bool freed;  // an interface handle was obtained and must be freed
};

const GiveUpCase& GiveUpCaseAt(int i) {
    // The first two rows inject no failure: the endpoint type alone makes the open give up. Only
    // when Initialize fails is there no interface handle to free.
    static const GiveUpCase cases[] = {
        {"Isochronous", Layout({Bulk(kIn1), usbsim::Isochronous(0x84), Bulk(kOut1)}), 0, 0,
         ERROR_NOT_SUPPORTED, true},
        {"Control", Layout({usbsim::ControlEndpoint(0x00), Bulk(kIn1)}), 0, 0, ERROR_NOT_SUPPORTED,
         true},
        {"InitializeFails", Layout({Bulk(kIn1)}), WINUSBSIM_INITIALIZE, 0, ERROR_GEN_FAILURE, false},
        {"SpeedQueryFails", Layout({Bulk(kIn1)}), WINUSBSIM_QUERY_DEVICE_INFORMATION, 0,
         ERROR_BAD_COMMAND, true},
        {"InterfaceQueryFails", Layout({Bulk(kIn1)}), WINUSBSIM_QUERY_INTERFACE_SETTINGS, 0,
         ERROR_NO_MORE_ITEMS, true},
        {"SecondPipeQueryFails", Layout({Bulk(kIn1), Bulk(kOut1)}), WINUSBSIM_QUERY_PIPE, 1,
         ERROR_INVALID_PARAMETER, true},
    };
    return cases[i];
}

class GiveUp : public WinUsbTest, public ::testing::WithParamInterface<int> {};

TEST_P(GiveUp, ReleasesEverythingBeforeReturning) {
    const GiveUpCase& c = GiveUpCaseAt(GetParam());
    usbsim::Device& device = Attach(c.layout);
    if (c.failCall != 0) {
        // Once for the transport's own open, once for the open call.
        WinUsbSimFailure f = usbsim::FailAlways(c.failCall, c.error);
        f.skip = c.skip;
        // Limits the failure to the two opens named above, so the last open of the test can
        // succeed.
        f.count = 2;
        device.Fail(f);
    }

    // The record is made by hand because the transport is called directly, below
    // Tandrelo_OpenDevice, which would release it on failure and leave nothing to look at.
    IoDevice* record = CreateDevice();
    ASSERT_NE(record, nullptr);
    record->type = TypeKT4100WinUsb;
    ASSERT_TRUE(ResolvePath(TypeKT4100WinUsb, 0, record->path));
    SetLastError(0);
    EXPECT_FALSE(kWinUsbTransport.Open(record));
    // The release also makes system calls, and they must not replace the error of the step that
    // failed.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(device.OpenClients(), 0u) << "the device path is still open";
    for (HANDLE h : {record->mainHandle, record->winusbInterface, record->readChannel[0],
                     record->readChannel[1], record->writeChannel[0], record->writeChannel[1]}) {
        // Channels filled before the failure are reset too. In the isochronous row the first bulk
        // pipe comes before the endpoint that ends the open.
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    }
    const std::vector<WinUsbSimRecord> init = CallsOf(WINUSBSIM_INITIALIZE);
    const std::vector<WinUsbSimRecord> frees = CallsOf(WINUSBSIM_FREE);
    // Both lists were taken before the second open below, so they cover the direct attempt alone.
    ASSERT_EQ(init.size(), 1u);
    if (c.freed) {
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].interfaceHandle, init[0].interfaceHandle);
        EXPECT_TRUE(frees[0].result);
    } else {
        EXPECT_TRUE(frees.empty());
    }
    // Freed before the next open, so that the count of devices checked after it can be 0.
    FreeDevice(record);

    // Not a missing device: the request ends at once instead of trying on.
    TandreloDevice handle = nullptr;
    DeviceType type = TypeKT4100WinUsb;
    EXPECT_EQ(Tandrelo_OpenDevice(&handle, &type), static_cast<StatusCode>(IoError));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(Devices().count, 0);

    // Nothing holds the device: once it is usable, the next open gets it.
    device.SetLayout(Layout({Bulk(kIn1), Bulk(kOut1)}));
    EXPECT_NE(Open(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, GiveUp, ::testing::Range(0, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(GiveUpCaseAt(info.param).name);
                         });

// Open requests that expand into WinUSB types.
struct RequestCase {
    const char* name;
    DeviceType attached;
    DeviceType requested;
    DeviceType variableAfter;
};

class OpenRequestTest : public WinUsbTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(OpenRequestTest, OpensTheWinUsbDevice) {
    const RequestCase& c = GetParam();
    Attach(Layout({Bulk(kIn1), Bulk(kOut1)}), c.attached);
    TandreloDevice handle = nullptr;
    DeviceType type = c.requested;
    ASSERT_EQ(Tandrelo_OpenDevice(&handle, &type), static_cast<StatusCode>(Ok));
    // This test does not go through Open(), so the device is added to the fixture's list by hand.
    opened_.push_back(static_cast<IoDevice*>(handle));
    EXPECT_EQ(type, c.variableAfter);
    // The record holds the real type even where the caller's variable does not.
    EXPECT_EQ(static_cast<IoDevice*>(handle)->type, c.attached);
    // A single Initialize shows that the device was opened once, with no trial open before it.
    EXPECT_EQ(CallsOf(WINUSBSIM_INITIALIZE).size(), 1u);
}

// A family request of 0 finds the type-9 device and leaves the variable at 0, while -1 is replaced
// by the type found, 13. A request for one type keeps its value.
INSTANTIATE_TEST_SUITE_P(Requests, OpenRequestTest,
                         ::testing::Values(RequestCase{"FamilyZeroFindsType9", 9, 0, 0},
                                           RequestCase{"AnyFindsType13", 13, -1, 13},
                                           RequestCase{"Type14", 14, 14, 14}),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WinUsbOpen, TwoDevicesOpenAtOnceAreKeptApart) {
    usbsim::Device& a = Attach(Layout({Bulk(kIn1), Bulk(kOut1)}));
    usbsim::Device& b = Attach(Layout({Bulk(kIn1), Bulk(kOut1)}));
    IoDevice* first = Open();
    // The first device is held by now, so the same request has to move on to the other one.
    IoDevice* second = Open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<WinUsbSimRecord> init = CallsOf(WINUSBSIM_INITIALIZE);
    ASSERT_EQ(init.size(), 2u);
    // Which device is opened first is not assumed. The records of Initialize tell which one each
    // open got.
    EXPECT_NE(init[0].device, init[1].device);
    EXPECT_EQ(a.OpenClients(), 1u);
    EXPECT_EQ(b.OpenClients(), 1u);

    a.QueueIn(kIn1, "from a");
    b.QueueIn(kIn1, "from b");
    for (IoDevice* d : {first, second}) {
        Request r;
        // The read is overlapped, so FALSE here means that it is pending, not that it failed.
        // GetReadResult with TRUE then waits for its end.
        EXPECT_FALSE(d->ops.Read(d, 0, r.buffer, sizeof r.buffer, &r.count, &r.overlapped));
        ASSERT_TRUE(d->ops.GetReadResult(d, 0, &r.overlapped, &r.count, TRUE));
        // If the first Initialize went to b, the first record must read "from b"; a mix-up of
        // interface handles would give the other text.
        const int device = init[d == first ? 0 : 1].device;
        EXPECT_EQ(std::string(r.buffer, r.count), device == a.id() ? "from a" : "from b");
    }
}

}  // namespace
}  // namespace winusbtest
