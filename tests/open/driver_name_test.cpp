// Tandrelo_GetDriverIdName: names, lengths, and nothing beyond the size given.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "device/device_table.h"
#include "support/private_library.h"
#include "tandrelo.h"

namespace {

// Fills the buffer before each call, so a byte the library leaves alone still reads as '#'. None
// of the expected names contains this character, so a guard can't pass for part of a name.
constexpr char kGuard = '#';

struct NameCall {
    StatusCode status;
    std::string buffer;  // all 40 bytes
    // Goes in as the buffer size and comes back as what the library stored. When the call gets no
    // length pointer it keeps the value passed in.
    int32_t length;
};

NameCall Call(DeviceType type, int32_t length, bool withBuffer = true, bool withLength = true) {
    NameCall call;
    char buffer[40];
    std::memset(buffer, kGuard, sizeof buffer);
    call.length = length;
    call.status = Tandrelo_GetDriverIdName(type, withBuffer ? buffer : nullptr,
                                           withLength ? &call.length : nullptr);
    // The explicit size takes all 40 bytes, NULs and guards included, where a plain C string
    // assignment would stop at the first NUL.
    call.buffer.assign(buffer, sizeof buffer);
    return call;
}

std::string Guards(size_t n) { return std::string(n, kGuard); }

TEST(DriverNameTest, EveryTypeHasItsName) {
    // Indexed by the device type, so the order is part of the test and the loop's upper bound of
    // 14 must follow the last entry.
    const char* names[] = {"KT-4100 Series",
                           "KT-62D/WA,KT-57D/WA",
                           "KN-2700",
                           "KV-300",
                           "LMR-20",
                           "KL-73T/RB",
                           "LMR-21",
                           "LMR Series(LMR-20/21)",
                           "KT-4100 Series (Kestrune)",
                           "KT-4100 Series (WinUsb)",
                           "KL-73,KT-73 Series",
                           "KT-73",
                           "KT-6200 PLEX",
                           "Q900",
                           "KT-9400 PLEX"};
    for (DeviceType type = 0; type <= 14; ++type) {
        SCOPED_TRACE(type);
        const std::string name = names[type];
        const NameCall call = Call(type, 40);
        EXPECT_EQ(call.status, Ok);
        EXPECT_EQ(call.length, static_cast<int32_t>(name.size()));
        // For type 13 this is "Q900", its NUL and 35 guards, 40 bytes in all.
        EXPECT_EQ(call.buffer, name + '\0' + Guards(40 - name.size() - 1));
        // Without a length pointer the name and its NUL are copied.
        EXPECT_EQ(Call(type, 0, true, false).buffer.substr(0, name.size() + 2), name + '\0' + kGuard);
    }
}

TEST(DriverNameTest, LengthIsTheBufferSizeAndNothingIsWrittenBeyondIt) {
    const struct {
        int32_t size;
        // Each value spans the whole buffer, for instance 5 + 35 or 1 + 39 bytes, because it is
        // compared with all 40. The counts given to the string constructor keep the NUL in it.
        std::string written;  // what the first bytes hold afterwards
    } cases[] = {
        {10, std::string("Q900\0", 5) + Guards(35)},
        {5, std::string("Q900\0", 5) + Guards(35)},
        {4, std::string("\0", 1) + Guards(39)},  // no room for the NUL: empty
        {1, std::string("\0", 1) + Guards(39)},
        {0, Guards(40)},
        {-1, Guards(40)},
        {INT_MIN, Guards(40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const NameCall call = Call(13, c.size);
        EXPECT_EQ(call.status, Ok);
        // The full length comes back even when the name did not fit, so a caller can tell that 5
        // bytes are needed with the NUL.
        EXPECT_EQ(call.length, 4);
        EXPECT_EQ(call.buffer, c.written);
    }
}

TEST(DriverNameTest, NullPointersAreAllowed) {
    const NameCall lengthOnly = Call(9, 0, false, true);
    EXPECT_EQ(lengthOnly.status, Ok);
    EXPECT_EQ(lengthOnly.length, 23);
    EXPECT_EQ(Tandrelo_GetDriverIdName(13, nullptr, nullptr), Ok);
}

TEST(DriverNameTest, TypesWithoutANameAreBadParameterWithAnEmptyName) {
    // 15 is the first value past the names; the others cover negative types and both ends of the
    // int range.
    for (DeviceType type : {15, -1, -2, -3, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(type);
        const NameCall both = Call(type, 40);
        EXPECT_EQ(both.status, BadParameter);
        EXPECT_EQ(both.length, 0);
        EXPECT_EQ(both.buffer, std::string("\0", 1) + Guards(39));
        EXPECT_EQ(Call(type, 40, false, true).length, 0);
        // The 0 passed here never reaches the library, as there is no length pointer, so the empty
        // name is still written.
        EXPECT_EQ(Call(type, 0, true, false).buffer, std::string("\0", 1) + Guards(39));
        // A buffer whose size is given as 0 or less gets nothing, not even the NUL.
        for (int32_t size : {0, -1}) {
            const NameCall none = Call(type, size);
            EXPECT_EQ(none.status, BadParameter);
            EXPECT_EQ(none.length, 0);
            EXPECT_EQ(none.buffer, Guards(40));
        }
        EXPECT_EQ(Tandrelo_GetDriverIdName(type, nullptr, nullptr), BadParameter);
    }
}

TEST(DriverNameTest, WritesNoLogLineWhateverItAnswers) {
    testkit::PrivateLibrary lib("drivername");
    char name[40];
    int32_t length = sizeof name;
    EXPECT_EQ(Tandrelo_GetDriverIdName(9, name, &length), Ok);
    // Set anew because the call before stored the name's length, 23, here.
    length = 2;
    EXPECT_EQ(Tandrelo_GetDriverIdName(9, name, &length), Ok);  // too small
    for (DeviceType type : {15, -1, -2, INT_MIN}) {
        // Each failing call leaves 0 here, so the size has to be restored for the next type.
        length = sizeof name;
        EXPECT_EQ(Tandrelo_GetDriverIdName(type, name, &length), BadParameter);
        EXPECT_EQ(Tandrelo_GetDriverIdName(type, nullptr, nullptr), BadParameter);
    }
    // Has to come before the call below, which writes a line of its own.
    EXPECT_FALSE(testkit::FileExists(lib.LogPath()));
    // The log is where a failure line would have gone.
    Tandrelo_GetModuleInfo(nullptr);
    // Exactly one line shows that logging worked here, so the missing file above means that the
    // name calls logged nothing.
    EXPECT_EQ(lib.LogEntries().size(), 1u);
}

}  // namespace
