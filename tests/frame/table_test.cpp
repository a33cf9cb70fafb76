// The device table and module information.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/device_table.h"
#include "support/library_dir.h"

namespace {

// The device table is shared by the whole process, so a record left behind would shift the slots
// and counts of later tests. Records made through Create are listed in created, and TearDown frees
// those still there and checks that the table is empty.
class TableTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (IoDevice* d : created) FreeDevice(d);
        EXPECT_EQ(Devices().count, 0);
    }
    IoDevice* Create() {
        IoDevice* d = CreateDevice();
        if (d) created.push_back(d);
        return d;
    }
    // Takes the record off the list too, or TearDown would free it a second time. The record must
    // have come from Create, since erasing a pointer that is not in the list is undefined.
    void Free(IoDevice* d) {
        FreeDevice(d);
        created.erase(std::find(created.begin(), created.end(), d));
    }
    std::vector<IoDevice*> created;
};

TEST_F(TableTest, NewRecordHasNoneEverywhereAndFailingOps) {
    IoDevice* d = Create();
    ASSERT_NE(d, nullptr);
    // Unset handles are INVALID_HANDLE_VALUE, while the mutexes below are null. Code that tests
    // for an unset one must use the matching value.
    for (HANDLE h : {d->mainHandle, d->winusbInterface, d->writeChannel[0], d->writeChannel[1],
                     d->readChannel[0], d->readChannel[1]}) {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(d->pathMutex, nullptr);
    EXPECT_EQ(d->typeMutex, nullptr);
    EXPECT_EQ(d->LastStatus, Ok);
    EXPECT_EQ(d->Broken, 0u);
    EXPECT_EQ(std::count(d->path, d->path + sizeof d->path, '\0'), 256);

    // The defaults fail at once and leave the last-error value alone.
    char buffer[4];
    // The 5 and the last-error value 0x1111 are marks: a default operation that stored a byte
    // count or set an error would change them.
    DWORD n = 5;
    OVERLAPPED ov = {};
    SetLastError(0x1111);
    EXPECT_FALSE(d->ops.Read(d, 0, buffer, 4, &n, &ov));
    EXPECT_FALSE(d->ops.Write(d, 0, buffer, 4, &n, &ov));
    EXPECT_FALSE(d->ops.GetReadResult(d, 0, &ov, &n, TRUE));
    EXPECT_FALSE(d->ops.GetWriteResult(d, 0, &ov, &n, TRUE));
    EXPECT_FALSE(d->ops.CancelRead(d, 0, nullptr));
    EXPECT_FALSE(d->ops.CancelWrite(d, 0, nullptr));
    EXPECT_FALSE(d->ops.ControlTransfer(d, buffer, buffer, 4, &n, &ov));
    EXPECT_EQ(GetLastError(), 0x1111u);
    EXPECT_EQ(n, 5u);
}

TEST_F(TableTest, SlotsAreReusedLowestFirstAndSeventeenthFails) {
    IoDevice* all[kMaxDevices];
    for (IoDevice*& d : all) ASSERT_NE(d = Create(), nullptr);
    EXPECT_EQ(Devices().count, kMaxDevices);
    // A full table gives null and leaves the count as it was.
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(Devices().count, kMaxDevices);

    Free(all[3]);
    Free(all[9]);
    // Slot 3 is filled before slot 9 although 9 was freed last, so the lowest free slot is taken,
    // not the most recent.
    IoDevice* again = Create();
    EXPECT_EQ(Devices().slots[3], again);
    EXPECT_EQ(Create(), Devices().slots[9]);
    EXPECT_EQ(Devices().count, kMaxDevices);
}

TEST_F(TableTest, FindDeviceComparesAddressesOnly) {
    IoDevice* d = Create();
    EXPECT_TRUE(FindDevice(d));
    EXPECT_FALSE(FindDevice(nullptr));
    // Addresses that would fault if they were read.
    EXPECT_FALSE(FindDevice(reinterpret_cast<void*>(0x10)));
    EXPECT_FALSE(FindDevice(reinterpret_cast<void*>(0xFFFFFFF0)));
    // One byte into a live record is no match; only the exact start address counts.
    EXPECT_FALSE(FindDevice(reinterpret_cast<char*>(d) + 1));
    Free(d);
    // The record is gone by now, but its address is only compared, not followed.
    EXPECT_FALSE(FindDevice(d));
}

TEST_F(TableTest, GetLastErrorAnswersOnlyForRecordsInTheTable) {
    IoDevice* d = Create();
    EXPECT_EQ(Tandrelo_GetLastError(d), Ok);
    d->LastStatus = Timeout;
    EXPECT_EQ(Tandrelo_GetLastError(d), Timeout);
    // An unknown pointer gets Ok, the same answer as a record without an error, so Ok does not
    // prove that the record exists.
    EXPECT_EQ(Tandrelo_GetLastError(nullptr), Ok);
    EXPECT_EQ(Tandrelo_GetLastError(reinterpret_cast<void*>(0x10)), Ok);
}

TEST(ModuleInfoTest, FillsTwoFieldsAndNothingBehindTheirNuls) {
    testkit::LibraryDir lib("info");
    lib.Load();
    auto getModuleInfo = lib.Proc<void(__stdcall*)(char*)>("Tandrelo_GetModuleInfo");
    ASSERT_NE(getModuleInfo, nullptr);
    char info[40];
    std::memset(info, '#', sizeof info);
    getModuleInfo(info);
    // Each field is 16 bytes: 8 characters, a NUL and 7 bytes that must keep their '#'. The
    // explicit length of 32 is needed because the text has NULs inside.
    EXPECT_EQ(std::string(info, 32), std::string("Tandrelo\0#######1.6.15.5\0#######", 32));
    EXPECT_EQ(std::string(info + 32, 8), std::string(8, '#'));
    // The same call with a null pointer logs a failure line; a successful one must leave no log.
    EXPECT_FALSE(testkit::FileExists(lib.LogPath()));
}

// On 32-bit x86 a __stdcall function with 4 bytes of arguments is decorated as _Name@4.
// GetProcAddress matches names exactly, so callers that look up the plain name depend on the
// export having no decoration.
TEST(ModuleInfoTest, ExportsAreUndecorated) {
    testkit::LibraryDir lib("exports");
    lib.Load();
    EXPECT_NE(lib.Proc<void*>("Tandrelo_GetLastError"), nullptr);
    EXPECT_EQ(lib.Proc<void*>("Tandrelo_GetLastError@4"), nullptr);
    EXPECT_EQ(lib.Proc<void*>("_Tandrelo_GetLastError@4"), nullptr);
}

}  // namespace
