// Tandrelo_GetDevicePath and Tandrelo_GetStatusName, called through a private
// copy of the DLL as an application calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_device.h"
#include "support/library_dir.h"
#include "tandrelo.h"

namespace {

using GetDevicePathFn = StatusCode(TANDRELO_CALL*)(DeviceType, int32_t, char*, int32_t*);
using GetStatusNameFn = const char*(TANDRELO_CALL*)(StatusCode);
using OpenDeviceFn = StatusCode(TANDRELO_CALL*)(TandreloDevice*, DeviceType*);
using CloseDeviceFn = StatusCode(TANDRELO_CALL*)(TandreloDevice);

// Buffers are filled with this before a call, so a byte that still holds it afterwards shows that
// the call left it alone.
constexpr char kGuard = '\xAA';

// GoogleTest builds a new fixture for each test, so every test loads the library through its own
// lib_ and fetches both function pointers again.
class LookupTest : public ::testing::Test {
protected:
    // Runs once, before the first test. A simulated device still attached from earlier could make
    // TypeKN2700 instance 0 resolve where a test expects NoDevice, or shift the instance numbers.
    static void SetUpTestSuite() { devsim::RemoveLeftoverDevices(); }

    void SetUp() override {
        lib_.Load();
        getDevicePath_ = lib_.Proc<GetDevicePathFn>("Tandrelo_GetDevicePath");
        getStatusName_ = lib_.Proc<GetStatusNameFn>("Tandrelo_GetStatusName");
        // A fatal failure in SetUp keeps the test body from running, so the tests call both
        // pointers without checking them.
        ASSERT_NE(getDevicePath_, nullptr);
        ASSERT_NE(getStatusName_, nullptr);
    }

    // The path of the instance, or the status when it is not Ok.
    StatusCode PathOf(DeviceType type, int32_t instance, std::string* path) {
        char buffer[256];
        std::memset(buffer, kGuard, sizeof buffer);
        int32_t length = sizeof buffer;
        const StatusCode status = getDevicePath_(type, instance, buffer, &length);
        *path = status == Ok ? std::string(buffer) : std::string();
        if (status == Ok) {
            // On success the length leaves out the NUL: "\\.\Kestrune0" gives 13, although 256
            // went in.
            EXPECT_EQ(length, static_cast<int32_t>(path->size()));
        } else {
            // A failed look-up must leave an empty string and a zero length. The guard in the
            // second byte shows that the call wrote the terminator and did not clear the buffer
            // further.
            EXPECT_EQ(buffer[0], '\0');
            EXPECT_EQ(length, 0);
            EXPECT_EQ(buffer[1], kGuard);
        }
        return status;
    }

    std::vector<testkit::LogEntry> LogEntries() const { return lib_.LogEntries(); }

    testkit::LibraryDir lib_{"lookup"};
    GetDevicePathFn getDevicePath_ = nullptr;
    GetStatusNameFn getStatusName_ = nullptr;
};

TEST_F(LookupTest, EveryStatusHasItsConstantsNameAndAnyOtherValueIsUnknown) {
    // The names follow the constants, except that TandreloCancelled and TandreloPending lose their
    // prefix.
    const struct {
        StatusCode status;
        const char* name;
    } cases[] = {
        {Ok, "Ok"},
        {IoError, "IoError"},
        {NoDevice, "NoDevice"},
        {BadHandle, "BadHandle"},
        {BadParameter, "BadParameter"},
        {NoMemory, "NoMemory"},
        {NoEvent, "NoEvent"},
        {DeviceBusy, "DeviceBusy"},
        {Timeout, "Timeout"},
        {TandreloCancelled, "Cancelled"},
        {TandreloPending, "Pending"},
        {1, "Unknown"},
        {0x20210000, "Unknown"},
        {0x20210007, "Unknown"},
        {0x20210012, "Unknown"},
        {0xFFFFFFFF, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(getStatusName_(c.status), c.name) << std::hex << c.status;
    }
    // Checks that the log file does not exist, which is stricter than finding no entries in it.
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
}

TEST_F(LookupTest, NamedPathsResolveForEveryInstanceWithoutALine) {
    // The stub's path is the same for instances 0 and 15, while the Kestrune path ends in the
    // instance as an unpadded decimal number. 0 and 15 are the ends of the accepted range: the
    // out-of-range test expects -1 and 16 to be refused.
    const struct {
        DeviceType type;
        int32_t instance;
        const char* path;
    } cases[] = {
        {TypeStub, 0, "DALVORN Stub Device"},
        {TypeStub, 15, "DALVORN Stub Device"},
        {TypeKT4100Kestrune, 0, "\\\\.\\Kestrune0"},
        {TypeKT4100Kestrune, 9, "\\\\.\\Kestrune9"},
        {TypeKT4100Kestrune, 15, "\\\\.\\Kestrune15"},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(PathOf(c.type, c.instance, &path), Ok) << c.type << "/" << c.instance;
        EXPECT_EQ(path, c.path);
    }
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
}

TEST_F(LookupTest, TypesWithoutPathsAndAbsentDevicesAreNoDeviceWithoutALine) {
    // Types and instances here are acceptable in themselves, so the answer is NoDevice and not
    // BadParameter. The TypeKN2700 row holds only while no matching device is attached.
    const struct {
        DeviceType type;
        int32_t instance;
    } cases[] = {{TypeAny, 0}, {TypeKT4100Family, 0}, {TypeLMRFamily, 3},
                 {TypeKL73Family, 0}, {TypeKN2700, 0}, {TypeQ900, 15}};
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(PathOf(c.type, c.instance, &path), NoDevice) << c.type << "/" << c.instance;
    }
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
}

TEST_F(LookupTest, OutOfRangeArgumentsAreBadParameterWithOneLineEach) {
    // Each row has one bad argument: first three unknown types with instance 0, then known types
    // with a bad instance. 0x10000 would become 0 if it were cut to 16 bits, and so pass as valid.
    const struct {
        DeviceType type;
        int32_t instance;
    } cases[] = {{15, 0}, {-3, 0}, {0x7FFFFFFF, 0}, {TypeKT4100Kestrune, -1},
                 {TypeKT4100Kestrune, 16}, {TypeStub, 0x10000}};
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(PathOf(c.type, c.instance, &path), BadParameter) << c.type << "/" << c.instance;
    }

    // Null pointers: nothing is written through the other one beyond its size.
    char buffer[8];
    std::memset(buffer, kGuard, sizeof buffer);
    // Without a length the buffer's size is unknown, so not even a terminator may be written.
    EXPECT_EQ(getDevicePath_(TypeStub, 0, buffer, nullptr), BadParameter);
    EXPECT_EQ(buffer[0], kGuard);
    int32_t length = 8;
    // With no buffer, the length is still reset from 8 to 0.
    EXPECT_EQ(getDevicePath_(TypeStub, 0, nullptr, &length), BadParameter);
    EXPECT_EQ(length, 0);

    const std::vector<testkit::LogEntry> entries = LogEntries();
    // Six rows and the two null-pointer calls make eight lines.
    ASSERT_EQ(entries.size(), 8u);
    for (const testkit::LogEntry& entry : entries) {
        EXPECT_EQ(entry.name, "Tandrelo_GetDevicePath");
        EXPECT_EQ(entry.status, BadParameter);
    }
}

// The size rule of Tandrelo_GetDriverIdName: *length in is the buffer's size,
// out the path's length; the path is copied only with room for its NUL.
TEST_F(LookupTest, ThePathIsCopiedOnlyWhenItFitsWithItsNul) {
    const std::string path = "\\\\.\\Kestrune12";  // 14 characters
    // The path needs 14 characters and a NUL, so 15 is the smallest size that gets a copy. At 14
    // or 1 only the terminator is written, and at 0 or below nothing is.
    const struct {
        int32_t size;
        bool copied;
        int written;  // characters the call may write
    } cases[] = {
        {32, true, 15}, {15, true, 15}, {14, false, 1}, {1, false, 1}, {0, false, 0}, {-5, false, 0},
    };
    for (const auto& c : cases) {
        char buffer[32];
        std::memset(buffer, kGuard, sizeof buffer);
        int32_t length = c.size;
        EXPECT_EQ(getDevicePath_(TypeKT4100Kestrune, 12, buffer, &length), Ok) << c.size;
        // The status is Ok and the length 14 in all six cases, so a caller detects a missing copy
        // by comparing the length with the size it passed.
        EXPECT_EQ(length, 14) << c.size;
        if (c.copied) {
            EXPECT_EQ(std::string(buffer), path);
        } else if (c.written == 1) {
            EXPECT_EQ(buffer[0], '\0') << c.size;
        }
        // The real buffer is 32 bytes whatever size is claimed, so overruns show up here, as would
        // padding after the NUL.
        for (int i = c.written; i < static_cast<int>(sizeof buffer); ++i) {
            ASSERT_EQ(buffer[i], kGuard) << "size " << c.size << ", character " << i;
        }
    }
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
}

// Instances count the matching interfaces only, and a look-up neither opens
// the device nor claims it.
TEST_F(LookupTest, AttachedDevicesResolveInOrderAndAreLeftUntouched) {
    // The other product is attached between the two matching devices. If it were counted, instance
    // 1 would give its path and instance 2 would resolve.
    auto first = devsim::SimDevice::Attach(2);
    devsim::AttachOptions otherProduct;
    otherProduct.hardwareId = "VID_3B5D&PID_7A11";
    auto other = devsim::SimDevice::Attach(2, otherProduct);
    auto second = devsim::SimDevice::Attach(2);

    std::string path;
    EXPECT_EQ(PathOf(TypeKN2700, 0, &path), Ok);
    EXPECT_EQ(path, first->path());
    EXPECT_EQ(PathOf(TypeKN2700, 1, &path), Ok);
    EXPECT_EQ(path, second->path());
    EXPECT_EQ(PathOf(TypeKN2700, 2, &path), NoDevice);

    // These counts must be read before the open below, which raises the first one to 1.
    EXPECT_EQ(first->connects(), 0);
    EXPECT_EQ(second->connects(), 0);
    EXPECT_EQ(other->connects(), 0);

    // Still free: a plain open takes instance 0.
    TandreloDevice device = nullptr;
    DeviceType type = TypeKN2700;
    ASSERT_EQ(lib_.Proc<OpenDeviceFn>("Tandrelo_OpenDevice")(&device, &type), Ok);
    EXPECT_EQ(first->connects(), 1);
    EXPECT_EQ(lib_.Proc<CloseDeviceFn>("Tandrelo_CloseDevice")(device), Ok);
}

}  // namespace
