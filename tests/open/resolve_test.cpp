// Turning a type and an instance number into a device path.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "device/resolve_path.h"
#include "open_support.h"

namespace {

using devsim::AttachOptions;
using devsim::SimDevice;
using opentest::DeviceTest;
using opentest::Serial;

constexpr char kImaging[] = "6bdd1fc6-810f-11d0-bec7-08002be2092f";
constexpr char kGuard = '\x5A';

// A 256-character path field with guard bytes behind it.
struct PathField {
    PathField() { std::memset(bytes, kGuard, sizeof bytes); }
    char* path() { return bytes; }
    bool GuardIntact() const {
        return std::all_of(bytes + kDevicePathChars, bytes + sizeof bytes, [](char c) { return c == kGuard; });
    }
    bool Untouched() const {
        return std::all_of(bytes, bytes + sizeof bytes, [](char c) { return c == kGuard; });
    }
    char bytes[kDevicePathChars + 64];
};

std::string Resolve(int32_t type, int instance) {
    PathField field;
    if (!ResolvePath(type, instance, field.path())) {
        EXPECT_TRUE(field.Untouched()) << "type " << type << " instance " << instance;
        return "";
    }
    EXPECT_TRUE(field.GuardIntact());
    return field.path();
}

// Every path a type resolves to, instance 0 upward.
std::vector<std::string> ResolveAll(int32_t type) {
    std::vector<std::string> paths;
    for (int instance = 0; instance < kMaxInstances; ++instance) {
        const std::string path = Resolve(type, instance);
        if (path.empty()) break;
        paths.push_back(path);
    }
    return paths;
}

class ResolveTest : public DeviceTest {};

TEST_F(ResolveTest, InstanceNIsTheNthMatchingInterfaceInSetupApiOrder) {
    // Attached out of order; SetupAPI lists them by instance id, and an
    // imaging device of another product comes first.
    auto third = SimDevice::Attach(2, Serial("TDSIMRE5"));
    auto first = SimDevice::Attach(2, Serial("TDSIMRE1"));
    AttachOptions foreign = Serial("TDSIMRE2");
    foreign.hardwareId = "VID_3B5D&PID_7A0F";
    auto other = SimDevice::Attach(2, foreign);
    auto kt6200 = SimDevice::Attach(12, Serial("TDSIMRE4"));
    auto second = SimDevice::Attach(2, Serial("TDSIMRE3"));

    const auto listed = devsim::InterfacePaths(devsim::ParseGuid(kImaging));
    std::vector<std::string> expected;
    for (const std::string& path : listed) {
        if (path == first->path() || path == second->path() || path == third->path()) expected.push_back(path);
    }
    ASSERT_EQ(expected, (std::vector<std::string>{first->path(), second->path(), third->path()}));
    ASSERT_LT(std::find(listed.begin(), listed.end(), other->path()),
              std::find(listed.begin(), listed.end(), first->path()));

    EXPECT_EQ(ResolveAll(2), expected);
    EXPECT_EQ(Resolve(2, 3), "");
    EXPECT_EQ(ResolveAll(12), std::vector<std::string>{kt6200->path()});
}

// One device of every family with interfaces: each type finds exactly the
// devices its class and match string select, so type 9 (every interface of the
// WinUSB class) also finds the type-14 device.
TEST_F(ResolveTest, EachTypeFindsTheDevicesOfItsClassAndProduct) {
    std::map<int, std::unique_ptr<SimDevice>> attached;
    for (int type : {1, 2, 3, 4, 5, 6, 9, 11, 12, 13, 14}) attached[type] = SimDevice::Attach(type);
    AttachOptions foreign;
    foreign.hardwareId = "VID_3B5D&PID_7E0D";  // WinUSB class, no type's product
    auto unknownWinUsb = SimDevice::Attach(14, foreign);

    for (int type = -2; type <= 14; ++type) {
        if (type == 8 || type == -2) continue;
        SCOPED_TRACE(type);
        std::set<std::string> expected;
        if (attached.count(type) != 0) expected.insert(attached[type]->path());
        if (type == 9) {
            expected.insert(attached[14]->path());
            expected.insert(unknownWinUsb->path());
        }
        const auto found = ResolveAll(type);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
        EXPECT_EQ(found.size(), expected.size());
    }
}

TEST_F(ResolveTest, NameSourcesResolveEveryInstanceWithoutADevice) {
    for (int instance = 0; instance < kMaxInstances; ++instance) {
        EXPECT_EQ(Resolve(8, instance), "\\\\.\\Kestrune" + std::to_string(instance));
        EXPECT_EQ(Resolve(-2, instance), "DALVORN Stub Device");
    }
}

TEST_F(ResolveTest, RequestsAndTypesWithoutPathsResolveNothing) {
    auto device = SimDevice::Attach(12);  // something for a careless sweep to find
    for (int32_t type : {-1, 0, 7, 10, 15, -3}) {
        for (int instance : {0, 5}) EXPECT_EQ(Resolve(type, instance), "") << type;
    }
}

// One walk of a type's instances gives the paths the instance numbers
// resolve to, in order, and then nothing, however often it is asked again.
TEST_F(ResolveTest, OneWalkGivesEveryInstanceInOrderAndThenEnds) {
    auto b = SimDevice::Attach(2, Serial("TDSIMWK2"));
    auto a = SimDevice::Attach(2, Serial("TDSIMWK1"));
    auto foreign = SimDevice::Attach(12, Serial("TDSIMWK3"));
    for (int32_t type : {2, 12, 8, -2, 7, -1}) {
        SCOPED_TRACE(type);
        InstancePaths walk(type);
        std::vector<std::string> walked;
        PathField field;
        while (walk.Next(field.path())) {
            EXPECT_TRUE(field.GuardIntact());
            walked.push_back(field.path());
            ASSERT_LE(walked.size(), static_cast<size_t>(kMaxInstances));
        }
        // The stub's instances share one name, which an open tries once.
        std::vector<std::string> expected = ResolveAll(type);
        if (type == -2) expected.resize(1);
        EXPECT_EQ(walked, expected);
        PathField after;
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(walk.Next(after.path()));
        EXPECT_TRUE(after.Untouched());
    }
    EXPECT_EQ(ResolveAll(2), (std::vector<std::string>{a->path(), b->path()}));
    EXPECT_EQ(ResolveAll(8).size(), static_cast<size_t>(kMaxInstances));
}

// Interface paths of 256 characters or more do not fit the path field; they
// are passed over and take no instance number. 255 characters fit.
TEST_F(ResolveTest, PathsTooLongForTheFieldArePassedOverWithoutAnInstanceNumber) {
    // \\?\usb#vid_3b5d&pid_7a10#tdsimlpX#{6bdd1fc6-...}\ is 74 characters;
    // a registry key name, and so a reference string, has at most 254 more.
    auto Long = [](const char* serial, size_t length) {
        AttachOptions options = Serial(serial);
        options.referenceString = std::string(length - 74, 'r');
        return options;
    };
    auto exactlyTooLong = SimDevice::Attach(2, Long("TDSIMLPA", 256));
    auto normal = SimDevice::Attach(2, Serial("TDSIMLPB"));
    auto longest = SimDevice::Attach(2, Long("TDSIMLPC", 328));
    auto fits = SimDevice::Attach(2, Long("TDSIMLPD", 255));
    ASSERT_EQ(exactlyTooLong->path().size(), 256u);
    ASSERT_EQ(longest->path().size(), 328u);
    ASSERT_EQ(fits->path().size(), 255u);
    const auto listed = devsim::InterfacePaths(devsim::ParseGuid(kImaging));
    ASSERT_LT(std::find(listed.begin(), listed.end(), exactlyTooLong->path()),
              std::find(listed.begin(), listed.end(), normal->path()));

    EXPECT_EQ(ResolveAll(2), (std::vector<std::string>{normal->path(), fits->path()}));
}

}  // namespace
