// The strcode calls around the blocking steps.
#include <gtest/gtest.h>

#include <cstring>

#include "allocation_cap.h"
#include "support/process_stats.h"
#include "transfer_fixture.h"

namespace transfer {
namespace {

// Milliseconds, for calls that are not meant to time out; the time-out tests pass a short limit of
// their own.
constexpr DWORD kLong = 5000;

class StrcodeCallsTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        // A fatal failure inside Attach leaves only Attach, but GoogleTest then skips the test
        // body, so no test runs without its device.
        Attach(1);
    }
};

TEST_P(StrcodeCallsTest, SendsTheEncodedBytes) {
    // [STX] and [ETX] each become one byte and the letters go as they are: 14 characters give 6
    // bytes.
    EXPECT_EQ(Tandrelo_SendStrcode(handle(), "[STX]PING[ETX]", kLong), Ok);
    EXPECT_EQ(sim().Receive(6, kLong), Bytes({0x02, 'P', 'I', 'N', 'G', 0x03}));
    // The star selects the form feed control code, 0x0C. Without it, [FF] is the hex byte 0xFF, in
    // either letter case.
    EXPECT_EQ(Tandrelo_SendStrcodePipe(handle(), 7, "[FF*][FF][ff]", kLong), Ok);
    EXPECT_EQ(sim().Receive(3, kLong), Bytes({0x0C, 0xFF, 0xFF}));
    EXPECT_EQ(log().Count(), 0u);
}

TEST_P(StrcodeCallsTest, SendsNoMoreThan4096Characters) {
    EXPECT_EQ(Tandrelo_SendStrcode(handle(), std::string(5000, 'A').c_str(), kLong), Ok);
    // Asking for 5000 bytes lets any byte sent past the 4096th show up.
    EXPECT_EQ(sim().Receive(5000, 1000), std::string(4096, 'A'));
}

TEST_P(StrcodeCallsTest, EmptyTextIsABadParameterWithTwoLines) {
    EXPECT_EQ(Tandrelo_SendStrcode(handle(), "", kLong), BadParameter);
    EXPECT_EQ(device()->LastStatus, BadParameter);
    // The send underneath logs its failure first and the strcode call then logs its own, so the
    // order of the lines matters.
    const auto lines = log().Entries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "Tandrelo_SendData");
    EXPECT_EQ(lines[1].name, "Tandrelo_SendStrcode");
}

TEST_P(StrcodeCallsTest, ReceivesAsBracketedHexAndNeverWritesTheCount) {
    sim().Send(0, Bytes({0x02, 0x41, 0x03}));
    // Each byte takes four characters, as in "[02]", and the terminator one more: 16 bytes need
    // 65.
    char text[4 * 16 + 1];
    const uint32_t count = 16;
    EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, &count, kLong), Ok);
    EXPECT_STREQ(text, "[02][41][03]");
    // Three bytes came and the count still says 16, so a caller learns the number received from
    // the text alone.
    EXPECT_EQ(count, 16u);
}

TEST_P(StrcodeCallsTest, ReceiveOfNoBytesGivesTheEmptyText) {
    ASSERT_TRUE(sim().SendZeroLength(0));
    char text[4 * 8 + 1];
    // The filler makes sure that an empty result comes from a terminator the call wrote.
    std::memset(text, 'q', sizeof text);
    const uint32_t count = 8;
    EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, &count, kLong), Ok);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(log().Count(), 0u);
}

TEST_P(StrcodeCallsTest, TimeoutLeavesTheTextAsItWas) {
    char text[4 * 8 + 1];
    std::memset(text, 'q', sizeof text);
    const uint32_t count = 8;
    EXPECT_EQ(Tandrelo_RecvStrcodePipe(handle(), 0, text, &count, 100), Timeout);
    // Compares all 33 characters by size, since the untouched array has no terminator to stop at.
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'q'));
    ASSERT_EQ(log().Count(), 1u);
    EXPECT_EQ(log().Entries()[0].name, "Tandrelo_RecvStrcodePipe");
}

TEST_P(StrcodeCallsTest, NullPointersAndZeroCountReceiveNothing) {
    sim().Send(0, "kept");
    char text[64];
    const uint32_t count = 4;
    const uint32_t zero = 0;
    EXPECT_EQ(Tandrelo_SendStrcode(handle(), nullptr, kLong), BadParameter);
    EXPECT_EQ(Tandrelo_RecvStrcode(handle(), nullptr, &count, kLong), BadParameter);
    EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, nullptr, kLong), BadParameter);
    std::memset(text, 'q', sizeof text);
    EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, &zero, kLong), BadParameter);
    EXPECT_EQ(text[0], 'q');
    EXPECT_EQ(device()->LastStatus, BadParameter);
    // The null send logs two lines, its own and that of the send underneath; the three refused
    // receives log one each, which makes five.
    EXPECT_EQ(log().Count(), 2u + 1 + 1 + 1);
    // Nothing was read: the bytes are still there.
    EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, &count, kLong), Ok);
    EXPECT_STREQ(text, "[6b][65][70][74]");
}

TEST_P(StrcodeCallsTest, BufferThatCannotBeHadIsNoMemory) {
    char text[8];
    const uint32_t huge = 0xFFFFFFF0u;
    // No block of the 1 MiB the call asks for at most is to be had.
    const AllocationCap cap(std::size_t{1} << 19);
    EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, &huge, kLong), NoMemory);
    EXPECT_EQ(device()->LastStatus, NoMemory);
    ASSERT_EQ(log().Count(), 1u);
    EXPECT_EQ(log().Entries()[0].status, 0x20210005u);
}

// A count of up to 4 GiB keeps the time-out and reads what comes: no buffer
// of the count is allocated and cleared first (at most 1 MiB is asked for).
TEST_P(StrcodeCallsTest, AHugeCountKeepsTheTimeoutAndReadsWhatComes) {
    // Room for three bytes as text, whatever the count claims, so the test must never send more
    // than three at a time.
    char text[4 * 3 + 1];
    // The largest 32-bit count, the largest signed one, and one byte more than 1 MiB.
    for (const uint32_t count : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x100001u}) {
        const DWORD start = GetTickCount();
        EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, &count, 500), Timeout) << count;
        EXPECT_LT(GetTickCount() - start, 1500u) << count;
        sim().Send(0, Bytes({0x02, 0x41, 0x03}));
        EXPECT_EQ(Tandrelo_RecvStrcode(handle(), text, &count, kLong), Ok) << count;
        EXPECT_STREQ(text, "[02][41][03]");
    }
}

TEST_P(StrcodeCallsTest, RepeatedCallsUseUpNoMemory) {
    char text[4 * 3 + 1];
    const uint32_t count = 3;
    // A failed ASSERT in here ends only this round, not the test; the loops below go on.
    auto round = [&] {
        sim().Send(0, Bytes({1, 2, 3}));
        ASSERT_EQ(Tandrelo_RecvStrcode(handle(), text, &count, kLong), Ok);
        ASSERT_EQ(Tandrelo_SendStrcode(handle(), "[01][02][03]", kLong), Ok);
        ASSERT_EQ(sim().Receive(3, kLong).size(), 3u);
    };
    for (int i = 0; i < 200; ++i) round();  // warm up heaps and simulator
    const size_t before = testkit::PrivateBytes();
    for (int i = 0; i < 10000; ++i) round();
    // Over 10000 rounds, a leak of 27 bytes a round would add 270,000 bytes, more than the 262,144
    // allowed.
    EXPECT_LT(testkit::PrivateBytes(), before + 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Transports, StrcodeCallsTest, ::testing::ValuesIn(AllKinds()), KindName);

// Needs no device, so it is a plain test with a log of its own and runs once, not once per
// transport.
TEST(StrcodeHandleTest, HandleThatIsNotOpenIsBadHandle) {
    PrivateLog log;
    char text[16];
    const uint32_t count = 2;
    EXPECT_EQ(Tandrelo_SendStrcode(nullptr, "AB", 10), BadHandle);
    EXPECT_EQ(Tandrelo_RecvStrcode(reinterpret_cast<void*>(0x10), text, &count, 10), BadHandle);
    const auto lines = log.Entries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "Tandrelo_SendData");
    EXPECT_EQ(lines[1].name, "Tandrelo_SendStrcode");
    EXPECT_EQ(lines[2].name, "Tandrelo_RecvStrcode");
}

}  // namespace
}  // namespace transfer
