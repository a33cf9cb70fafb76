// Closing WinUSB devices, also when a release fails, and the WinUSB open
// requests that fail with another transport still working in the process.
#include "kernel_device.h"
#include "support/process_stats.h"
#include "winusb_fixture.h"

namespace winusbtest {
namespace {

using usbsim::Bulk;
using usbsim::Layout;

enum class CloseFault { None, FreeFails, CloseHandleFails };

class WinUsbClose : public WinUsbTest, public ::testing::WithParamInterface<CloseFault> {};

TEST_P(WinUsbClose, ReleasesEachHandleOnceAcrossRetries) {
    usbsim::Device& device = Attach(Layout({Bulk(kIn1), Bulk(kOut1)}));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    const void* iface = d->winusbInterface;
    const HANDLE path = d->mainHandle;
    switch (GetParam()) {
    case CloseFault::None:
        break;
    case CloseFault::FreeFails:
        device.Fail(usbsim::FailAlways(WINUSBSIM_FREE, ERROR_GEN_FAILURE));
        break;
    case CloseFault::CloseHandleFails:
        // A value no handle ever has, so that the transport's CloseHandle
        // fails; the real one is closed here afterwards. (Closing it behind
        // the transport's back would let another thread be given its value.)
        d->mainHandle = reinterpret_cast<HANDLE>(0x7FFFFFFC);
        break;
    }

    const TandreloDevice handle = d->handle;
    const StatusCode first = Tandrelo_CloseDevice(handle);
    if (GetParam() == CloseFault::CloseHandleFails) {
        ASSERT_TRUE(CloseHandle(path));
    }
    EXPECT_EQ(device.OpenClients(), 0u) << "the device path is still open";
    if (GetParam() == CloseFault::None) {
        EXPECT_EQ(first, static_cast<StatusCode>(Ok));
        EXPECT_FALSE(FindDevice(handle));
    } else {
        EXPECT_EQ(first, static_cast<StatusCode>(IoError));
        ASSERT_TRUE(FindDevice(handle)) << "a failed close keeps the device";
        for (HANDLE h : {d->mainHandle, d->winusbInterface, d->readChannel[0], d->readChannel[1],
                         d->writeChannel[0], d->writeChannel[1]}) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        }
        // The retry has nothing left to release and frees the record.
        EXPECT_EQ(Tandrelo_CloseDevice(handle), static_cast<StatusCode>(Ok));
        EXPECT_FALSE(FindDevice(handle));
    }
    EXPECT_EQ(Devices().count, 0);
    const std::vector<WinUsbSimRecord> frees = CallsOf(WINUSBSIM_FREE);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].interfaceHandle, iface);
}

std::string FaultName(const ::testing::TestParamInfo<CloseFault>& info) {
    switch (info.param) {
    case CloseFault::FreeFails:
        return "FreeFails";
    case CloseFault::CloseHandleFails:
        return "CloseHandleFails";
    default:
        return "Clean";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, WinUsbClose,
                         ::testing::Values(CloseFault::None, CloseFault::FreeFails,
                                           CloseFault::CloseHandleFails),
                         FaultName);

// Every WinUSB type fails alike when WinUsb_Initialize does; the kernel-driver
// transport goes on working in the same process.
TEST_F(WinUsbTest, InitializeFailingEndsEveryWinUsbTypeWithIoError) {
    const DeviceType types[] = {TypeKT4100WinUsb, TypeQ900, TypeKT9400};
    // Type 9 takes every interface of its class, so the type-14 device serves both.
    usbsim::Device& q900 = Attach(Layout({Bulk(kIn1)}), TypeQ900);
    usbsim::Device& kt9400 = Attach(Layout({Bulk(kIn1)}), TypeKT9400);
    for (usbsim::Device* device : {&q900, &kt9400}) {
        device->Fail(usbsim::FailAlways(WINUSBSIM_INITIALIZE, ERROR_GEN_FAILURE));
    }

    auto attempt = [](DeviceType type) {
        TandreloDevice handle = nullptr;
        DeviceType requested = type;
        return Tandrelo_OpenDevice(&handle, &requested);
    };
    attempt(TypeKT4100WinUsb);  // the first open sets up what the process keeps
    const unsigned long handles = testkit::HandleCount();
    for (DeviceType type : types) {
        EXPECT_EQ(attempt(type), static_cast<StatusCode>(IoError)) << "type " << type;
        EXPECT_EQ(Devices().count, 0);
        EXPECT_EQ(q900.OpenClients() + kt9400.OpenClients(), 0u);
        EXPECT_EQ(testkit::HandleCount(), handles) << "type " << type;
    }
    EXPECT_EQ(CallsOf(WINUSBSIM_FREE).size(), 0u);

    ExpectKernelDeviceWorks();
}

}  // namespace
}  // namespace winusbtest
