// A stub that answers every request with bytes of its own choosing: short,
// long, garbage. Whatever it sends, no call crashes, writes beyond the device
// path or hangs beyond its time-out and the fixed waits, and nothing stays
// open.
#include <random>

#include "stub_fixture.h"
#include "support/process_stats.h"

namespace stubtest {
namespace {

class StubRandomReplyTest : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        g_stubFirstReplyMs = 300;
        g_stubClosePauseMs = 0;
    }
    void TearDown() override {
        StubTest::TearDown();
        g_stubClosePauseMs = 500;
    }
};

std::string RandomReply(std::mt19937& random) {
    std::string bytes;
    // Mostly whole packets of garbage, now and then a short or a long one.
    const int shape = random() % 10;
    const size_t length = shape == 0 ? random() % 32 : shape == 1 ? 33 + random() % 31 : 32;
    for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(random()));
    // Replies that mean something now and then, so that the exchanges get on.
    if (length >= 32 && shape == 2) bytes[2] = 0;
    if (length >= 32 && shape == 3) std::fill(bytes.begin() + 8, bytes.begin() + 32, 'N');
    return bytes;
}

TEST_F(StubRandomReplyTest, AnyRepliesEndEveryCallWithinItsBounds) {
    testkit::ProcessStats before;
    int opened = 0;
    for (unsigned seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        StartPeer([&random](ScriptedPeer& peer, const Packet&) {
            peer.SendRaw(RandomReply(random));
            if (random() % 3 == 0) peer.Data(std::string(random() % 40 + 1, 'd'));
        });
        const DWORD start = GetTickCount();
        IoDevice* d = Open();
        if (d != nullptr) {
            ++opened;
            // The path is the stub's name: at most 24 characters, zeros behind.
            const size_t length = strnlen(d->path, sizeof d->path);
            EXPECT_LE(length, 24u);
            EXPECT_EQ(std::count(d->path + length, d->path + sizeof d->path, '\0'),
                      static_cast<long>(sizeof d->path - length));

            uint32_t n = 8;
            const StatusCode sent = Tandrelo_SendData(d->handle, "abcdefgh", &n, 500);
            EXPECT_TRUE(sent == Ok || sent == IoError || sent == Timeout) << sent;
            char buffer[1024];
            n = 16;
            const StatusCode received = Tandrelo_RecvData(d->handle, buffer, &n, 500);
            EXPECT_TRUE(received == Ok || received == IoError || received == Timeout ||
                        received == NoDevice)
                << received;
            EXPECT_LE(n, 16u);
            n = sizeof buffer;
            Tandrelo_RecvDataEx(d->handle, buffer, &n, 300, nullptr, 0);
            EXPECT_LE(n, sizeof buffer);
            Close(d);
        }
        // The open may try all 16 instances, each waiting for a whole reply;
        // the goodbye waits too. None of it may hang.
        EXPECT_LT(GetTickCount() - start, 15000u);
        peer_.reset();
        // Counted once the system's pool has its threads for the reads.
        if (seed == 1) before = testkit::Snapshot();
    }
    EXPECT_GE(opened, 10);
    EXPECT_EQ(Devices().count, 0);
    const testkit::ProcessStats after = testkit::SettledSnapshot(before);
    EXPECT_LE(after.handles, before.handles);
    EXPECT_LE(after.threads, before.threads);
}

}  // namespace
}  // namespace stubtest
