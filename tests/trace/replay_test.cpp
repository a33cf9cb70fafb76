// The replay matcher on transfers as a trace pairs them: which device it
// plays, what a write is matched with, how replies are given in parts, and a
// recorded time-out that ends by the clock.
#include <gtest/gtest.h>

#include "trace/replay.h"

namespace {

using trace::Replay;
using trace::Transfer;

// The submit time is fixed at 5000, so durationUs alone decides how long the transfer seems to
// have taken.
Transfer Bulk(uint16_t device, bool in, const std::string& data, uint32_t status = trace::kUsbdSuccess,
              uint64_t durationUs = 1000) {
    Transfer t;
    t.device = device;
    t.in = in;
    t.endpoint = in ? 0x81 : 0x01;
    t.completed = true;
    t.status = status;
    t.data = data;
    t.moved = static_cast<uint32_t>(data.size());
    t.submitUs = 5000;
    t.completeUs = 5000 + durationUs;
    return t;
}

// A failed build is recorded without stopping the test, and the caller still gets the steps as
// they stand. The device played comes back in chosen, which matters when device is 0 and
// BuildReplay picks one.
std::vector<trace::ReplayStep> Steps(const std::vector<Transfer>& transfers, int device, int* chosen) {
    std::vector<trace::ReplayStep> steps;
    std::string error;
    EXPECT_TRUE(trace::BuildReplay(transfers, device, &steps, chosen, &error)) << error;
    return steps;
}

TEST(ReplayMatcher, PlaysTheChosenDeviceAndLeavesOutWhatTheLibraryCancelled) {
    Transfer open;
    open.kind = Transfer::Kind::Open;
    open.device = 1;
    const std::vector<Transfer> transfers = {
        open,
        Bulk(2, false, "other"),
        Bulk(1, false, "ask"),
        Bulk(1, true, "answer"),
        Bulk(1, true, "", trace::kUsbdCanceled),  // a chunked receive's spare read
        Bulk(1, false, "lost", trace::kUsbdDeviceNotResponding),
    };
    int chosen = 0;
    // Device 0: the first that moved data.
    EXPECT_EQ(Steps(transfers, 0, &chosen).size(), 1u);
    // Device 1 comes first in the list, but with an open that moves no data; the first bytes
    // belong to device 2.
    EXPECT_EQ(chosen, 2);
    const auto steps = Steps(transfers, 1, &chosen);
    // Of device 1's five transfers, the open, the cancelled read and the failed write give no
    // step, which leaves the send and its reply.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].data, "ask");
    EXPECT_EQ(steps[1].kind, trace::ReplayStep::Kind::Reply);

    std::vector<trace::ReplayStep> none;
    std::string error;
    EXPECT_FALSE(trace::BuildReplay(transfers, 7, &none, &chosen, &error));
    EXPECT_EQ(error, "the trace has no device 7");
    // An empty trace leaves device 0 nothing to settle on, so the build fails instead of giving an
    // empty replay.
    EXPECT_FALSE(trace::BuildReplay({}, 0, &none, &chosen, &error));
}

TEST(ReplayMatcher, WritesMatchInOrderAndAMismatchSaysWhere) {
    int chosen = 0;
    Replay replay(Steps({Bulk(1, false, "HELLO"), Bulk(1, true, "R:HELLO"), Bulk(1, false, "BYE")}, 1, &chosen));
    EXPECT_EQ(replay.Next(64).kind, Replay::Answer::Kind::NotYet);  // nothing before the first write
    const Replay::WriteResult first = replay.Write("HELXO");
    EXPECT_FALSE(first.matched);
    // H, E and L agree, so the first difference is at offset 3, and both texts are the tails from
    // there. The wrong write still uses up its step, which is why its reply is released and only
    // BYE is left afterwards.
    EXPECT_EQ(first.offset, 3u);
    EXPECT_EQ(first.expected, "LO");
    EXPECT_EQ(first.got, "XO");
    // The reply comes all the same, in the parts the reads ask for.
    Replay::Answer a = replay.Next(4);
    EXPECT_EQ(a.data, "R:HE");
    // Each part is committed before the next is asked for. Four of the reply's seven bytes go
    // first, which leaves LLO.
    replay.Commit(a, 0);
    a = replay.Next(64);
    EXPECT_EQ(a.data, "LLO");
    replay.Commit(a, 0);
    EXPECT_EQ(replay.WritesLeft(), 1u);
    EXPECT_TRUE(replay.Write("BYE").matched);
    const Replay::WriteResult extra = replay.Write("MORE");
    EXPECT_TRUE(extra.unexpected);
    // HELXO is one mismatch, and MORE, written after the recording has run out of writes, is the
    // other.
    EXPECT_EQ(replay.mismatches(), 2u);
    // A new client starts from the beginning.
    replay.Restart();
    EXPECT_TRUE(replay.Write("HELLO").matched);
}

TEST(ReplayMatcher, RecordedTimeOutGivesNotYetForItsDuration) {
    int chosen = 0;
    Replay replay(Steps({Bulk(1, false, "Q"), Bulk(1, true, "", trace::kUsbdTimeout, 150000),
                         Bulk(1, true, "late")},
                        1, &chosen));
    replay.Write("Q");
    Replay::Answer a = replay.Next(16);
    EXPECT_TRUE(a.quiet);
    // The recorded 150000 microseconds are measured against a clock that Commit takes in
    // milliseconds. The wait starts at this commit, not at the write, so 1100 is still quiet and
    // 1150 ends it: the boundary itself counts as elapsed.
    replay.Commit(a, 1000);  // the quiet read's first answer
    replay.Commit(replay.Next(16), 1100);
    EXPECT_TRUE(replay.Next(16).quiet);
    replay.Commit(replay.Next(16), 1150);  // 150 ms on
    a = replay.Next(16);
    EXPECT_EQ(a.kind, Replay::Answer::Kind::Data);
    EXPECT_EQ(a.data, "late");
}

}  // namespace

#include "trace/trace.h"
#include "trace/trace_file.h"

namespace {

// The number goes before the last dot of the file name only. The dot in C:\t.d belongs to a
// directory, so that path gets its number at the end, while a.b.pcapng becomes a.b.1.pcapng.
TEST(TraceNames, RollAndOwnNamesGoBeforeTheExtensionAndMaxBytesHasAFloor) {
    struct Name {
        const char* path;
        const char* rolled;
        const char* own;
    } names[] = {
        {"C:\\t\\s.pcapng", "C:\\t\\s.1.pcapng", "C:\\t\\s.42.pcapng"},
        {"C:\\t\\s", "C:\\t\\s.1", "C:\\t\\s.42"},
        {"C:\\t.d\\s", "C:\\t.d\\s.1", "C:\\t.d\\s.42"},
        {"C:\\t\\a.b.pcapng", "C:\\t\\a.b.1.pcapng", "C:\\t\\a.b.42.pcapng"},
    };
    for (const Name& n : names) {
        char out[64];
        ASSERT_TRUE(trace::RolledName(n.path, out, sizeof out));
        EXPECT_STREQ(out, n.rolled);
        ASSERT_TRUE(trace::OwnName(n.path, 42, out, sizeof out));
        EXPECT_STREQ(out, n.own);
    }
    char small[8];
    // The rolled name needs 16 bytes with its terminator. When it does not fit, the result must be
    // an empty string, since a cut path could name some other file.
    EXPECT_FALSE(trace::RolledName("C:\\t\\s.pcapng", small, sizeof small));
    EXPECT_STREQ(small, "");

    struct Bound {
        const char* text;
        uint64_t bytes;
    } bounds[] = {
        {"", trace::kDefaultMaxBytes},       {"lots", trace::kDefaultMaxBytes},
        {"100", trace::kMinMaxBytes},        {" 70000 ", 70000},
        {"1048576x", trace::kDefaultMaxBytes}, {"99999999999999999999999", trace::kDefaultMaxBytes},
        {"4294967296", 4294967296ull},
    };
    // Text that is not wholly a number, or is too big for 64 bits, gives the default rather than
    // its leading digits; spaces around a number are accepted. A valid 100 is raised to the
    // minimum, and 4294967296, one more than 32 bits can hold, must come through whole.
    for (const Bound& b : bounds) EXPECT_EQ(trace::ParseMaxBytes(b.text), b.bytes) << b.text;
}

}  // namespace
