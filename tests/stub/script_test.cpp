// The stub device program's script format and the device behaviour it drives.
#include <gtest/gtest.h>

#include "script.h"

namespace stubdev {
namespace {

using Kind = Device::Answer::Kind;

// The next read's answer, given.
Device::Answer Take(Device& device, uint32_t wanted = 64) {
    // Next only shows the answer and leaves the device as it is; Commit is what consumes it. Two
    // calls of Take therefore give two successive answers.
    const Device::Answer answer = device.Next(wanted);
    device.Commit(answer);
    return answer;
}

// A parse failure is reported but does not stop the test, which goes on with whatever the parser
// left in the script.
Script Parse(const std::string& text) {
    Script script;
    std::string error;
    EXPECT_TRUE(ParseScript(text, &script, &error)) << error;
    return script;
}

// One script that uses much of the grammar at once: comments, a blank line, a CRLF ending, quoted
// text joined to hex, and rules of the four match kinds.
TEST(StubScriptTest, ParsesRulesResponsesAndBytes) {
    const Script s = Parse(
        "# a comment\n"
        "name \"Scale 2\"\r\n"
        "poll 25\n"
        "\n"
        "on \"PI\" 4e47   # text and hex mixed\n"
        "  ack 9 after 30\n"
        "  delay 5\n"
        "  wait 1\n"
        "  ready 2\n"
        "  reply \"a\\r\\n\\x7F\\0\\\"\" 0102\n"
        "  silent\n"
        "on 02 ...\n"
        "  ack none\n"
        "  hangup\n"
        "on *\n"
        "  reply echo\n"
        "on connect\n"
        "  reply \"hi\"\n");
    EXPECT_EQ(s.name, "Scale 2");
    EXPECT_EQ(s.pollMs, 25u);
    ASSERT_EQ(s.rules.size(), 4u);

    const Rule& ping = s.rules[0];
    EXPECT_EQ(ping.match, Rule::Match::Exact);
    // Adjacent pieces join into one pattern: "PI" and then 4e 47, which are N and G.
    EXPECT_EQ(ping.pattern, "PING");
    EXPECT_EQ(ping.line, 5);
    EXPECT_TRUE(ping.ackCountSet);
    EXPECT_EQ(ping.ackCount, 9u);
    EXPECT_EQ(ping.ackDelayMs, 30u);
    ASSERT_EQ(ping.responses.size(), 2u);
    EXPECT_EQ(ping.responses[0].delayMs, 5u);
    EXPECT_EQ(ping.responses[0].notYet, 1u);
    EXPECT_EQ(ping.responses[0].ready, 2u);
    // The length is given because the data holds a zero byte, where a plain C string would end.
    // The eight bytes are a, CR, LF, 7F, 00, the quote, 01 and 02.
    EXPECT_EQ(ping.responses[0].data, std::string("a\r\n\x7F\0\"\x01\x02", 8));
    // Modifiers belong to one response only.
    EXPECT_EQ(ping.responses[1].end, Response::End::Silent);
    EXPECT_EQ(ping.responses[1].delayMs, 0u);

    EXPECT_EQ(s.rules[1].match, Rule::Match::Prefix);
    // The "..." only selects prefix matching and is not part of the pattern.
    EXPECT_EQ(s.rules[1].pattern, "\x02");
    EXPECT_TRUE(s.rules[1].ackNone);
    EXPECT_EQ(s.rules[1].responses[0].end, Response::End::Hangup);
    EXPECT_EQ(s.rules[2].match, Rule::Match::Any);
    EXPECT_EQ(s.rules[2].responses[0].end, Response::End::Echo);
    EXPECT_EQ(s.rules[3].match, Rule::Match::Connect);
}

// Each text must be refused with a message that starts as listed.
TEST(StubScriptTest, ErrorsNameTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"reply \"x\"\n", "line 1: \"reply\" needs a rule"},
        {"on \"A\"\n  reply zz\n", "line 2: \"zz\" is neither hex bytes nor quoted text"},
        {"on \"A\"\n  reply 0\n", "line 2:"},
        {"on \"A\n", "line 1: a quote is not closed"},
        {"on \"A\\q\"\n", "line 1: unknown escape \\q"},
        {"on\n", "line 1: \"on\" needs bytes"},
        {"on \"A\"\n  reply\n", "line 2: \"reply\" needs at least one byte"},
        {"on \"A\"\n  wait 2\non \"B\"\n", "line 3: \"delay\", \"wait\" or \"ready\" without"},
        {"on \"A\"\n  ready 1\n", "end of script:"},
        {"on \"A\"\n  delay 3600001\n  reply 00\n", "line 2: 3600001 is too large"},
        {"on \"A\"\n  ack\n", "line 2:"},
        {"on \"A\"\n  ack after\n", "line 2:"},
        {"on connect\n  ack 3\n", "line 2: \"on connect\" has no write"},
        {"on connect\n  reply echo\n", "line 2: \"on connect\" has no write"},
        {"on *\n  reply 00\nname X\n", "line 3: \"name\" belongs before the first rule"},
        {"name 1234567890123456789012345\n", "line 1: a name has 1 to 24 characters"},
        {"frobnicate\n", "line 1: unknown statement \"frobnicate\""},
        {"on \"A\"\n  silent now\n", "line 2: \"silent\" takes nothing after it"},
    };
    for (const Case& c : cases) {
        Script script;
        std::string error;
        EXPECT_FALSE(ParseScript(c.text, &script, &error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    }
}

// One response is walked through its stages in order: one "not yet" after 7 ms, one "ready", then
// the data. The silent response comes after it.
TEST(StubScriptTest, AnswersStepThroughAResponseOnlyWhenGiven) {
    const Script s = Parse("on \"Q\"\n  delay 7\n  wait 1\n  ready 1\n  reply \"ABCDE\"\n  silent\n");
    Device device(s, false);
    device.Connect();
    EXPECT_EQ(device.Write("Q").count, 1u);

    Device::Answer a = device.Next(64);
    EXPECT_EQ(a.kind, Kind::NotYet);
    EXPECT_EQ(a.delayMs, 7u);
    // Asked again before the answer went out: the same answer.
    EXPECT_EQ(device.Next(64).kind, Kind::NotYet);
    device.Commit(a);
    // The single "not yet" of "wait 1" was used up by the Commit above, so the single "ready" is
    // due.
    a = device.Next(64);
    EXPECT_EQ(a.kind, Kind::Ready);
    device.Commit(a);
    // A read that wants fewer bytes gets the start, the next one the rest.
    a = device.Next(3);
    EXPECT_EQ(a.kind, Kind::Data);
    EXPECT_EQ(a.data, "ABC");
    device.Commit(a);
    a = device.Next(64);
    EXPECT_EQ(a.data, "DE");
    device.Commit(a);
    a = device.Next(64);
    EXPECT_EQ(a.kind, Kind::Silent);
    device.Commit(a);
    // The silent response also took a place in the queue, and its Commit empties it.
    EXPECT_EQ(device.queued(), 0u);
    // Nothing queued: "not yet" at the poll pace.
    a = device.Next(64);
    // The script has no poll statement, so the default pace applies.
    EXPECT_EQ(a.kind, Kind::NotYet);
    EXPECT_EQ(a.delayMs, kDefaultPollMs);
}

// "ABC" fits both write rules, and the prefix rule wins because it stands first. Echo is switched
// on by the second constructor argument.
TEST(StubScriptTest, FirstMatchingRuleWinsAndUnmatchedWritesEcho) {
    const Script s = Parse(
        "on \"AB\" ...\n  ack 1\n  reply \"prefix\"\n"
        "on \"ABC\"\n  reply \"exact\"\n"
        "on connect\n  reply \"welcome\"\n");
    Device device(s, true);
    device.Connect();
    Device::Answer a = device.Next(64);
    EXPECT_EQ(a.data, "welcome");
    device.Commit(a);

    const Device::Ack ack = device.Write("ABC");
    // The rule's "ack 1" overrides the length: three bytes are written and one is acknowledged.
    // Rule numbers start at 1, and 0 means that no rule matched.
    EXPECT_EQ(ack.count, 1u);
    EXPECT_EQ(ack.rule, 1);
    a = device.Next(64);
    EXPECT_EQ(a.data, "prefix");
    device.Commit(a);

    // "A" is shorter than the prefix "AB", so no rule matches and it becomes the echo, until "xyz"
    // replaces it.
    EXPECT_EQ(device.Write("A").rule, 0);
    EXPECT_EQ(device.Write("xyz").count, 3u);  // the last write is the echo
    a = device.Next(2);
    EXPECT_EQ(a.data, "xy");
    device.Commit(a);
    // This answer is looked at but not committed, so "z" is still there after the reconnect below.
    EXPECT_EQ(device.Next(64).data, "z");

    // A new client gets the connect rule's response, then what the echo still
    // holds: a write in one run and its read in the next meet.
    device.Connect();
    EXPECT_EQ(Take(device).data, "welcome");
    EXPECT_EQ(Take(device).data, "z");
    EXPECT_EQ(device.Next(64).kind, Kind::NotYet);
}

// "Q" matches a rule, so its reply is queued and a new Connect drops it. "echo me" matches none,
// so it is held as the echo and outlives a Connect, but only until it has been read.
TEST(StubScriptTest, AHelloDropsQueuedResponsesButNotTheEcho) {
    const Script s = Parse("on \"Q\"\n  reply \"queued\"\n");
    Device device(s, true);
    device.Connect();
    device.Write("Q");
    device.Connect();
    EXPECT_EQ(device.Next(64).kind, Kind::NotYet);

    device.Write("echo me");
    device.Connect();
    EXPECT_EQ(Take(device).data, "echo me");
    device.Connect();
    EXPECT_EQ(device.Next(64).kind, Kind::NotYet);
}

// The two replies stay separate answers: a read with room for 64 bytes gets "<" alone, and the
// next one gets the written bytes.
TEST(StubScriptTest, ReplyEchoGivesTheMatchedWriteBack) {
    const Script s = Parse("on *\n  reply \"<\"\n  reply echo\n");
    Device device(s, false);
    device.Connect();
    device.Write("data");
    Device::Answer a = device.Next(64);
    EXPECT_EQ(a.data, "<");
    device.Commit(a);
    a = device.Next(64);
    EXPECT_EQ(a.data, "data");
    device.Commit(a);
    // Without --echo an unmatched write is only acknowledged: none here, as * matches all.
    EXPECT_EQ(device.queued(), 0u);
}

TEST(StubScriptTest, ParseBytesReadsHexAndText) {
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(ParseBytes("02 \"AB\" 0d0A", &bytes, &error));
    // The literal is split because a hex escape takes in all hex digits that follow, and A and B
    // would be read as part of it.
    EXPECT_EQ(bytes, "\x02" "AB\r\n");
    // A 0x prefix is not accepted, as x is no hex digit.
    EXPECT_FALSE(ParseBytes("0x41", &bytes, &error));
}

}  // namespace
}  // namespace stubdev
