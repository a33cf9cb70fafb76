// A system without winusb.dll (run with the override winusb=d): the WinUSB
// types fail to open, and the other transports work as before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "device_registry.h"
#include "kernel_device.h"
#include "support/process_stats.h"

namespace winusbtest {
namespace {

TEST(NoWinUsb, WinUsbTypesEndWithIoErrorAndKernelDevicesStillWork) {
    HMODULE probe = LoadLibraryA("winusb.dll");
    if (probe != nullptr) FreeLibrary(probe);
    ASSERT_EQ(probe, nullptr) << "winusb.dll loads: this test needs WINEDLLOVERRIDES winusb=d";

    devsim::RemoveLeftoverDevices();
    // Paths for every WinUSB type; nothing needs to answer at them.
    const std::string serial = std::string(devsim::kSimSerialPrefix) + "A" +
                               std::to_string(GetCurrentProcessId());
    devsim::RegisteredInterface kt9400(devsim::ParseGuid("a3c70e58-19d4-4b62-8f35-6e2b9d14c7a0"),
                                       "USB\\VID_3B5D&PID_7E0C\\" + serial + "1");
    devsim::RegisteredInterface q900(devsim::ParseGuid("2b96f4e1-d08a-47c5-b6f4-913a5c7d20f8"),
                                     "USB\\VID_3B5D&PID_7E01\\" + serial + "2");

    auto attempt = [](DeviceType type) {
        TandreloDevice handle = nullptr;
        DeviceType requested = type;
        return Tandrelo_OpenDevice(&handle, &requested);
    };
    attempt(TypeKT4100WinUsb);  // the first open sets up what the process keeps
    const unsigned long handles = testkit::HandleCount();
    for (DeviceType type : {TypeKT4100WinUsb, TypeQ900, TypeKT9400}) {
        EXPECT_EQ(attempt(type), static_cast<StatusCode>(IoError)) << "type " << type;
        EXPECT_EQ(Devices().count, 0);
        EXPECT_EQ(testkit::HandleCount(), handles) << "type " << type;
    }
    EXPECT_EQ(GetModuleHandleA("winusb.dll"), nullptr);

    ExpectKernelDeviceWorks();
}

}  // namespace
}  // namespace winusbtest
