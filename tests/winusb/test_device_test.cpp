// The WinUSB test device behaves as its contract says, seen through the
// transport's operations.
#include <cstring>

#include "winusb_fixture.h"
#include "winusb_test_device.h"

namespace winusbtest {
namespace {

// Checks the test device from both ends: data is sent, received, aborted or cut off through the
// TestDevice interface, and the effect is observed through the ops of the device opened on it.
// ReadOn turns a whole read into one string, either the bytes or "error" with its code, waiting if
// the read goes pending. The tests hold their own Request where a transfer has to be under way
// while the device acts.
class WinUsbTestDeviceTest : public WinUsbTest {
protected:
    std::string ReadOn(IoDevice* d, uint8_t pipe) {
        Request r;
        // A read may finish at once, with its size in r.count, or go pending, with its size in n.
        if (d->ops.Read(d, pipe, r.buffer, sizeof r.buffer, &r.count, &r.overlapped)) {
            return std::string(r.buffer, r.count);
        }
        // With another error no transfer was started, so there is nothing to wait for.
        if (GetLastError() != ERROR_IO_PENDING) return "error " + std::to_string(GetLastError());
        DWORD n = 0;
        if (!d->ops.GetReadResult(d, pipe, &r.overlapped, &n, TRUE)) {
            return "error " + std::to_string(GetLastError());
        }
        return std::string(r.buffer, n);
    }
};

TEST_F(WinUsbTestDeviceTest, SendsOnBothPipesInOrderWithDelaysAndReceivesWrites) {
    std::unique_ptr<testkit::TestDevice> device = AttachWinUsbTestDevice(2);
    EXPECT_EQ(device->type(), TypeKT4100WinUsb);
    EXPECT_EQ(device->inputPipes(), 2);
    IoDevice* d = Open(device->type());
    ASSERT_NE(d, nullptr);

    // Queued first but on the other pipe, so it must not hold up the data for pipe 0.
    device->Send(1, "second pipe");
    device->Send(0, "first");
    device->Send(0, "delayed", 150);
    ASSERT_TRUE(device->SendZeroLength(0));
    EXPECT_EQ(ReadOn(d, 1), "second pipe");
    EXPECT_EQ(ReadOn(d, 0), "first");
    const DWORD start = GetTickCount();
    EXPECT_EQ(ReadOn(d, 0), "delayed");
    // The delay is 150 ms, but two reads run before the clock starts, so the bound is lower.
    EXPECT_GE(GetTickCount() - start, 100u);
    // The empty packet was queued behind the delayed data and must keep its place.
    EXPECT_EQ(ReadOn(d, 0), "");

    Request write;
    std::memcpy(write.buffer, "to device", 9);
    if (!d->ops.Write(d, 0, write.buffer, 9, &write.count, &write.overlapped)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    EXPECT_EQ(device->Receive(9, 5000), "to device");
    DWORD n = 0;
    // Waiting here also ends the transfer before its record goes out of scope.
    EXPECT_TRUE(d->ops.GetWriteResult(d, 0, &write.overlapped, &n, TRUE));
}

TEST_F(WinUsbTestDeviceTest, AbortAndVanishEndPendingReads) {
    std::unique_ptr<testkit::TestDevice> device = AttachWinUsbTestDevice(1, TypeQ900);
    IoDevice* d = Open(TypeQ900);
    ASSERT_NE(d, nullptr);

    Request aborted;
    ASSERT_FALSE(d->ops.Read(d, 0, aborted.buffer, 8, &aborted.count, &aborted.overlapped));
    device->AbortPendingReads(d, 0);
    DWORD n = 0;
    EXPECT_FALSE(d->ops.GetReadResult(d, 0, &aborted.overlapped, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    Request gone;
    ASSERT_FALSE(d->ops.Read(d, 0, gone.buffer, 8, &gone.count, &gone.overlapped));
    device->Vanish();
    EXPECT_FALSE(d->ops.GetReadResult(d, 0, &gone.overlapped, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // After the device has gone, a new read fails at once with the same error that ended the
    // pending one.
    EXPECT_FALSE(d->ops.Read(d, 0, gone.buffer, 8, &gone.count, &gone.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));

    // Closing must still succeed on a vanished device, and opening the type again then finds none.
    EXPECT_EQ(Tandrelo_CloseDevice(d->handle), static_cast<StatusCode>(Ok));
    TandreloDevice again = nullptr;
    DeviceType type = TypeQ900;
    EXPECT_EQ(Tandrelo_OpenDevice(&again, &type), static_cast<StatusCode>(NoDevice));
}

}  // namespace
}  // namespace winusbtest
