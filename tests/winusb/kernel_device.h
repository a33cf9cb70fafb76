// The kernel-driver transport keeps working beside WinUSB, whatever WinUSB
// did: a type-8 device answers a round trip through the library.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim_device.h"
#include "tandrelo.h"

namespace winusbtest {

inline void ExpectKernelDeviceWorks() {
    auto device = devsim::SimDevice::Attach(TypeKT4100Kestrune);
    device->SetResponder(devsim::SimDevice::Echo());
    TandreloDevice handle = nullptr;
    DeviceType type = TypeKT4100Kestrune;
    ASSERT_EQ(Tandrelo_OpenDevice(&handle, &type), static_cast<StatusCode>(Ok));
    uint32_t length = 4;
    EXPECT_EQ(Tandrelo_SendData(handle, "ping", &length, 5000), static_cast<StatusCode>(Ok));
    char reply[8];
    length = sizeof reply;
    EXPECT_EQ(Tandrelo_RecvData(handle, reply, &length, 5000), static_cast<StatusCode>(Ok));
    EXPECT_EQ(std::string(reply, length), "ping");
    EXPECT_EQ(Tandrelo_CloseDevice(handle), static_cast<StatusCode>(Ok));
}

}  // namespace winusbtest
