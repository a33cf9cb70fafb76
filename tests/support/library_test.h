// The base of the fixtures that drive the library's code in the static
// library: the test's own library folder (lib_) and the devices it opened,
// closed when it ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device/device_table.h"
#include "support/private_library.h"
#include "tandrelo.h"

namespace testkit {

// Base: ::testing::Test, or TestWithParam for a table of cases. Library: the
// private library folder, PrivateLibrary or a kind of it.
template <class Base = ::testing::Test, class Library = PrivateLibrary>
class LibraryTest : public Base {
protected:
    explicit LibraryTest(const char* tag) : lib_(tag) {}

    void TearDown() override { CloseOpened(); }

    // Opens through the open call and keeps the device for the tear-down; null
    // when the open does not give Ok.
    IoDevice* OpenKept(DeviceType type) {
        TandreloDevice handle = nullptr;
        if (Tandrelo_OpenDevice(&handle, &type) != Ok) return nullptr;
        return Keep(DeviceRecord(handle));
    }
    // A device the test opened itself, closed with the others.
    IoDevice* Keep(IoDevice* device) {
        opened_.push_back(device);
        return device;
    }
    // Closes a kept device now; the close must give Ok.
    void Close(IoDevice* device) {
        EXPECT_EQ(Tandrelo_CloseDevice(device->handle), Ok);
        opened_.erase(std::remove(opened_.begin(), opened_.end(), device), opened_.end());
    }
    // Closes every kept device; each close must give Ok.
    void CloseOpened() {
        for (IoDevice* device : opened_) EXPECT_EQ(Tandrelo_CloseDevice(device->handle), Ok);
        opened_.clear();
    }

    Library lib_;
    std::vector<IoDevice*> opened_;
};

}  // namespace testkit
