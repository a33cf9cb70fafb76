// Devices that vanish while a call waits on them: every call ends within its
// time-out with the failure, and later calls answer at once.
#include <gtest/gtest.h>

#include <thread>

#include "transfer_fixture.h"

namespace transfer {
namespace {

// Far longer than the 200 ms before the unplugging, so a call that returns early was ended by the
// loss of the device and not by its time-out.
constexpr DWORD kLong = 5000;

// Unplugs the device 200 ms from now, from another thread.
class Unplug {
public:
    // The thread keeps a reference to the simulated device, which must therefore outlive this
    // object.
    explicit Unplug(testkit::TestDevice& sim)
        : thread_([&sim] {
              Sleep(200);
              sim.Vanish();
          }) {}
    // Waits for the thread, so by the end of the enclosing block Vanish() has returned and the
    // checks after it see a settled state.
    ~Unplug() { thread_.join(); }

private:
    std::thread thread_;
};

class FaultTest : public TransferTest {
protected:
    // Checks what a lost device leaves behind. lines is the number of log lines the failed call
    // has written; the three further calls must answer NoDevice without adding one, and all within
    // 100 ms although each was given 5000 ms.
    void ExpectGoneForGood(size_t lines) {
        EXPECT_EQ(device()->Broken, 1u);
        EXPECT_EQ(device()->LastStatus, IoError);
        EXPECT_EQ(log().Count(), lines);
        char buffer[8];
        uint32_t length = sizeof buffer;
        const DWORD start = GetTickCount();
        EXPECT_EQ(Tandrelo_RecvData(handle(), buffer, &length, kLong), NoDevice);
        // Set again, because the receive before may have changed it; 4 is the size of "abcd".
        length = 4;
        EXPECT_EQ(Tandrelo_SendData(handle(), "abcd", &length, kLong), NoDevice);
        EXPECT_EQ(Tandrelo_RecvDataEx(handle(), buffer, &length, kLong, nullptr, 0), NoDevice);
        EXPECT_LT(GetTickCount() - start, 100u);
        EXPECT_EQ(log().Count(), lines);
    }
};

TEST_P(FaultTest, VanishingDuringASendBreaksTheDevice) {
    Attach(1);
    // Holds the write back, so the send is still waiting when the device goes.
    sim().StallWrites(true);
    const DWORD start = GetTickCount();
    uint32_t length = 32;
    {
        Unplug unplug(sim());
        EXPECT_EQ(Tandrelo_SendData(handle(), Pattern(32).data(), &length, kLong), IoError);
    }
    EXPECT_LT(GetTickCount() - start, kLong);
    // A failed send leaves two log lines, where the receives below leave one.
    ExpectGoneForGood(2);
}

// Neither pipe has sent anything, so both reads are waiting when the device goes. Each slot gets
// its own IoError, but the call logs a single line.
TEST_P(FaultTest, VanishingDuringADualReceiveFailsBothSlots) {
    Attach(2);
    int32_t lengthA = 16, lengthB = 16;
    StatusCode statusA = 0, statusB = 0;
    char a[16], b[16];
    const DWORD start = GetTickCount();
    {
        Unplug unplug(sim());
        EXPECT_EQ(Tandrelo_RecvDualPipe(handle(), 0, a, &lengthA, &statusA, 1, b, &lengthB, &statusB,
                                        kLong),
                  IoError);
    }
    EXPECT_LT(GetTickCount() - start, 2000u);
    EXPECT_EQ(statusA, IoError);
    EXPECT_EQ(statusB, IoError);
    ExpectGoneForGood(1);
}

// The call that discovers the loss gets IoError and marks the device broken; those after it get
// NoDevice.
TEST_P(FaultTest, VanishingBeforeACallFailsItAtOnce) {
    Attach(1);
    sim().Vanish();
    char buffer[64];
    uint32_t length = sizeof buffer;
    const DWORD start = GetTickCount();
    EXPECT_EQ(Tandrelo_RecvDataEx(handle(), buffer, &length, kLong, nullptr, 0), IoError);
    EXPECT_LT(GetTickCount() - start, 1000u);
    ExpectGoneForGood(1);
}

INSTANTIATE_TEST_SUITE_P(Transports, FaultTest, ::testing::ValuesIn(AllKinds()), KindName);

}  // namespace
}  // namespace transfer
