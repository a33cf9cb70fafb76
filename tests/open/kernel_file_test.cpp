// The kernel-driver file transport behind an open device, and closing it.
#include <cstddef>
#include <cstring>

#include "device/claim_name.h"
#include "device/open_close.h"
#include "open_support.h"
#include "support/process_stats.h"
#include "transport/transports.h"

namespace {

using devsim::AttachOptions;
using devsim::SimDevice;
using opentest::ClaimExists;
using opentest::DeviceTest;
using opentest::HostRead;
using opentest::HostWrite;
using opentest::kWaitMs;
using opentest::Request;
using opentest::Serial;

class KernelFileTest : public DeviceTest {};

// The import slot through which this executable's code, the static library's
// included, calls CloseHandle.
// (x86 decorates the stdcall name and its symbols with an underscore; x64 neither.)
#if defined(_WIN64)
extern "C" BOOL(WINAPI* g_closeHandleSlot)(HANDLE) __asm__("__imp_CloseHandle");
#else
extern "C" BOOL(WINAPI* g_closeHandleSlot)(HANDLE) __asm__("__imp__CloseHandle@4");
#endif

// Records the handles that one thread closes while it is set; the close itself
// goes on as before.
class CloseTrap {
public:
    CloseTrap() {
        thread_ = GetCurrentThreadId();
        count_ = 0;
        original_ = g_closeHandleSlot;
        Patch(Trapped);
    }
    ~CloseTrap() { Patch(original_); }
    // How often h was closed by the thread while trapped.
    int Closes(HANDLE h) const {
        int n = 0;
        for (LONG i = 0; i < count_ && i < kMax; ++i) n += closed_[i] == h;
        return n;
    }

private:
    static BOOL WINAPI Trapped(HANDLE h) {
        if (GetCurrentThreadId() == thread_) {
            const LONG at = InterlockedIncrement(&count_) - 1;
            if (at < kMax) closed_[at] = h;
        }
        return original_(h);
    }
    static void Patch(BOOL(WINAPI* to)(HANDLE)) {
        DWORD was = 0;
        VirtualProtect(&g_closeHandleSlot, sizeof g_closeHandleSlot, PAGE_READWRITE, &was);
        g_closeHandleSlot = to;
        VirtualProtect(&g_closeHandleSlot, sizeof g_closeHandleSlot, was, &was);
    }
    static constexpr LONG kMax = 64;
    static DWORD thread_;
    static volatile LONG count_;
    static HANDLE closed_[kMax];
    static BOOL(WINAPI* original_)(HANDLE);
};
DWORD CloseTrap::thread_;
volatile LONG CloseTrap::count_;
HANDLE CloseTrap::closed_[CloseTrap::kMax];
BOOL(WINAPI* CloseTrap::original_)(HANDLE);

TEST_F(KernelFileTest, ClosingASingleHandleDeviceClosesItsHandleOnce) {
    auto device = SimDevice::Attach(8);
    // A first open and close, for the system's first-use allocations.
    EXPECT_EQ(Tandrelo_CloseDevice(Open(8)), Ok);
    ASSERT_TRUE(device->WaitIdle());
    const unsigned long before = testkit::HandleCount();
    IoDevice* d = Open(8);
    ASSERT_NE(d, nullptr);
    opentest::ExpectRoundTrip(d, *device, "before the close");
    const HANDLE handle = d->mainHandle;
    ASSERT_EQ(d->readChannel[0], handle);
    ASSERT_EQ(d->writeChannel[0], handle);
    {
        CloseTrap trap;
        EXPECT_EQ(Tandrelo_CloseDevice(d), Ok);
        EXPECT_EQ(trap.Closes(handle), 1);
    }
    EXPECT_TRUE(device->WaitIdle());
    EXPECT_EQ(testkit::HandleCount(), before);
}

TEST_F(KernelFileTest, SingleHandleTypesPutOneHandleInBothChannels) {
    for (int type : {1, 2, 3, 5, 6, 8, 11, 12}) {
        SCOPED_TRACE(type);
        auto device = SimDevice::Attach(type);
        IoDevice* d = Open(type);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, type);
        EXPECT_STREQ(d->path, device->path().c_str());
        EXPECT_NE(d->mainHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(d->writeChannel[0], d->mainHandle);
        EXPECT_EQ(d->readChannel[0], d->mainHandle);
        EXPECT_EQ(d->writeChannel[1], INVALID_HANDLE_VALUE);
        EXPECT_EQ(d->readChannel[1], INVALID_HANDLE_VALUE);
        EXPECT_EQ(d->winusbInterface, INVALID_HANDLE_VALUE);
        EXPECT_NE(d->pathMutex, nullptr);
        EXPECT_EQ(d->typeMutex, nullptr);
        EXPECT_EQ(device->connects(), 1);
        opentest::ExpectRoundTrip(d, *device, "type " + std::to_string(type));

        EXPECT_EQ(Tandrelo_CloseDevice(d), Ok);
        EXPECT_FALSE(FindDevice(d));
        EXPECT_TRUE(device->WaitIdle());
    }
    EXPECT_TRUE(Log().empty());
}

TEST_F(KernelFileTest, SingleHandlePipeOneFailsAtOnceWithoutReachingTheDevice) {
    auto device = SimDevice::Attach(8);
    IoDevice* d = Open(8);
    ASSERT_NE(d, nullptr);
    device->Send(0, "kept");
    for (uint8_t pipe : {1, 2, 255}) {
        SCOPED_TRACE(pipe);
        Request read;
        read.StartRead(d, pipe, 64);
        const opentest::Outcome readOutcome = read.Finish(0);
        EXPECT_FALSE(readOutcome.started);
        EXPECT_EQ(readOutcome.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
        const opentest::Outcome writeOutcome = HostWrite(d, pipe, "lost", 0);
        EXPECT_FALSE(writeOutcome.started);
        EXPECT_EQ(writeOutcome.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(device->Receive(1, 200), "");
    EXPECT_EQ(HostRead(d, 0).data, "kept");
}

// Behind write channel 1 lies read channel 0, behind read channel 1 the device
// type (and on x64 the start of the path): an index past the channels must
// never reach them. Those bytes are made the open handle, as a stray read of
// readChannel[2] would see it.
TEST_F(KernelFileTest, PipeIndexBeyondTheChannelsNeverReachesTheNextField) {
    auto device = SimDevice::Attach(8);
    IoDevice* d = Open(8);
    ASSERT_NE(d, nullptr);
    static_assert(offsetof(IoDevice, type) == offsetof(IoDevice, readChannel) + 2 * sizeof(HANDLE),
                  "the type follows the read channels");
    char* const behind = reinterpret_cast<char*>(d) + offsetof(IoDevice, type);
    char saved[sizeof(HANDLE)];
    std::memcpy(saved, behind, sizeof saved);
    std::memcpy(behind, &d->mainHandle, sizeof(HANDLE));

    device->Send(0, "kept");
    Sleep(50);
    EXPECT_FALSE(HostWrite(d, 2, "lost", 0).started);
    EXPECT_FALSE(HostRead(d, 2, 64, 0).started);
    EXPECT_EQ(device->Receive(1, 200), "");
    EXPECT_EQ(HostRead(d, 0).data, "kept");

    // A read of this thread on the device survives cancels of other indexes.
    Request pending;
    pending.StartRead(d, 0, 64);
    ASSERT_TRUE(pending.pending());
    for (uint8_t pipe : {2, 255}) {
        d->ops.CancelWrite(d, pipe, nullptr);
        d->ops.CancelRead(d, pipe, nullptr);
    }
    Sleep(50);
    EXPECT_TRUE(pending.pending());
    std::memcpy(behind, saved, sizeof saved);
    device->Send(0, "after");
    const opentest::Outcome outcome = pending.Finish();
    EXPECT_EQ(outcome.error, 0u);
    EXPECT_EQ(outcome.data, "after");
}

TEST_F(KernelFileTest, ControlTransferFailsAndLeavesTheLastErrorAlone) {
    auto single = SimDevice::Attach(8);
    auto three = SimDevice::Attach(4);
    for (DeviceType type : {8, 4}) {
        SCOPED_TRACE(type);
        IoDevice* d = Open(type);
        ASSERT_NE(d, nullptr);
        const unsigned char setup[8] = {0xC0, 1, 0, 0, 0, 0, 4, 0};
        char buffer[4] = {'a', 'b', 'c', 'd'};
        DWORD transferred = 77;
        OVERLAPPED overlapped = {};
        SetLastError(0xBEEF);
        EXPECT_FALSE(d->ops.ControlTransfer(d, setup, buffer, 4, &transferred, &overlapped));
        EXPECT_EQ(GetLastError(), 0xBEEFu);
        EXPECT_EQ(transferred, 77u);
        EXPECT_EQ(std::string(buffer, 4), "abcd");
    }
}

TEST_F(KernelFileTest, ThreeHandleDeviceReadsBothInputsAndWritesOnlyOnPipeZero) {
    auto device = SimDevice::Attach(4);
    IoDevice* d = Open(4);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mainHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->winusbInterface, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->writeChannel[1], INVALID_HANDLE_VALUE);
    for (HANDLE h : {d->writeChannel[0], d->readChannel[0], d->readChannel[1]}) EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(d->writeChannel[0], d->readChannel[0]);
    EXPECT_NE(d->readChannel[0], d->readChannel[1]);
    for (int sub = 0; sub < 3; ++sub) EXPECT_EQ(device->connects(sub), 1) << sub;

    device->Send(1, "from \\2");
    device->Send(0, "from \\1");
    EXPECT_EQ(HostRead(d, 1).data, "from \\2");
    EXPECT_EQ(HostRead(d, 0).data, "from \\1");
    EXPECT_EQ(HostWrite(d, 0, "to \\0").error, 0u);
    EXPECT_EQ(device->Receive(5, kWaitMs), "to \\0");
    const opentest::Outcome refused = HostWrite(d, 1, "nowhere", 0);
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Each cancel reaches its own sub-path only.
    Request first, second;
    first.StartRead(d, 0, 64);
    second.StartRead(d, 1, 64);
    ASSERT_TRUE(first.pending());
    ASSERT_TRUE(second.pending());
    EXPECT_TRUE(d->ops.CancelRead(d, 0, nullptr));
    EXPECT_EQ(first.Finish().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(second.pending());
    device->Send(1, "still");
    EXPECT_EQ(second.Finish().data, "still");
}

TEST_F(KernelFileTest, MissingThirdSubPathClosesTheOthersAndTheNextInstanceOpens) {
    AttachOptions partialOptions = Serial("TDSIMKFA");
    partialOptions.withoutSubPath2 = true;
    auto partial = SimDevice::Attach(4, partialOptions);
    auto whole = SimDevice::Attach(4, Serial("TDSIMKFB"));

    IoDevice* d = Open(4);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->path, whole->path().c_str());
    // The partial device was reached on "\0" and "\1" and left again.
    EXPECT_EQ(partial->connects(0), 1);
    EXPECT_EQ(partial->connects(1), 1);
    EXPECT_TRUE(partial->WaitIdle());
    EXPECT_TRUE(Log().empty());

    // The transport open on its own: false with ERROR_FILE_NOT_FOUND, nothing held.
    IoDevice* record = CreateDevice();
    ASSERT_NE(record, nullptr);
    record->type = 4;
    std::strcpy(record->path, partial->path().c_str());
    SetLastError(0);
    EXPECT_FALSE(kKernelFileThreeTransport.Open(record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    for (HANDLE h : {record->mainHandle, record->writeChannel[0], record->writeChannel[1],
                     record->readChannel[0], record->readChannel[1]}) {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    }
    EXPECT_TRUE(partial->WaitIdle());
    EXPECT_EQ(partial->connects(0), 2);
    FreeDevice(record);
}

TEST_F(KernelFileTest, ThreeHandleDeviceOpensAgainRightAfterItsClose) {
    auto device = SimDevice::Attach(4);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        IoDevice* d = Open(4);
        ASSERT_NE(d, nullptr);
        device->Send(1, "round");
        EXPECT_EQ(HostRead(d, 1).data, "round");
        EXPECT_EQ(Tandrelo_CloseDevice(d), Ok);
        // Nothing of the closed device holds a sub-path.
        EXPECT_TRUE(device->WaitIdle());
    }
}

TEST_F(KernelFileTest, PathTooLongForASubPathIsPassedOverAsAbsent) {
    IoDevice* record = CreateDevice();
    ASSERT_NE(record, nullptr);
    record->type = 4;
    std::memset(record->path, 'p', 254);
    record->path[254] = '\0';
    EXPECT_FALSE(kKernelFileThreeTransport.Open(record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(record->writeChannel[0], INVALID_HANDLE_VALUE);
    FreeDevice(record);
}

TEST_F(KernelFileTest, ClosingTwiceIsBadHandleWithOneLine) {
    auto device = SimDevice::Attach(8);
    IoDevice* d = Open(8);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Tandrelo_CloseDevice(d), Ok);
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
    EXPECT_EQ(Tandrelo_CloseDevice(d), BadHandle);
    EXPECT_EQ(Tandrelo_CloseDevice(nullptr), BadHandle);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "Tandrelo_CloseDevice");
    EXPECT_EQ(log[0].status, static_cast<unsigned>(BadHandle));
}

TEST_F(KernelFileTest, RecordWithoutHandlesIsNoDeviceAndStays) {
    IoDevice* record = CreateDevice();
    ASSERT_NE(record, nullptr);
    record->type = 8;
    EXPECT_EQ(Tandrelo_CloseDevice(record), NoDevice);
    EXPECT_TRUE(FindDevice(record));
    EXPECT_FALSE(testkit::FileExists(lib_.LogPath()));
    FreeDevice(record);
}

// A transport close that fails releases what it can, keeps the device, and the
// next close finishes it.
TEST_F(KernelFileTest, FailedCloseKeepsTheDeviceUntilTheNextCloseFinishes) {
    auto single = SimDevice::Attach(8);
    auto three = SimDevice::Attach(4);
    for (DeviceType type : {8, 4}) {
        SCOPED_TRACE(type);
        DeleteFileA(lib_.LogPath().c_str());
        IoDevice* d = Open(type);
        ASSERT_NE(d, nullptr);
        SimDevice& sim = type == 8 ? *single : *three;
        opentest::ExpectRoundTrip(d, sim, "before");
        // One of the device's handles is swapped for a value that no handle
        // ever has, so that its close fails. (Closing the real one behind the
        // library's back would race with the simulator's threads, which may be
        // given the freed value for a handle of their own.)
        HANDLE& field = type == 8 ? d->mainHandle : d->readChannel[1];
        const HANDLE real = field;
        const HANDLE never = reinterpret_cast<HANDLE>(0x7FFFFFFC);
        if (type == 8) d->writeChannel[0] = d->readChannel[0] = never;
        field = never;

        EXPECT_EQ(Tandrelo_CloseDevice(d), IoError);
        EXPECT_TRUE(FindDevice(d));
        EXPECT_EQ(d->pathMutex, nullptr);
        char claim[kClaimNameChars];
        BuildClaimName(sim.path().c_str(), claim);
        EXPECT_FALSE(ClaimExists(claim));
        for (HANDLE h : {d->mainHandle, d->writeChannel[0], d->writeChannel[1], d->readChannel[0],
                         d->readChannel[1]}) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        }
        const auto log = Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].name, "Tandrelo_CloseDevice");
        EXPECT_EQ(log[0].status, static_cast<unsigned>(IoError));
        EXPECT_EQ(log[0].osError, static_cast<unsigned>(ERROR_INVALID_HANDLE));
        // With the swapped one closed too, every handle the open made is gone,
        // so the device is free.
        ASSERT_TRUE(CloseHandle(real));
        EXPECT_TRUE(sim.WaitIdle());

        EXPECT_EQ(Tandrelo_CloseDevice(d), Ok);
        EXPECT_FALSE(FindDevice(d));
        EXPECT_EQ(Devices().count, 0);
        EXPECT_EQ(Log().size(), 1u);
        IoDevice* again = Open(type);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Tandrelo_CloseDevice(again), Ok);
    }
}

}  // namespace
