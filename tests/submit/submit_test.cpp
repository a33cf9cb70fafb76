// Submitted transfers over the three transports: the kernel-driver and WinUSB
// simulators and the stub device program (--echo). Every transfer must end
// exactly once, with its own bytes, in order per pipe, and leave the bytes
// beyond what it reports untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_device.h"
#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_test.h"
#include "support/process_stats.h"
#include "winusb_test_device.h"

namespace {

constexpr DWORD kLong = 5000;
constexpr size_t kCanary = 16;
constexpr char kCanaryByte = '\x5C';

// Where the device's bytes come from and where the host's go.
class Rig {
public:
    virtual ~Rig() = default;
    // Device to host: bytes that receives on pipe will get, in order.
    virtual void Feed(int pipe, const std::string& bytes) = 0;
    // Host to device: the n bytes that sends delivered.
    virtual std::string Delivered(size_t n) = 0;
    // True when a feed may come after the receives were submitted.
    virtual bool FeedsLate() const = 0;
    virtual int Pipes() const = 0;
    // Returns once the device has seen the last close (loops of closes and
    // opens outrun the kernel device's spare instances otherwise).
    virtual void AwaitClosed() {}
    TandreloDevice device = nullptr;
};

class SimRig : public Rig {
public:
    explicit SimRig(std::unique_ptr<testkit::TestDevice> sim) : sim_(std::move(sim)) {}
    void Feed(int pipe, const std::string& bytes) override { sim_->Send(pipe, bytes); }
    std::string Delivered(size_t n) override { return sim_->Receive(n, kLong); }
    bool FeedsLate() const override { return true; }
    int Pipes() const override { return 2; }
    void AwaitClosed() override {
        if (sim_->transportName() != std::string("winusb")) {
            EXPECT_TRUE(static_cast<devsim::SimDevice&>(*sim_).WaitIdle());
        }
    }
    testkit::TestDevice& sim() { return *sim_; }

private:
    std::unique_ptr<testkit::TestDevice> sim_;
};

// The stub program echoes what is sent to it: a feed is a blocking send made
// before the receives, and what a send delivered comes back to a receive.
class StubRig : public Rig {
public:
    void Feed(int, const std::string& bytes) override {
        uint32_t length = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(Tandrelo_SendData(device, bytes.data(), &length, kLong), Ok);
    }
    std::string Delivered(size_t n) override {
        std::string got;
        while (got.size() < n) {
            char buffer[4096];
            uint32_t length = sizeof buffer;
            const StatusCode status = Tandrelo_RecvData(device, buffer, &length, kLong);
            EXPECT_EQ(status, Ok) << "after " << got.size() << " of " << n;
            if (status != Ok) break;
            got.append(buffer, length);
        }
        return got;
    }
    bool FeedsLate() const override { return false; }
    int Pipes() const override { return 1; }
    std::unique_ptr<testkit::StubProgram> program;
};

struct Kind {
    const char* name;
    int type;  // 0 kernel, 1 WinUSB, 2 stub
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// One transfer's buffer with canary bytes after it, and what its end said.
struct Slot {
    std::vector<char> bytes;
    uint32_t capacity = 0;
    std::atomic<int> ends{0};
    std::atomic<StatusCode> status{0};
    std::atomic<uint32_t> length{0};
    std::atomic<DWORD> thread{0};
    int order = -1;
    TandreloTransfer transfer = nullptr;

    void Make(uint32_t size) {
        capacity = size;
        bytes.assign(size + kCanary, kCanaryByte);
    }
    std::string Got() const { return std::string(bytes.data(), length); }
    // The bytes past the reported length are as they were.
    bool Untouched() const {
        for (size_t i = length; i < bytes.size(); ++i) {
            if (bytes[i] != kCanaryByte) return false;
        }
        return true;
    }
};

class SubmitTest : public testkit::LibraryTest<::testing::TestWithParam<Kind>> {
protected:
    SubmitTest() : LibraryTest("submit") {}

    void SetUp() override {
        if (GetParam().type == 2) {
            lib_.WriteIni("[Stub]\r\nIpAddress=\".\"\r\n");
            auto stub = std::make_unique<StubRig>();
            stub->program = std::make_unique<testkit::StubProgram>("--echo");
            ASSERT_TRUE(stub->program->serving()) << stub->program->Output();
            rig_ = std::move(stub);
            ASSERT_NO_FATAL_FAILURE(Open(TypeStub));
        } else {
            auto sim = GetParam().type == 0 ? devsim::AttachKernelTestDevice(2)
                                            : AttachWinUsbTestDevice(2);
            ASSERT_NE(sim, nullptr);
            const DeviceType type = sim->type();
            rig_ = std::make_unique<SimRig>(std::move(sim));
            ASSERT_NO_FATAL_FAILURE(Open(type));
        }
    }

    // A fatal failure here ends only this helper: callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that a test does not go on without a device.
    void Open(DeviceType type, bool first = true) {
        TandreloDevice handle = nullptr;
        DeviceType asked = type;
        const StatusCode status = Tandrelo_OpenDevice(&handle, &asked);
        ASSERT_EQ(status, Ok) << "open of type " << type << ": " << std::hex << status
                              << std::dec << ", OS error " << GetLastError();
        IoDevice* d = Keep(DeviceRecord(handle));
        rig_->device = d->handle;
        if (!first) return;
        // The transports' own threads (the stub's reader on the system's pool)
        // come with a first receive; the count starts after them.
        if (rig_->FeedsLate()) {
            char warm[4];
            uint32_t length = sizeof warm;
            EXPECT_EQ(Tandrelo_RecvData(d->handle, warm, &length, 50), Timeout);
        } else {
            rig_->Feed(0, "warm");
            EXPECT_EQ(rig_->Delivered(4), "warm");
        }
        // So do the system's pool threads that run the transfers, and the
        // event the library keeps for a device's next first submit.
        char warm[4];
        TandreloTransfer t = nullptr;
        ASSERT_EQ(Tandrelo_SubmitRecv(d->handle, 0, warm, sizeof warm, 50, nullptr, 0, &t), Ok);
        EXPECT_EQ(Tandrelo_WaitTransfer(t, kLong, nullptr), Timeout);
        before_ = testkit::Snapshot();
    }

    void TearDown() override {
        CloseOpened();
        rig_.reset();
    }

    TandreloDevice device() const { return rig_->device; }

    // Submits a receive into slot with the recording callback.
    StatusCode Recv(Slot& slot, uint32_t pipe, uint32_t size, DWORD timeout) {
        slot.Make(size);
        return Tandrelo_SubmitRecv(device(), pipe, slot.bytes.data(), size, timeout, Record,
                                   reinterpret_cast<uintptr_t>(this), &slot.transfer);
    }

    static void TANDRELO_CALL Record(uintptr_t user, TandreloTransfer transfer, StatusCode status,
                                     uint32_t length) {
        SubmitTest* self = reinterpret_cast<SubmitTest*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (Slot* slot : self->slots_) {
            if (slot->transfer != transfer || slot->ends != 0) continue;
            slot->status = status;
            slot->length = length;
            slot->thread = GetCurrentThreadId();
            slot->order = self->ended_++;
            ++slot->ends;
            if (self->onEnd_) self->onEnd_(*slot);
            return;
        }
        ++self->strays_;
    }

    // Waits until every slot submitted so far has ended once.
    bool AllEnded(DWORD limitMs = kLong) {
        const DWORD start = GetTickCount();
        for (;;) {
            bool all = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (Slot* slot : slots_) all = all && (slot->capacity == 0 || slot->ends > 0);
            }
            if (all) return true;
            if (GetTickCount() - start > limitMs) return false;
            Sleep(5);
        }
    }

    // After the test: no stray or repeated end, and the library's threads and
    // handles are gone with the transfers.
    void ExpectSettled() {
        for (Slot* slot : slots_) EXPECT_EQ(slot->ends, 1);
        EXPECT_EQ(strays_, 0);
        const testkit::ProcessStats after = testkit::SettledSnapshot(before_);
        EXPECT_LE(after.threads, before_.threads);
    }

    void Track(std::vector<Slot>& slots) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& s : slots) slots_.push_back(&s);
    }

    std::unique_ptr<Rig> rig_;
    std::mutex mutex_;
    std::vector<Slot*> slots_;
    int ended_ = 0;
    int strays_ = 0;
    std::function<void(Slot&)> onEnd_;
    testkit::ProcessStats before_;
};

std::string Chunk(int i, size_t n) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('A' + (i * 7 + k) % 26);
    return s;
}

TEST_P(SubmitTest, ReceivesEndOnceInSubmissionOrderWithTheirBytes) {
    // 64 in flight where the system takes many; the stub queues them.
    const int n = GetParam().type == 2 ? 8 : 64;
    std::vector<Slot> slots(n);
    Track(slots);
    std::string fed;
    if (!rig_->FeedsLate()) {
        for (int i = 0; i < n; ++i) fed += Chunk(i, 24);
        rig_->Feed(0, fed);
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(Recv(slots[i], 0, 24, kLong), Ok) << i;
    if (rig_->FeedsLate()) {
        for (int i = 0; i < n; ++i) {
            fed += Chunk(i, 24);
            rig_->Feed(0, Chunk(i, 24));
        }
    }
    ASSERT_TRUE(AllEnded());
    std::string got;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(slots[i].status, Ok) << i;
        EXPECT_EQ(slots[i].order, i);
        EXPECT_TRUE(slots[i].Untouched()) << i;
        EXPECT_NE(slots[i].thread, GetCurrentThreadId());
        got += slots[i].Got();
    }
    EXPECT_EQ(got, fed);
    // Ended transfers are no longer valid.
    EXPECT_EQ(Tandrelo_CancelTransfer(slots[0].transfer), BadHandle);
    ExpectSettled();
}

// One transfer of the race, found by the callback through its user value.
struct RaceSlot {
    std::vector<char> bytes;
    uint32_t capacity = 0;
    bool callback = true;
    std::atomic<int> ends{0};
    std::atomic<bool> canaryHit{false};
    TandreloTransfer transfer = nullptr;
    bool collected = false;

    bool Untouched(uint32_t length) const {
        for (size_t i = length; i < bytes.size(); ++i) {
            if (bytes[i] != kCanaryByte) return false;
        }
        return true;
    }
};

void TANDRELO_CALL RaceRecord(uintptr_t user, TandreloTransfer, StatusCode status, uint32_t length) {
    RaceSlot* slot = reinterpret_cast<RaceSlot*>(user);
    const bool known = status == Ok || status == Timeout || status == TandreloCancelled;
    if (!known || length > slot->capacity || !slot->Untouched(length)) slot->canaryHit = true;
    ++slot->ends;
}

// Random submits, feeds, time-outs, cancels, waits and closes; every transfer
// ends exactly once with a documented status and its canary bytes intact, and
// the library's threads and handles go with them. The long form (make soak)
// sets TANDRELO_RACE_TRANSFERS.
TEST_P(SubmitTest, RaceEveryTransferEndsOnceAndResourcesComeBack) {
    const bool stub = !rig_->FeedsLate();
    const char* setting = std::getenv(stub ? "TANDRELO_RACE_STUB_TRANSFERS" : "TANDRELO_RACE_TRANSFERS");
    const size_t total = setting != nullptr ? std::strtoul(setting, nullptr, 10) : (stub ? 80 : 330);
    uint32_t seed = 12345u + static_cast<uint32_t>(GetParam().type);
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    // Slots are used again once their transfer is done with, so that the
    // test's own memory stays flat over a long run.
    std::deque<RaceSlot> pool(512);
    std::vector<RaceSlot*> spare;
    for (RaceSlot& s : pool) spare.push_back(&s);
    std::vector<RaceSlot*> live;
    size_t submitted = 0;
    IoDevice* d = opened_.front();
    TandreloDevice handle = device();
    int closes = 0;
    auto collect = [&](RaceSlot* s, DWORD wait) {
        uint32_t length = 0;
        const StatusCode status = Tandrelo_WaitTransfer(s->transfer, wait, &length);
        if (status == TandreloPending) return false;
        EXPECT_TRUE(status == Ok || status == Timeout || status == TandreloCancelled) << std::hex << status;
        EXPECT_TRUE(s->Untouched(length));
        ++s->ends;
        s->collected = true;
        return true;
    };
    testkit::ProcessStats warm{};
    bool warmed = false;
    for (int i = 0; submitted < total; ++i) {
        // The first half warms the heaps and the system's caches; the second
        // must not grow the private bytes beyond a little slack.
        if (!warmed && submitted >= total / 2) {
            warm = testkit::SettledSnapshot(before_);
            warmed = true;
        }
        const uint32_t op = next(100);
        if (op < 55 && !spare.empty()) {
            RaceSlot& s = *spare.back();
            spare.pop_back();
            s.ends = 0;
            s.collected = false;
            ++submitted;
            s.capacity = 1 + next(64);
            s.bytes.assign(s.capacity + kCanary, kCanaryByte);
            s.callback = next(4) != 0;
            const uint32_t pipe = next(static_cast<uint32_t>(rig_->Pipes()));
            const uint32_t timeout = next(10) == 0 ? INFINITE : 20 + next(300);
            StatusCode status;
            if (stub && next(3) == 0) {
                // The stub echoes what it is sent: sends feed its receives.
                status = Tandrelo_SubmitSend(handle, 0, s.bytes.data(), s.capacity, timeout,
                                             s.callback ? RaceRecord : nullptr, reinterpret_cast<uintptr_t>(&s),
                                             &s.transfer);
            } else {
                status = Tandrelo_SubmitRecv(handle, pipe, s.bytes.data(), s.capacity, timeout,
                                             s.callback ? RaceRecord : nullptr, reinterpret_cast<uintptr_t>(&s),
                                             &s.transfer);
            }
            ASSERT_EQ(status, Ok) << i << ", the device's last OS error " << d->LastOsError;
            live.push_back(&s);
        } else if (op < 75) {
            if (!stub) rig_->Feed(static_cast<int>(next(2)), Chunk(i, 1 + next(48)));
        } else if (op < 87 && !live.empty()) {
            RaceSlot* s = live[next(static_cast<uint32_t>(live.size()))];
            const StatusCode status = Tandrelo_CancelTransfer(s->transfer);
            EXPECT_TRUE(status == Ok || status == BadHandle || s->collected) << std::hex << status;
        } else if (op < 97) {
            // Collect what has ended among the transfers without a callback.
            for (RaceSlot* s : live) {
                if (!s->callback && !s->collected) collect(s, 0);
            }
            Sleep(next(20));
        } else {
            // A close ends everything in flight before it returns.
            Close(d);
            for (RaceSlot* s : live) {
                if (s->callback) {
                    EXPECT_EQ(s->ends, 1) << "a callback had not run when the close returned";
                } else if (!s->collected) {
                    EXPECT_TRUE(collect(s, 0));
                }
            }
            ++closes;
            ASSERT_NO_FATAL_FAILURE(Open(d->type, false)) << "reopen after close " << closes;
            d = opened_.back();
            handle = device();
        }
        // The transfers that are done with: ended once, canaries intact.
        for (size_t k = 0; k < live.size();) {
            RaceSlot* s = live[k];
            if (!s->collected && !(s->callback && s->ends > 0)) {
                ++k;
                continue;
            }
            Sleep(0);
            EXPECT_EQ(s->ends, 1);
            EXPECT_FALSE(s->canaryHit);
            s->canaryHit = false;
            spare.push_back(s);
            live[k] = live.back();
            live.pop_back();
        }
    }
    // The rest: cancel, then every one ends.
    for (RaceSlot* s : live) Tandrelo_CancelTransfer(s->transfer);
    for (RaceSlot* s : live) {
        if (!s->callback) {
            EXPECT_TRUE(collect(s, kLong));
        }
    }
    const DWORD start = GetTickCount();
    for (RaceSlot* s : live) {
        while (s->ends == 0 && GetTickCount() - start < 10000) Sleep(5);
        EXPECT_EQ(s->ends, 1);
        EXPECT_FALSE(s->canaryHit);
    }
    // A callback that ran twice would show here, after the engine went quiet.
    Sleep(100);
    for (RaceSlot& s : pool) EXPECT_LE(s.ends, 1);
    const testkit::ProcessStats after = testkit::SettledSnapshot(before_);
    EXPECT_LE(after.threads, before_.threads);
    EXPECT_LE(after.handles, before_.handles);
    // The heap may give memory back by half way (seen on 64-bit): growth is
    // measured from the higher of the start and half way.
    EXPECT_LT(after.privateBytes, std::max(warm.privateBytes, before_.privateBytes) + 1024 * 1024);
    std::printf("race: %zu transfers, %d closes, threads %lu -> %lu, handles %lu -> %lu, private %zu"
                " (half way %zu) -> %zu\n",
                submitted, closes, before_.threads, after.threads, before_.handles, after.handles,
                before_.privateBytes, warm.privateBytes, after.privateBytes);
}

// The stub has one receive pipe and carries one request at a time.
class SubmitTwoPipesTest : public SubmitTest {};

TEST_P(SubmitTwoPipesTest, BothPipesAndASendRunAtOnce) {
    std::vector<Slot> slots(4);
    Track(slots);
    ASSERT_EQ(Recv(slots[0], 0, 8, kLong), Ok);
    ASSERT_EQ(Recv(slots[1], 1, 8, kLong), Ok);
    ASSERT_EQ(Recv(slots[2], 1, 8, kLong), Ok);
    ASSERT_EQ(Recv(slots[3], 0, 8, kLong), Ok);
    const std::string data = Chunk(9, 300);
    TandreloTransfer send = nullptr;
    ASSERT_EQ(Tandrelo_SubmitSend(device(), 5, data.data(), 300, kLong, nullptr, 0, &send), Ok);
    rig_->Feed(1, "one-1");
    rig_->Feed(1, "one-2");
    rig_->Feed(0, "zero-1");
    rig_->Feed(0, "zero-2");
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(slots[0].Got(), "zero-1");
    EXPECT_EQ(slots[3].Got(), "zero-2");
    EXPECT_EQ(slots[1].Got(), "one-1");
    EXPECT_EQ(slots[2].Got(), "one-2");
    uint32_t sent = 0;
    EXPECT_EQ(Tandrelo_WaitTransfer(send, kLong, &sent), Ok);
    EXPECT_EQ(sent, 300u);
    EXPECT_EQ(rig_->Delivered(300), data);
    ExpectSettled();
}

TEST_P(SubmitTest, SendWithoutCallbackIsCollectedByWait) {
    const std::string data = Chunk(3, 100);
    std::vector<char> copy(data.begin(), data.end());
    TandreloTransfer send = nullptr;
    ASSERT_EQ(Tandrelo_SubmitSend(device(), 0, copy.data(), 100, kLong, nullptr, 0, &send), Ok);
    uint32_t length = 0;
    EXPECT_EQ(Tandrelo_WaitTransfer(send, kLong, &length), Ok);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(rig_->Delivered(100), data);
    // Collected: the value is stale now.
    EXPECT_EQ(Tandrelo_WaitTransfer(send, 0, &length), BadHandle);
    ExpectSettled();
}

TEST_P(SubmitTest, TimeOutEndsTheTransferItselfAndTheNextStillReceives) {
    std::vector<Slot> slots(2);
    Track(slots);
    const DWORD start = GetTickCount();
    ASSERT_EQ(Recv(slots[0], 0, 32, 200), Ok);
    ASSERT_TRUE(AllEnded());
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(slots[0].status, Timeout);
    EXPECT_EQ(slots[0].length, 0u);
    EXPECT_TRUE(slots[0].Untouched());
    EXPECT_GE(took, 190u);
    EXPECT_LT(took, 3000u);
    // Nothing was lost to the time-out: the next receive gets the next bytes.
    if (!rig_->FeedsLate()) rig_->Feed(0, "after");
    ASSERT_EQ(Recv(slots[1], 0, 32, kLong), Ok);
    if (rig_->FeedsLate()) rig_->Feed(0, "after");
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(slots[1].status, Ok);
    EXPECT_EQ(slots[1].Got(), "after");
    ExpectSettled();
}

TEST_P(SubmitTest, CancelEndsOnlyTheOneNamed) {
    std::vector<Slot> slots(3);
    Track(slots);
    for (Slot& s : slots) ASSERT_EQ(Recv(s, 0, 16, kLong), Ok);
    Sleep(50);  // all three with the transport (the stub: the first runs)
    ASSERT_EQ(Tandrelo_CancelTransfer(slots[1].transfer), Ok);
    const DWORD start = GetTickCount();
    while (slots[1].ends == 0 && GetTickCount() - start < kLong) Sleep(5);
    EXPECT_EQ(slots[1].status, TandreloCancelled);
    EXPECT_EQ(slots[1].length, 0u);
    EXPECT_TRUE(slots[1].Untouched());
    // The others still run and get the bytes, in order.
    EXPECT_EQ(slots[0].ends, 0);
    EXPECT_EQ(slots[2].ends, 0);
    if (rig_->FeedsLate()) {
        rig_->Feed(0, "first");
        rig_->Feed(0, "third");
    } else {
        // The stub carries no send while its receive runs (its control pipe
        // has one owner): the queued third is cancelled in turn instead.
        ASSERT_EQ(Tandrelo_CancelTransfer(slots[0].transfer), Ok);
        const DWORD wait = GetTickCount();
        while (slots[0].ends == 0 && GetTickCount() - wait < kLong) Sleep(5);
        Sleep(200);
        EXPECT_EQ(slots[2].ends, 0);
        EXPECT_EQ(slots[0].status, TandreloCancelled);
        ASSERT_EQ(Tandrelo_CancelTransfer(slots[2].transfer), Ok);
        ASSERT_TRUE(AllEnded());
        EXPECT_EQ(slots[2].status, TandreloCancelled);
        ExpectSettled();
        return;
    }
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(slots[0].status, Ok);
    EXPECT_EQ(slots[0].Got(), "first");
    EXPECT_EQ(slots[2].status, Ok);
    EXPECT_EQ(slots[2].Got(), "third");
    EXPECT_EQ(Tandrelo_CancelTransfer(slots[1].transfer), BadHandle);
    ExpectSettled();
}

TEST_P(SubmitTest, CloseEndsEveryTransferCancelledBeforeItReturns) {
    std::vector<Slot> slots(6);
    Track(slots);
    for (size_t i = 0; i < slots.size(); ++i) {
        ASSERT_EQ(Recv(slots[i], static_cast<uint32_t>(i) % rig_->Pipes(), 16, INFINITE), Ok);
    }
    std::vector<char> quiet(2 * (16 + kCanary), kCanaryByte);
    TandreloTransfer waited[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Tandrelo_SubmitRecv(device(), 0, &quiet[i * (16 + kCanary)], 16, INFINITE, nullptr,
                                      0, &waited[i]),
                  Ok);
    }
    Sleep(50);
    IoDevice* d = opened_.front();
    const DWORD start = GetTickCount();
    Close(d);
    EXPECT_LT(GetTickCount() - start, 4000u);
    for (Slot& s : slots) {
        EXPECT_EQ(s.ends, 1);
        EXPECT_EQ(s.status, TandreloCancelled);
        EXPECT_TRUE(s.Untouched());
    }
    // A cancelled transfer without a callback waits for its collector.
    for (TandreloTransfer t : waited) {
        uint32_t length = 99;
        EXPECT_EQ(Tandrelo_WaitTransfer(t, 0, &length), TandreloCancelled);
        EXPECT_EQ(length, 0u);
    }
    for (char c : quiet) EXPECT_EQ(c, kCanaryByte);
    ExpectSettled();
}

// A close returns only once its device's worker has given up its state: the
// next device's first submit takes that state and its event again, so that
// closes and reopens in quick turns make no new ones.
TEST_P(SubmitTest, AReopenedDevicesFirstSubmitTakesTheClosedOnesState) {
    const int cycles = GetParam().type == 2 ? 20 : 100;
    for (int i = 0; i < cycles; ++i) {
        IoDevice* d = opened_.front();
        const DeviceType type = d->type;
        char buffer[16];
        TandreloTransfer t = nullptr;
        ASSERT_EQ(Tandrelo_SubmitRecv(d->handle, 0, buffer, sizeof buffer, INFINITE, nullptr, 0, &t), Ok);
        Close(d);
        EXPECT_EQ(Tandrelo_WaitTransfer(t, 0, nullptr), TandreloCancelled) << i;
        rig_->AwaitClosed();
        ASSERT_NO_FATAL_FAILURE(Open(type, false)) << i;
    }
    const testkit::ProcessStats after = testkit::SettledSnapshot(before_);
    EXPECT_LE(after.handles, before_.handles);
    EXPECT_LE(after.threads, before_.threads);
}

TEST_P(SubmitTest, ACallbackMayCloseItsDevice) {
    std::vector<Slot> slots(4);
    Track(slots);
    IoDevice* d = opened_.front();
    std::atomic<StatusCode> closed{0xFFFFFFFF};
    std::atomic<int> endedAtClose{-1};
    onEnd_ = [&](Slot& s) {
        if (&s != &slots[0]) return;
        closed = Tandrelo_CloseDevice(d->handle);
        // The others' callbacks run after this one returns.
        endedAtClose = ended_;
    };
    if (!rig_->FeedsLate()) rig_->Feed(0, "x");
    for (Slot& s : slots) ASSERT_EQ(Recv(s, 0, 16, INFINITE), Ok);
    opened_.clear();
    if (rig_->FeedsLate()) rig_->Feed(0, "x");
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(closed, Ok);
    EXPECT_EQ(endedAtClose, 1);
    EXPECT_EQ(slots[0].status, Ok);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(slots[i].status, TandreloCancelled) << i;
    EXPECT_EQ(Tandrelo_CloseDevice(d->handle), BadHandle);
    ExpectSettled();
}

TEST_P(SubmitTest, CallbacksStreamWithFourInFlight) {
    const int total = 40;
    std::vector<Slot> slots(total);
    Track(slots);
    std::atomic<int> next{4};
    std::atomic<int> refused{0};
    onEnd_ = [&](Slot&) {
        const int i = next++;
        if (i >= total) return;
        // Under the recording lock: the slot's transfer is set before its end
        // can be looked up.
        slots[i].Make(16);
        if (Tandrelo_SubmitRecv(device(), 0, slots[i].bytes.data(), 16, kLong, Record,
                                reinterpret_cast<uintptr_t>(this), &slots[i].transfer) != Ok) {
            ++refused;
        }
    };
    std::string fed;
    for (int i = 0; i < total; ++i) fed += Chunk(i, 16);
    if (!rig_->FeedsLate()) rig_->Feed(0, fed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(Recv(slots[i], 0, 16, kLong), Ok);
    }
    if (rig_->FeedsLate()) {
        for (int i = 0; i < total; ++i) rig_->Feed(0, Chunk(i, 16));
    }
    ASSERT_TRUE(AllEnded(10000));
    EXPECT_EQ(refused, 0);
    std::string got;
    for (Slot& s : slots) got += s.Got();
    EXPECT_EQ(got, fed);
    ExpectSettled();
}

TEST_P(SubmitTest, WaitRunsOutWithPendingThenCancelAndWait) {
    char buffer[16 + kCanary];
    std::memset(buffer, kCanaryByte, sizeof buffer);
    TandreloTransfer t = nullptr;
    ASSERT_EQ(Tandrelo_SubmitRecv(device(), 0, buffer, 16, INFINITE, nullptr, 0, &t), Ok);
    uint32_t length = 7;
    EXPECT_EQ(Tandrelo_WaitTransfer(t, 100, &length), TandreloPending);
    EXPECT_EQ(Tandrelo_CancelTransfer(t), Ok);
    EXPECT_EQ(Tandrelo_WaitTransfer(t, kLong, &length), TandreloCancelled);
    EXPECT_EQ(length, 0u);
    for (char c : buffer) EXPECT_EQ(c, kCanaryByte);
    ExpectSettled();
}

TEST_P(SubmitTest, BadInputIsRefusedAndFreesNothing) {
    char buffer[8];
    TandreloTransfer t = nullptr;
    struct Case {
        const char* what;
        std::function<StatusCode()> call;
        StatusCode expected;
    };
    TandreloDevice d = device();
    const Case cases[] = {
        {"null buffer", [&] { return Tandrelo_SubmitRecv(d, 0, nullptr, 8, 100, nullptr, 0, &t); }, BadParameter},
        {"zero length", [&] { return Tandrelo_SubmitRecv(d, 0, buffer, 0, 100, nullptr, 0, &t); }, BadParameter},
        {"pipe 2", [&] { return Tandrelo_SubmitRecv(d, 2, buffer, 8, 100, nullptr, 0, &t); }, BadParameter},
        {"null out", [&] { return Tandrelo_SubmitRecv(d, 0, buffer, 8, 100, nullptr, 0, nullptr); }, BadParameter},
        {"send null", [&] { return Tandrelo_SubmitSend(d, 0, nullptr, 8, 100, nullptr, 0, &t); }, BadParameter},
        {"send zero", [&] { return Tandrelo_SubmitSend(d, 0, buffer, 0, 100, nullptr, 0, &t); }, BadParameter},
        {"no device", [&] { return Tandrelo_SubmitRecv(nullptr, 0, buffer, 8, 100, nullptr, 0, &t); }, BadHandle},
        {"foreign device", [&] { return Tandrelo_SubmitSend(reinterpret_cast<TandreloDevice>(0x12340), 0, buffer, 8, 100, nullptr, 0, &t); }, BadHandle},
        {"cancel null", [&] { return Tandrelo_CancelTransfer(nullptr); }, BadHandle},
        {"cancel foreign", [&] { return Tandrelo_CancelTransfer(reinterpret_cast<TandreloTransfer>(0x5A10007)); }, BadHandle},
        {"cancel device handle", [&] { return Tandrelo_CancelTransfer(d); }, BadHandle},
        {"wait foreign", [&] { return Tandrelo_WaitTransfer(reinterpret_cast<TandreloTransfer>(buffer), 0, nullptr); }, BadHandle},
    };
    for (const Case& c : cases) {
        t = reinterpret_cast<TandreloTransfer>(1);
        EXPECT_EQ(c.call(), c.expected) << c.what;
        // A refused submit names no transfer.
        if (std::strncmp(c.what, "cancel", 6) != 0 && std::strncmp(c.what, "wait", 4) != 0 &&
            std::strcmp(c.what, "null out") != 0) {
            EXPECT_EQ(t, nullptr) << c.what;
        }
    }
    // A send's pipe is ignored, as the blocking send ignores it; a Wait on a
    // transfer that has a callback is refused and leaves it running.
    std::vector<Slot> slots(1);
    Track(slots);
    const std::string data = Chunk(1, 8);
    slots[0].Make(8);
    ASSERT_EQ(Tandrelo_SubmitSend(d, 77, data.data(), 8, kLong, Record, reinterpret_cast<uintptr_t>(this),
                                  &slots[0].transfer),
              Ok);
    EXPECT_EQ(Tandrelo_WaitTransfer(slots[0].transfer, 0, nullptr), BadParameter);
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(slots[0].status, Ok);
    EXPECT_EQ(rig_->Delivered(8), data);
    ExpectSettled();
    // A closed device's handle.
    IoDevice* dev = opened_.front();
    Close(dev);
    EXPECT_EQ(Tandrelo_SubmitRecv(d, 0, buffer, 8, 100, nullptr, 0, &t), BadHandle);
}

INSTANTIATE_TEST_SUITE_P(Transports, SubmitTwoPipesTest,
                         ::testing::Values(Kind{"kernel", 0}, Kind{"winusb", 1}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Transports, SubmitTest,
                         ::testing::Values(Kind{"kernel", 0}, Kind{"winusb", 1}, Kind{"stub", 2}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
