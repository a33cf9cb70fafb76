// Shared by the WinUSB tests that load the test winusb.dll.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "device_registry.h"
#include "sim_client.h"
#include "support/overlapped_record.h"

namespace winusbtest {

constexpr UCHAR kIn1 = 0x81, kIn2 = 0x82, kIn3 = 0x83, kOut1 = 0x01, kOut2 = 0x02, kOut3 = 0x03;
constexpr ULONG_PTR kStatusPending = 0x103;

inline HANDLE ChannelOf(UCHAR pipeId) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pipeId)); }

inline UCHAR PipeIdOf(HANDLE channel) {
    return static_cast<UCHAR>(reinterpret_cast<uintptr_t>(channel));
}

// Every test starts from a clean simulator and closes what it opened.
class WinUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        devsim::RemoveLeftoverDevices();
        // Nothing may reach WinUsb_Initialize unless the test DLL is the one.
        try {
            usbsim::Sim();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        ASSERT_TRUE(usbsim::IsTestDll(GetModuleHandleA("winusb.dll")));
    }
    void TearDown() override {
        for (IoDevice* d : opened_) {
            if (FindDevice(d->handle)) Tandrelo_CloseDevice(d->handle);
        }
        devices_.clear();
        if (GetModuleHandleA("winusb.dll") != nullptr && usbsim::IsTestDll(GetModuleHandleA("winusb.dll"))) {
            usbsim::Sim().Reset();
        }
    }

    usbsim::Device& Attach(const WinUsbSimLayout& layout, DeviceType type = TypeKT4100WinUsb) {
        devices_.push_back(std::make_unique<usbsim::Device>(type, layout));
        return *devices_.back();
    }

    // Opens through the open call; the device is closed at the end of the test.
    IoDevice* Open(DeviceType type = TypeKT4100WinUsb) {
        TandreloDevice handle = nullptr;
        DeviceType requested = type;
        const StatusCode status = Tandrelo_OpenDevice(&handle, &requested);
        EXPECT_EQ(status, Ok) << "open of type " << type;
        if (status != Ok) return nullptr;
        opened_.push_back(DeviceRecord(handle));
        return DeviceRecord(handle);
    }

    std::vector<std::unique_ptr<usbsim::Device>> devices_;
    std::vector<IoDevice*> opened_;
};

// The calls recorded for one function, in order.
inline std::vector<WinUsbSimRecord> CallsOf(int call) {
    std::vector<WinUsbSimRecord> out;
    for (const WinUsbSimRecord& r : usbsim::Calls()) {
        if (r.call == call) out.push_back(r);
    }
    return out;
}

// One request with its buffer.
struct Request : testkit::OverlappedRecord {
    ~Request() {
        // A test that failed half-way may leave its transfer running; the
        // simulator must not complete it into a record that is gone.
        if (overlapped.Internal == kStatusPending) usbsim::Sim().Reset();
    }

    char buffer[64] = {};
};

}  // namespace winusbtest
