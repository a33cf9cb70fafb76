// Calls on one device from several threads: a close during a call, a close
// from inside the progress callback, a send and a receive at once, two calls
// of one direction one after the other, stale handles, and a request whose
// cancel does not end it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/process_stats.h"
#include "transfer_fixture.h"

namespace transfer {
namespace {

constexpr DWORD kLong = 5000;
// What a close may add to a call it ends, beyond the transport's cancel wait
// (none on these two transports); the rest is room for a loaded machine.
constexpr DWORD kCloseEndsWithinMs = 100 + 400;

// A blocking call run on a thread of its own, with its status and how long
// it took.
class Background {
public:
    template <typename Call>
    explicit Background(Call call)
        : thread_([this, call] {
              const DWORD start = GetTickCount();
              status_ = call();
              took_ = GetTickCount() - start;
              done_ = true;
          }) {}
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }
    StatusCode Join() {
        thread_.join();
        return status_;
    }
    bool done() const { return done_; }
    DWORD took() const { return took_; }

private:
    StatusCode status_ = 0;
    DWORD took_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Counts the reads and writes handed to the transport.
struct Starts {
    static TransportOps original;
    static std::atomic<int> reads, writes;
    static BOOL Read(IoDevice* d, uint8_t pipe, void* buffer, DWORD length, DWORD* n, OVERLAPPED* ov) {
        ++reads;
        return original.Read(d, pipe, buffer, length, n, ov);
    }
    static BOOL Write(IoDevice* d, uint8_t pipe, void* buffer, DWORD length, DWORD* n, OVERLAPPED* ov) {
        ++writes;
        return original.Write(d, pipe, buffer, length, n, ov);
    }
    static void Install(IoDevice* d) {
        original = d->ops;
        reads = writes = 0;
        d->ops.Read = Read;
        d->ops.Write = Write;
    }
};
TransportOps Starts::original;
std::atomic<int> Starts::reads, Starts::writes;

class ThreadsTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        Attach(1);
    }
    // Closes the fixture's device here; the tear-down then has nothing left.
    void CloseNow(StatusCode expected = Ok) {
        EXPECT_EQ(Tandrelo_CloseDevice(handle()), expected);
        opened_.clear();
    }
    StatusCode Receive(TandreloDevice h, DWORD timeout, std::string* got = nullptr) {
        char buffer[64];
        uint32_t length = sizeof buffer;
        const StatusCode status = Tandrelo_RecvData(h, buffer, &length, timeout);
        if (got != nullptr) got->assign(buffer, length);
        return status;
    }
    size_t LinesOf(const char* name, StatusCode status) {
        size_t n = 0;
        for (const testkit::LogEntry& e : log().Entries()) {
            if (e.name == name && e.status == status) ++n;
        }
        return n;
    }
};

TEST_P(ThreadsTest, CloseDuringABlockingCallEndsItWithBadHandle) {
    struct Case {
        const char* what;
        const char* line;
        bool stallWrites;
    };
    const Case cases[] = {{"receive", "Tandrelo_RecvData", false}, {"send", "Tandrelo_SendData", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (device() == nullptr) Attach(1);
        const TandreloDevice h = handle();
        sim().StallWrites(c.stallWrites);
        Background call([&] {
            if (!c.stallWrites) return Receive(h, kLong);
            uint32_t length = 32;
            return Tandrelo_SendData(h, Pattern(32).data(), &length, kLong);
        });
        Sleep(200);
        ASSERT_FALSE(call.done());
        const DWORD start = GetTickCount();
        CloseNow();
        const DWORD closeTook = GetTickCount() - start;
        EXPECT_EQ(call.Join(), BadHandle);
        // The close returned after the call had ended.
        EXPECT_TRUE(call.done());
        std::printf("%s: a close during a %s returned in %lu ms\n", GetParam().name, c.what,
                    static_cast<unsigned long>(closeTook));
        EXPECT_LT(closeTook, kCloseEndsWithinMs);
        EXPECT_LT(call.took(), 200 + kCloseEndsWithinMs);
        EXPECT_GE(LinesOf(c.line, BadHandle), 1u);
        // The handle is gone for every call, and the device opens again.
        EXPECT_EQ(Receive(h, 10), BadHandle);
        EXPECT_EQ(Tandrelo_CloseDevice(h), BadHandle);
        sim().StallWrites(false);
        Attach(1);
        EXPECT_NE(handle(), h);
        EXPECT_EQ(DeviceRecord(h), nullptr);
        EXPECT_EQ(Receive(h, 10), BadHandle);
        CloseNow();
        TransferTest::TearDown();
    }
}

// A handle that was closed never reaches the device opened next in its slot.
TEST_P(ThreadsTest, StaleHandleNeverReachesTheNextDeviceInItsSlot) {
    const TandreloDevice stale = handle();
    const int slot = static_cast<int>(reinterpret_cast<uintptr_t>(stale) & 0xF);
    CloseNow();
    TransferTest::TearDown();
    Attach(1);
    ASSERT_EQ(Devices().slots[slot], device()) << "the new device took another slot";
    sim().Send(0, "fresh");
    EXPECT_EQ(Receive(stale, 100), BadHandle);
    EXPECT_EQ(Tandrelo_GetLastError(stale), Ok);
    uint32_t length = 4;
    EXPECT_EQ(Tandrelo_SendData(stale, "abcd", &length, 100), BadHandle);
    EXPECT_EQ(Tandrelo_CloseDevice(stale), BadHandle);
    std::string got;
    EXPECT_EQ(Receive(handle(), kLong, &got), Ok);
    EXPECT_EQ(got, "fresh");
}

struct CloseInside {
    TandreloDevice handle;
    StatusCode closed = 0;
    int calls = 0;
    static void __stdcall Progress(uintptr_t user, uint32_t) {
        auto* self = reinterpret_cast<CloseInside*>(user);
        if (self->calls++ == 0) self->closed = Tandrelo_CloseDevice(self->handle);
    }
};

TEST_P(ThreadsTest, CloseFromTheProgressCallbackEndsTheChunkedReceive) {
    const TandreloDevice h = handle();
    sim().Send(0, Pattern(512, 3));
    std::string buffer(4096, '\0');
    uint32_t length = static_cast<uint32_t>(buffer.size());
    CloseInside inside{h};
    const DWORD start = GetTickCount();
    EXPECT_EQ(Tandrelo_RecvDataEx(h, &buffer[0], &length, kLong, CloseInside::Progress,
                                  reinterpret_cast<uintptr_t>(&inside)),
              BadHandle);
    EXPECT_LT(GetTickCount() - start, kCloseEndsWithinMs);
    opened_.clear();
    EXPECT_EQ(inside.closed, Ok);
    EXPECT_EQ(inside.calls, 1);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(buffer.substr(0, 512), Pattern(512, 3));
    EXPECT_EQ(LinesOf("Tandrelo_RecvDataEx", BadHandle), 1u);
    // The record is gone, its claim with it: the device opens again.
    EXPECT_EQ(Devices().count, 0);
    EXPECT_EQ(Receive(h, 10), BadHandle);
    Attach(1);
    sim().Send(0, "next");
    std::string got;
    EXPECT_EQ(Receive(handle(), kLong, &got), Ok);
    EXPECT_EQ(got, "next");
}

// One send and one receive run at once, each with its own outcome; the last
// failure is the device's last status.
TEST_P(ThreadsTest, ASendAndAReceiveRunAtOnce) {
    const TandreloDevice h = handle();
    Starts::Install(device());
    sim().StallWrites(true);
    uint32_t sent = 16;
    const std::string out = Pattern(16, 5);
    Background send([&] { return Tandrelo_SendData(h, out.data(), &sent, kLong); });
    Sleep(100);
    sim().Send(0, "in");
    std::string got;
    const DWORD start = GetTickCount();
    EXPECT_EQ(Receive(h, kLong, &got), Ok);
    EXPECT_LT(GetTickCount() - start, 1000u) << "the receive waited for the send";
    EXPECT_EQ(got, "in");
    EXPECT_FALSE(send.done());
    // A receive that times out while the send still runs: its own Timeout.
    EXPECT_EQ(Receive(h, 100), Timeout);
    EXPECT_EQ(Tandrelo_GetLastError(h), Timeout);
    sim().StallWrites(false);
    EXPECT_EQ(send.Join(), Ok);
    EXPECT_EQ(sent, 16u);
    EXPECT_EQ(sim().Receive(16, kLong), out);
    // A success clears nothing.
    EXPECT_EQ(Tandrelo_GetLastError(h), Timeout);
    EXPECT_EQ(Starts::writes.load(), 1);
    EXPECT_EQ(device()->Broken, 0u);
}

// A second call of one direction waits for the first: within its own
// time-out it gets its turn; past it, it ends with Timeout, having started
// nothing.
TEST_P(ThreadsTest, CallsOfOneDirectionRunOneAfterTheOther) {
    const TandreloDevice h = handle();
    Starts::Install(device());
    Background first([&] { return Receive(h, 800); });
    Sleep(100);
    const DWORD start = GetTickCount();
    EXPECT_EQ(Receive(h, 200), Timeout);
    const DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 190u);
    EXPECT_LT(waited, 600u);
    EXPECT_EQ(Starts::reads.load(), 1) << "the waiting receive started a read";
    EXPECT_FALSE(first.done());
    EXPECT_EQ(Tandrelo_GetLastError(h), Timeout);

    // Given long enough, the second gets the bytes that come after the first
    // has timed out.
    Background second([&] {
        std::string got;
        const StatusCode status = Receive(h, kLong, &got);
        return status == Ok && got == "late" ? Ok : IoError;
    });
    EXPECT_EQ(first.Join(), Timeout);
    sim().Send(0, "late", 100);
    EXPECT_EQ(second.Join(), Ok);
    EXPECT_EQ(Starts::reads.load(), 2);

    // Two sends: the second follows the first, each with its bytes.
    sim().StallWrites(true);
    uint32_t a = 8, b = 8;
    Background sendA([&] { return Tandrelo_SendData(h, "AAAAAAAA", &a, kLong); });
    Sleep(100);
    Background sendB([&] { return Tandrelo_SendData(h, "BBBBBBBB", &b, kLong); });
    Sleep(100);
    EXPECT_EQ(Starts::writes.load(), 1);
    sim().StallWrites(false);
    EXPECT_EQ(sendA.Join(), Ok);
    EXPECT_EQ(sendB.Join(), Ok);
    EXPECT_EQ(sim().Receive(16, kLong), "AAAAAAAABBBBBBBB");
}

TEST_P(ThreadsTest, TwoOpensRacingForOneDeviceNeverBothWin) {
    const DeviceType type = sim().type();
    CloseNow();
    TransferTest::TearDown();
    auto sim = GetParam().attach(1);
    for (int round = 0; round < 20; ++round) {
        TandreloDevice got[2] = {nullptr, nullptr};
        StatusCode status[2] = {0, 0};
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            racers[i] = std::thread([&, i] {
                DeviceType t = type;
                status[i] = Tandrelo_OpenDevice(&got[i], &t);
            });
        }
        for (std::thread& r : racers) r.join();
        ASSERT_EQ((status[0] == Ok) + (status[1] == Ok), 1) << "round " << round;
        EXPECT_EQ(status[0] == Ok ? status[1] : status[0], NoDevice);
        EXPECT_EQ(Tandrelo_CloseDevice(status[0] == Ok ? got[0] : got[1]), Ok);
    }
    EXPECT_EQ(Devices().count, 0);
}

// A transport whose cancel ends nothing: the request goes on after its call
// has returned, as a driver's can, and completes later on its own.
struct Unending {
    static TransportOps original;
    static OVERLAPPED* request;
    static void* buffer;
    static BOOL Read(IoDevice*, uint8_t, void* into, DWORD, DWORD*, OVERLAPPED* ov) {
        request = ov;
        buffer = into;
        ov->Internal = STATUS_PENDING;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    static BOOL Result(IoDevice*, uint8_t, OVERLAPPED* ov, DWORD* n, BOOL) {
        if (ov->Internal == STATUS_PENDING) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        *n = static_cast<DWORD>(ov->InternalHigh);
        return TRUE;
    }
    static BOOL Cancel(IoDevice*, uint8_t, OVERLAPPED*) { return TRUE; }
    // What the system does when the request finally ends.
    static void Complete(const std::string& bytes) {
        std::memcpy(buffer, bytes.data(), bytes.size());
        request->InternalHigh = bytes.size();
        request->Internal = 0;
        SetEvent(request->hEvent);
    }
};
TransportOps Unending::original;
OVERLAPPED* Unending::request;
void* Unending::buffer;

bool OnThisThreadsStack(const void* p) {
    // A thread's stack is one reservation: p lies on it when it shares the
    // reservation of a local variable.
    int local = 0;
    MEMORY_BASIC_INFORMATION stack, at;
    return VirtualQuery(&local, &stack, sizeof stack) != 0 && VirtualQuery(p, &at, sizeof at) != 0 &&
           stack.AllocationBase == at.AllocationBase;
}

TEST_P(ThreadsTest, ARequestItsCancelDoesNotEndLivesInTheDeviceUntilTheClose) {
    IoDevice* d = device();
    Unending::original = d->ops;
    d->ops.Read = Unending::Read;
    d->ops.GetReadResult = Unending::Result;
    d->ops.CancelRead = Unending::Cancel;
    char buffer[16] = {};
    uint32_t length = sizeof buffer;
    const DWORD start = GetTickCount();
    EXPECT_EQ(Tandrelo_RecvData(handle(), buffer, &length, 100), IoError);
    // Its time-out, the wait after the cancel, and the wait after the
    // device's handles were closed under it.
    EXPECT_LT(GetTickCount() - start, 3000u);
    ASSERT_NE(Unending::request, nullptr);
    EXPECT_FALSE(OnThisThreadsStack(Unending::request)) << "the request's record is in a stack frame";
    EXPECT_EQ(d->Broken, 1u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Receive(handle(), 10), NoDevice);

    // It ends late, into the device's record and the caller's buffer, which
    // the header says may still be written until the close.
    Unending::Complete("late");
    EXPECT_EQ(std::string(buffer, 4), "late");
    d->ops = Unending::original;
    CloseNow();
    EXPECT_EQ(Devices().count, 0);
}

#if defined(_WIN64)
// 64-bit unwinding passes through the library's frames: the receive's reads
// still end, and it leaves the device, as the stack unwinds.
void __stdcall ThrowOutOfProgress(uintptr_t, uint32_t) { throw std::runtime_error("from progress"); }

TEST_P(ThreadsTest, AnExceptionOutOfTheProgressCallbackStillEndsTheReads) {
    // The device's events are made on first use and kept: made before counting.
    sim().Send(0, "warm");
    std::string buffer(4096, '\xCC');
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(Tandrelo_RecvDataEx(handle(), &buffer[0], &length, kLong, nullptr, 0), Ok);
    // So does the first exception a process throws.
    try {
        ThrowOutOfProgress(0, 0);
    } catch (const std::runtime_error&) {
    }
    const testkit::ProcessStats before = testkit::Snapshot();

    // One full chunk: the callback throws while the next read is in flight.
    sim().Send(0, Pattern(512, 6));
    length = static_cast<uint32_t>(buffer.size());
    bool thrown = false;
    try {
        Tandrelo_RecvDataEx(handle(), &buffer[0], &length, kLong, ThrowOutOfProgress, 0);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    ASSERT_EQ(device()->calls, 0) << "the receive did not leave the device";
    EXPECT_EQ(device()->heldBy[0], 0u);
    const std::string left = buffer;
    EXPECT_EQ(left.substr(0, 512), Pattern(512, 6));

    // No read of the call is still under way to take these.
    sim().Send(0, "late bytes");
    std::string got;
    EXPECT_EQ(Receive(handle(), kLong, &got), Ok);
    EXPECT_EQ(got, "late bytes");
    Sleep(100);
    EXPECT_EQ(buffer, left);
    EXPECT_LE(testkit::Snapshot().handles, before.handles);
}
#endif

INSTANTIATE_TEST_SUITE_P(Transports, ThreadsTest, ::testing::ValuesIn(AllKinds()), KindName);

}  // namespace
}  // namespace transfer
