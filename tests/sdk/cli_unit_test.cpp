// The pure parts of tandrelo.exe: its command line, what it prints, and the
// claim names it looks for, checked against the library's own code where the
// two must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/strcode.h"
#include "command_line.h"
#include "device/claim_name.h"
#include "device/device_types.h"
#include "format.h"
#include "tandrelo.h"
#include "transport/stub.h"

namespace {

using cli::Command;
using cli::Invocation;
using cli::ParseCommandLine;

// Each case pairs a command line with the whole Invocation it must give. The four common fields go
// through make. Cases that need others are pushed first and then patched through cases.back(), so
// a patch line must directly follow the push_back it belongs to.
TEST(CommandLineTest, ValidCommandLinesSayWhatToDo) {
    struct Case {
        std::vector<std::string> args;
        Invocation expected;
    };
    // Fields not set here keep Invocation's own defaults, so comparing every field below also
    // shows that an option left out of the command line changes nothing.
    const auto make = [](Command command, int32_t type = 0, std::string text = "", uint32_t count = 0) {
        Invocation inv;
        inv.command = command;
        inv.type = type;
        inv.text = text;
        inv.count = count;
        return inv;
    };
    // A leading minus does not make -2 an option, since it is read as TYPE. After "--" even "--x"
    // is plain text. COUNT may be hexadecimal, so 0x10 becomes 16, and 1048576 is the largest
    // COUNT accepted; one more is refused in MistakesAreNamed.
    std::vector<Case> cases = {
        {{"--help"}, make(Command::Help)},
        {{"--version"}, make(Command::Version)},
        {{"types"}, make(Command::Types)},
        {{"list"}, make(Command::List)},
        {{"send", "-2", "[STX]A[ETX]"}, make(Command::Send, -2, "[STX]A[ETX]")},
        {{"send", "14", "--", "--x"}, make(Command::Send, 14, "--x")},
        {{"recv", "8", "0x10"}, make(Command::Recv, 8, "", 16)},
        {{"xfer", "0", "ABC", "1048576"}, make(Command::Xfer, 0, "ABC", 1048576)},
        {{"log"}, make(Command::Log)},
    };
    // --help after a command becomes the Help command with that command as its topic, the same
    // result as "help" followed by the name. The missing TYPE, TEXT and COUNT of xfer are then no
    // mistake.
    cases.push_back({{"xfer", "--help"}, make(Command::Help)});
    cases.back().expected.topic = "xfer";
    cases.push_back({{"help", "recv"}, make(Command::Help)});
    cases.back().expected.topic = "recv";
    // A value may follow its option after "=" or as the next argument. The word infinite becomes
    // 0xFFFFFFFF, the largest value 32 bits can hold.
    cases.push_back({{"recv", "9", "4", "--timeout=infinite", "--pipe", "1"}, make(Command::Recv, 9, "", 4)});
    cases.back().expected.timeoutMs = 0xFFFFFFFF;
    cases.back().expected.pipe = 1;
    // Options may also stand before the command, so whether an option suits its command can be
    // judged only once the command is known.
    cases.push_back({{"--timeout", "500", "recv", "-1", "4"}, make(Command::Recv, -1, "", 4)});
    cases.back().expected.timeoutMs = 500;
    // --chunked takes no value and must not swallow the argument after it: --raw still has to be
    // seen as an option with out.bin as its value.
    cases.push_back({{"recv", "8", "4096", "--chunked", "--raw", "out.bin"}, make(Command::Recv, 8, "", 4096)});
    cases.back().expected.chunked = true;
    cases.back().expected.rawFile = "out.bin";
    cases.push_back({{"stream", "-2", "--pipe", "1"}, make(Command::Stream, -2)});
    cases.back().expected.pipe = 1;
    // The file stands in for TEXT, so leaving TEXT out is valid here and text stays empty.
    cases.push_back({{"send", "8", "--raw=in.bin"}, make(Command::Send, 8)});
    cases.back().expected.rawFile = "in.bin";
    cases.push_back({{"xfer", "2", "A", "4", "--path", "\\\\?\\usb#x"}, make(Command::Xfer, 2, "A", 4)});
    cases.back().expected.path = "\\\\?\\usb#x";
    cases.push_back({{"watch", "-1"}, make(Command::Watch, -1)});
    cases.push_back({{"watch", "-2", "--for", "1500"}, make(Command::Watch, -2)});
    cases.back().expected.watchMs = 1500;
    // With --raw the second positional argument of xfer is COUNT, not TEXT: 8 ends up in count and
    // text stays empty, although the option sits between TYPE and COUNT.
    cases.push_back({{"xfer", "10", "--raw", "in.bin", "8"}, make(Command::Xfer, 10, "", 8)});
    cases.back().expected.rawFile = "in.bin";
    // tailGiven records that the option was present, apart from its number; the plain log case
    // above expects it at its default.
    cases.push_back({{"log", "--tail", "5"}, make(Command::Log)});
    cases.back().expected.tail = 5;
    cases.back().expected.tailGiven = true;

    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        const cli::ParseResult result = ParseCommandLine(c.args);
        // A refused command line ends the test here, because the fields of a failed parse say
        // nothing. The field checks below use EXPECT, so one run reports every field that differs.
        ASSERT_TRUE(result.ok) << line << ": " << result.error;
        const Invocation& got = result.invocation;
        const Invocation& want = c.expected;
        EXPECT_EQ(got.command, want.command) << line;
        EXPECT_EQ(got.topic, want.topic) << line;
        EXPECT_EQ(got.type, want.type) << line;
        EXPECT_EQ(got.text, want.text) << line;
        EXPECT_EQ(got.count, want.count) << line;
        EXPECT_EQ(got.timeoutMs, want.timeoutMs) << line;
        EXPECT_EQ(got.pipe, want.pipe) << line;
        EXPECT_EQ(got.path, want.path) << line;
        EXPECT_EQ(got.watchMs, want.watchMs) << line;
        EXPECT_EQ(got.rawFile, want.rawFile) << line;
        EXPECT_EQ(got.chunked, want.chunked) << line;
        EXPECT_EQ(got.tail, want.tail) << line;
        EXPECT_EQ(got.tailGiven, want.tailGiven) << line;
    }
}

// Each message must point at the first thing wrong. A bare send complains of TYPE before TEXT, and
// "xfer 8 4" reads 4 as TEXT and so misses COUNT. The limits are tried just outside: 0 and 1048577
// for COUNT, and 4294967296 for --timeout, which is 2^32 and would wrap to 0 if it were cut to 32
// bits.
TEST(CommandLineTest, MistakesAreNamed) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"bogus"}, "unknown command 'bogus'"},
        {{"list", "--bogus"}, "unknown option --bogus"},
        {{"--timeout", "5"}, "no command given before --timeout"},
        {{"--version", "list"}, "--version takes no command"},
        {{"help", "nope"}, "help: no command 'nope'"},
        {{"types", "--timeout", "5"}, "types: --timeout is not an option of types"},
        {{"list", "extra"}, "list: too many arguments (from 'extra')"},
        {{"watch"}, "watch: TYPE is missing"},
        {{"watch", "8", "--path", "x"}, "watch: --path is not an option of watch"},
        {{"list", "--for", "5"}, "list: --for is not an option of list"},
        {{"send", "8"}, "send: TEXT is missing"},
        {{"send"}, "send: TYPE is missing"},
        {{"send", "8", "a", "b"}, "send: too many arguments (from 'b')"},
        {{"send", "8", "a", "--raw", "f"}, "send: give TEXT or --raw FILE, not both"},
        {{"send", "-3", "a"}, "send: TYPE must be a number from -2 to 14, not '-3'"},
        {{"send", "1x", "a"}, "send: TYPE must be a number from -2 to 14, not '1x'"},
        {{"send", "8", "a", "--pipe", "0"}, "send: --pipe would change nothing"},
        {{"send", "8", "a", "--chunked"}, "send: --chunked is not an option of send"},
        {{"recv", "8", "0"}, "recv: COUNT must be a number of bytes from 1 to 1048576, not '0'"},
        {{"recv", "8", "1048577"}, "recv: COUNT must be a number of bytes from 1 to 1048576"},
        {{"recv", "8", "-4"}, "recv: COUNT must be"},
        {{"recv", "8", "4", "--pipe", "2"}, "recv: --pipe takes 0 or 1, not '2'"},
        {{"recv", "8", "4", "--timeout"}, "--timeout needs a value"},
        {{"recv", "8", "4", "--timeout", "4294967296"}, "recv: --timeout takes milliseconds"},
        {{"recv", "8", "4", "--timeout", "-1"}, "recv: --timeout takes milliseconds"},
        {{"recv", "8", "4", "--chunked", "--pipe", "1"}, "recv: --chunked receives on pipe 0 only"},
        {{"recv", "8", "4", "--chunked=yes"}, "--chunked takes no value"},
        {{"recv", "8", "4", "--raw="}, "recv: --raw needs a file name"},
        {{"xfer", "8", "4"}, "xfer: COUNT is missing"},
        {{"log", "--tail", "x"}, "log: --tail takes a number of lines, not 'x'"},
    };
    for (const auto& c : cases) {
        const cli::ParseResult result = ParseCommandLine(c.args);
        EXPECT_FALSE(result.ok) << c.error;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Table entries may therefore stop early, as "recv: COUNT must be" does, and leave
        // the rest of the message free.
        EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << "got: " << result.error;
        // A named mistake is answered by its message alone; the usage is kept for the empty
        // command line.
        EXPECT_FALSE(result.showUsage) << c.error;
    }
    // Nothing at all is a mistake too, answered with the usage.
    const cli::ParseResult empty = ParseCommandLine({});
    EXPECT_FALSE(empty.ok);
    EXPECT_TRUE(empty.showUsage);
}

TEST(CommandLineTest, HelpCoversEveryCommandAndTheExitCodeOfEveryStatus) {
    const std::string tool = cli::HelpText("");
    for (const char* command : {"types", "list", "send", "recv", "xfer", "log", "help"}) {
        // The line break and two spaces in front and the space behind tie the match to an entry of
        // the command list, so a mention of the word inside a sentence does not count.
        EXPECT_NE(tool.find(std::string("\n  ") + command + " "), std::string::npos) << command;
        EXPECT_EQ(cli::HelpText(command).rfind(std::string("Usage: tandrelo ") + command, 0), 0u)
            << command;
    }
    // An unknown name gives an empty text, not the general help, so a caller can tell that there
    // is no such topic.
    EXPECT_EQ(cli::HelpText("nope"), "");
    for (StatusCode status : {IoError, NoDevice, BadHandle, BadParameter, NoMemory, NoEvent,
                              DeviceBusy, Timeout}) {
        // The expected entry is built from the exit code function and the library's own status
        // name, so the help fails here if either changes without it.
        const std::string entry = std::to_string(cli::ExitCodeFor(status)) + "  " +
                                  Tandrelo_GetStatusName(status);
        EXPECT_NE(tool.find(entry), std::string::npos) << entry;
    }
    // These codes do not come from the statuses listed above. The numbers are right-aligned in
    // four columns, which is why 19 has one space fewer in front than 0.
    for (const char* line : {"   0  done", "   1  the command line is wrong",
                             "   2  a file could not be read or written", "  19  a status"}) {
        EXPECT_NE(tool.find(line), std::string::npos) << line;
    }
}

// Eight statuses must get eight different codes within 10 to 17, so each code in that range is
// used exactly once. A new status needs a wider range here and its own line in the help.
TEST(FormatTest, ExitCodesTellTheStatusesApartAndAvoidTheCrashCodes) {
    std::vector<int> seen;
    for (StatusCode status : {IoError, NoDevice, BadHandle, BadParameter, NoMemory, NoEvent,
                              DeviceBusy, Timeout}) {
        const int code = cli::ExitCodeFor(status);
        EXPECT_GE(code, 10);
        EXPECT_LE(code, 17);
        for (int other : seen) EXPECT_NE(code, other);
        seen.push_back(code);
    }
    EXPECT_EQ(cli::ExitCodeFor(Ok), 0);
    EXPECT_EQ(cli::ExitCodeFor(0x20210007), cli::kExitUnknownStatus);
    // A small unknown status must not pass through as the exit code: 1 already means that the
    // command line is wrong.
    EXPECT_EQ(cli::ExitCodeFor(1), cli::kExitUnknownStatus);
}

// An opening bracket is written as [5B], since it would otherwise start a code, while a closing
// one stands for itself. Byte 0x0C has the control name FF, which is also the hexadecimal form of
// 0xFF, so it is written [FF*] to keep the two apart. Space to ~ stay as they are, and 0x7F and
// above become hexadecimal.
TEST(FormatTest, DecodedTextIsStrcodeThatSendsTheSameBytes) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"\x02PING\x03", "[STX]PING[ETX]"},
        {std::string("\0\x0c\xff", 3), "[NUL][FF*][FF]"},
        {"a[b]", "a[5B]b]"},
        {"\x7f\x80 ~", "[7F][80] ~"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::Decoded(c.bytes), c.text);

    // All 256 byte values go through Decoded and back through the library's encoder, which catches
    // any byte whose text would send something else.
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    const std::string text = cli::Decoded(every);
    std::vector<uint8_t> encoded(text.size());
    // No byte takes less than one character of text, so a buffer as long as the text is large
    // enough. The encoder fills it before resize cuts it to the count returned.
    encoded.resize(EncodeStrcode(text.c_str(), text.size(), encoded.data()));
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), every);
}

TEST(FormatTest, ReceivedStrcodeIsWhatTheLibraryWrites) {
    std::string bytes = "\x02\x41\x03";
    for (int b = 0; b < 256; b += 7) bytes += static_cast<char>(b);
    // Each byte becomes four characters, such as [02], and one more is needed for the terminator,
    // because the result is read below as a C string. The 3 fixed bytes and the 37 from the loop
    // need 161.
    std::vector<char> library(bytes.size() * 4 + 1);
    DecodeStrcode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), library.data());
    EXPECT_EQ(cli::AsReceivedStrcode(bytes), library.data());
    // In this form even a printable byte is written as hexadecimal: 0x41 becomes [41], where
    // Decoded would give A.
    EXPECT_EQ(cli::AsReceivedStrcode("\x02\x41\x03"), "[02][41][03]");
    // And back, for recv's hex dump: every byte value.
    EXPECT_EQ(cli::FromReceivedStrcode(library.data()), bytes);
    EXPECT_EQ(cli::FromReceivedStrcode(""), "");
}

// An unknown status counts as not coming from a failed OS call, so no OS error is quoted for it.
TEST(FormatTest, OnlyStatusesFromAFailedOsCallQuoteTheOsError) {
    const struct {
        uint32_t status;
        bool quoted;
    } cases[] = {{IoError, true},       {NoEvent, true},     {BadParameter, false},
                 {BadHandle, false},    {NoDevice, false},   {NoMemory, false},
                 {DeviceBusy, false},   {Timeout, false},    {0x12345678, false}};
    for (const auto& c : cases) EXPECT_EQ(cli::StatusHasOsError(c.status), c.quoted) << c.status;
    EXPECT_EQ(cli::ByteCount(0), "0 bytes");
    EXPECT_EQ(cli::ByteCount(1), "1 byte");
    EXPECT_EQ(cli::ByteCount(2), "2 bytes");
}

TEST(FormatTest, HexDumpShowsSixteenBytesALine) {
    EXPECT_EQ(cli::HexDump(""), "");
    EXPECT_EQ(cli::HexDump("\x02PING\x03"),
              "0000  02 50 49 4e 47 03                                 |.PING.|\n");
    // Seventeen bytes are one more than a line holds, so the last, 0x4E, starts a second line at
    // offset 0010. Its hexadecimal part is padded to full width to keep the text column in place.
    std::string bytes;
    for (int b = 0x3e; b < 0x3e + 17; ++b) bytes += static_cast<char>(b);
    EXPECT_EQ(cli::HexDump(bytes),
              "0000  3e 3f 40 41 42 43 44 45  46 47 48 49 4a 4b 4c 4d  |>?@ABCDEFGHIJKLM|\n"
              "0010  4e                                                |N|\n");
}

// The filled cells are the received share of the width: 1024 of 4096 over 8 cells gives 2. The
// count is right-aligned in eight columns. When more arrives than was asked for, the bar stays at
// its width while the number shows the true 5000.
TEST(FormatTest, ProgressBarFillsWithTheBytesReceived) {
    EXPECT_EQ(cli::ProgressBar(0, 4096, 8), "[........]       0 / 4096 bytes");
    EXPECT_EQ(cli::ProgressBar(1024, 4096, 8), "[##......]    1024 / 4096 bytes");
    EXPECT_EQ(cli::ProgressBar(4096, 4096, 8), "[########]    4096 / 4096 bytes");
    EXPECT_EQ(cli::ProgressBar(5000, 4096, 4), "[####]    5000 / 4096 bytes");
}

// The tool finds claims by name, so its names must be the library's own,
// shortened long paths included.
TEST(FormatTest, ClaimNamesAreTheLibrarysOwn) {
    // The two paths made from this differ only in their last character, so shortening by cutting
    // off the end would give both devices one claim name.
    const std::string longPrefix = "\\\\?\\usb#vid_3b5d&pid_7a10#" + std::string(240, 'x');
    const std::vector<std::string> paths = {
        "\\\\.\\Kestrune0",
        "DALVORN Stub Device",
        "\\\\?\\usb#vid_3b5d&pid_7a10#5&1&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
        std::string(249, 'p'),
        std::string(250, 'p'),
        longPrefix + "A",
        longPrefix + "B",
    };
    std::vector<std::string> names;
    for (const std::string& path : paths) {
        // The call passes no length, so the buffer must have the size the library's constant
        // gives.
        char library[kClaimNameChars];
        BuildClaimName(path.c_str(), library);
        EXPECT_EQ(cli::ClaimName(path), library) << path;
        names.push_back(library);
    }
    // A fixed text pins the format itself, which comparing the two functions cannot do if both
    // change alike: the path goes between the brackets with each backslash turned into @.
    EXPECT_EQ(names[0], "Mervalun[@@.@Kestrune0]");
    EXPECT_NE(names[5], names[6]);
}

TEST(FormatTest, TheTypeTableMarksExactlyTheTypesWithPaths) {
    const std::vector<cli::TypeInfo>& table = cli::TypeTable();
    // The loop below indexes the table directly, so a wrong size has to stop the test first. Types
    // -2 to 14 make 17 rows, and adding 2 turns them into rows 0 to 16.
    ASSERT_EQ(table.size(), 17u);
    for (int32_t type = -2; type <= 14; ++type) {
        const cli::TypeInfo& row = table[type + 2];
        EXPECT_EQ(row.type, type);
        EXPECT_EQ(row.devices, FindType(type)->source != PathSource::None) << type;
    }
}

// An empty list gives a sentence without the heading. A missing VID:PID or serial is shown as a
// dash so the columns stay readable, and a note gets an indented line of its own below its device,
// left out when the note is empty.
TEST(FormatTest, DeviceListShowsStateAndNotes) {
    EXPECT_EQ(cli::FormatDevices({}), "No devices found.\n");
    EXPECT_EQ(cli::FormatDevices({{2, 0, "held", "\\\\?\\usb#x", "", "3b5d:7a10", "tdsim1"},
                                  {-2, 0, "free", "DALVORN Stub Device", "note", "", ""}}),
              "TYPE  INSTANCE  STATE    VID:PID    SERIAL            PATH\n"
              "   2         0  held     3b5d:7a10  tdsim1            \\\\?\\usb#x\n"
              "  -2         0  free     -          -                 DALVORN Stub Device\n"
              "                         note\n");
}

// A line break ends a line and does not start another: the last line of "a\nb\nc\n" is "c\n", not
// an empty one. An unfinished last line still counts, and asking for more lines than there are
// returns the whole text.
TEST(FormatTest, LastLinesKeepsTheEndOfTheText) {
    const struct {
        const char* text;
        uint32_t n;
        const char* expected;
    } cases[] = {
        {"a\nb\nc\n", 0, ""}, {"a\nb\nc\n", 1, "c\n"},   {"a\nb\nc\n", 2, "b\nc\n"},
        {"a\nb\nc\n", 9, "a\nb\nc\n"}, {"a\nb\nc", 1, "c"},       {"", 3, ""},
        {"\n\n", 1, "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::LastLines(c.text, c.n), c.expected) << c.text << c.n;
}

// Only agreement is tested, not which hosts are usable, so the library may change its rule as long
// as the tool follows. The unqualified name is the library's function. Lengths 228 and 229 are
// tried side by side to catch limits that differ by one.
TEST(FormatTest, StubHostsAreJudgedAsTheLibraryJudgesThem) {
    for (const std::string& host :
         {std::string("."), std::string("server-2"), std::string(""), std::string(228, 'h'),
          std::string(229, 'h'), std::string("a\\b"), std::string("a/b"), std::string("10.0.0.7")}) {
        EXPECT_EQ(cli::IsUsableStubHost(host), IsUsableStubHost(host.c_str())) << host;
    }
}

}  // namespace
