// The error log: line format, the settings switch, the cut, and that nothing
// a log write meets reaches its caller.
#include <gtest/gtest.h>

#include <string>

#include "diag/error_log.h"
#include "diag/profile_text.h"
#include "support/library_dir.h"

using testkit::LibraryDir;
using testkit::LogEntry;

namespace {

std::string Line(char fill, size_t chars) { return std::string(chars, fill) + "\r\n"; }

// n lines of 100 characters; line k (from 0) is filled with 'A' + k % 26 and
// carries its number, so that kept lines can be told apart.
std::string NumberedLines(int n, int first = 0) {
    std::string text;
    for (int k = first; k < first + n; ++k) {
        char head[16];
        std::snprintf(head, sizeof head, "%06d", k);
        text += head + std::string(94, static_cast<char>('A' + k % 26)) + "\r\n";
    }
    return text;
}

// The size of a file, without reading it.
long long FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// A log of head, then zeros up to zerosEnd, which the file system keeps as a
// hole, then tail.
bool WriteSparseLog(const std::string& path, const std::string& head, long long zerosEnd,
                    const std::string& tail) {
    testkit::WriteFileBytes(path, head);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = zerosEnd;
    DWORD written = 0;
    const bool made = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h) &&
                      WriteFile(h, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr) &&
                      written == tail.size();
    CloseHandle(h);
    return made;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { lib.Load(); }
    void Failure() {
        // Any failure line will do; this one has a fixed name and status.
        WriteLogLine(lib.module(), "%-32s:Status=0x%08x:GetLastError=0x%08x", "Probe", 0x20210001u,
                     0xABu);
    }
    LibraryDir lib{"log"};
};

TEST_F(LogTest, FailureLineHasStampNamePaddingStatusAndCrLf) {
    auto getModuleInfo = lib.Proc<void(__stdcall*)(char*)>("Tandrelo_GetModuleInfo");
    ASSERT_NE(getModuleInfo, nullptr);
    SetLastError(0x4D2);
    getModuleInfo(nullptr);
    EXPECT_EQ(GetLastError(), 0x4D2u);

    const std::string log = lib.ReadLog();
    ASSERT_EQ(log.size(), 102u);
    EXPECT_EQ(log.substr(100), "\r\n");
    EXPECT_EQ(log.substr(26, 74),
              "Tandrelo_GetModuleInfo          :Status=0x20210004:GetLastError=0x000004d2");
    LogEntry entry;
    ASSERT_TRUE(testkit::ParseLogLine(log.substr(0, 100), &entry)) << log;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char year[8];
    std::snprintf(year, sizeof year, "[#%04d/", now.wYear);
    EXPECT_EQ(log.substr(0, 7), year);
}

TEST_F(LogTest, NameLongerThanPaddingIsNotCut) {
    WriteLogLine(lib.module(), "%-32s:Status=0x%08x", "A_name_that_is_longer_than_32_characters", 1u);
    EXPECT_EQ(lib.ReadLog().substr(26), "A_name_that_is_longer_than_32_characters:Status=0x00000001\r\n");
}

TEST_F(LogTest, EnableZeroTouchesNoFile) {
    lib.WriteIni("[ErrorLog]\r\nEnable=0\r\n");
    Failure();
    EXPECT_FALSE(testkit::FileExists(lib.LogPath()));

    lib.WriteIni("[ErrorLog]\r\nEnable=7\r\n");
    Failure();
    EXPECT_EQ(lib.LogLines().size(), 1u);
}

TEST_F(LogTest, EnableZeroLeavesALogOverTheLimitAsItIs) {
    const std::string large = NumberedLines(1100);
    ASSERT_GT(large.size(), 102400u);
    testkit::WriteFileBytes(lib.LogPath(), large);
    lib.WriteIni("[ErrorLog]\r\nEnable=0\r\n");
    Failure();
    EXPECT_EQ(lib.ReadLog(), large);
}

TEST_F(LogTest, NoSettingsFileMeansLogOnAndAppends) {
    Failure();
    Failure();
    EXPECT_EQ(lib.LogLines().size(), 2u);
}

TEST_F(LogTest, InvalidModuleHandleWritesNothing) {
    WriteLogLine(reinterpret_cast<HMODULE>(INVALID_HANDLE_VALUE), "%s", "nothing");
    EXPECT_FALSE(testkit::FileExists(lib.LogPath()));
}

TEST_F(LogTest, LastErrorSurvivesEveryPath) {
    struct Case {
        const char* what;
        void (*prepare)(LibraryDir&);
        HMODULE module;  // null: the library's copy
    };
    const Case cases[] = {
        {"written", [](LibraryDir&) {}, nullptr},
        {"switched off", [](LibraryDir& l) { l.WriteIni("[ErrorLog]\nEnable=0\n"); }, nullptr},
        {"invalid module", [](LibraryDir&) {}, reinterpret_cast<HMODULE>(INVALID_HANDLE_VALUE)},
        {"log is a directory", [](LibraryDir& l) { CreateDirectoryA(l.LogPath().c_str(), nullptr); },
         nullptr},
        {"cut of a large log",
         [](LibraryDir& l) { testkit::WriteFileBytes(l.LogPath(), NumberedLines(1100)); }, nullptr},
    };
    for (const Case& c : cases) {
        LibraryDir each("lasterror");
        each.Load();
        c.prepare(each);
        SetLastError(0xBEEF);
        WriteLogLine(c.module ? c.module : each.module(), "%-32s:Status=0x%08x:GetLastError=0x%08x",
                     "X", 1u, 2u);
        EXPECT_EQ(GetLastError(), 0xBEEFu) << c.what;
    }
}

TEST_F(LogTest, HeldOpenLogDropsTheLineAndLeavesTheFile) {
    testkit::WriteFileBytes(lib.LogPath(), "old\r\n");
    HANDLE holder = CreateFileA(lib.LogPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    SetLastError(77);
    Failure();
    EXPECT_EQ(GetLastError(), 77u);
    CloseHandle(holder);
    EXPECT_EQ(lib.ReadLog(), "old\r\n");
}

TEST_F(LogTest, LogThatCannotBeOpenedDropsTheLine) {
    // A directory in the log's place: neither the cut nor the append can open
    // it. (Read-only attributes and directories stop no one who runs as root,
    // as the tests do under Wine.)
    ASSERT_TRUE(CreateDirectoryA(lib.LogPath().c_str(), nullptr));
    SetLastError(78);
    Failure();
    EXPECT_EQ(GetLastError(), 78u);
    EXPECT_TRUE(GetFileAttributesA(lib.LogPath().c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(LogTest, LogOfExactlyTheLimitIsNotCut) {
    // 1000 lines of 102 bytes and one of 400: 102400 bytes.
    const std::string prepared = NumberedLines(1000) + Line('z', 398);
    ASSERT_EQ(prepared.size(), 102400u);
    testkit::WriteFileBytes(lib.LogPath(), prepared);
    Failure();
    const std::string after = lib.ReadLog();
    ASSERT_EQ(after.size(), 102400u + 102u);
    EXPECT_EQ(after.substr(0, prepared.size()), prepared);

    // Now larger than the limit: the next line cuts first. Size 102502, so
    // lines whose end lies beyond 102502 - 81920 = 20582 stay: line k ends at
    // 102 * (k + 1), so lines 201 (ends at 20604) to 999 stay, then the
    // 400-byte line, the first probe line and the new one.
    Failure();
    const std::string cut = lib.ReadLog();
    const std::string expectedHead = NumberedLines(799, 201) + Line('z', 398);
    ASSERT_GE(cut.size(), expectedHead.size() + 204);
    EXPECT_EQ(cut.substr(0, expectedHead.size()), expectedHead);
    EXPECT_EQ(cut.size(), expectedHead.size() + 204);
    LogEntry first, second;
    EXPECT_TRUE(testkit::ParseLogLine(cut.substr(expectedHead.size(), 100), &first));
    EXPECT_TRUE(testkit::ParseLogLine(cut.substr(expectedHead.size() + 102, 100), &second));
    EXPECT_EQ(second.name, "Probe");
}

TEST_F(LogTest, CutKeepsOnlyTheTailPiecesOfALineAcrossTheBoundary) {
    // A 600-character line whose pieces end at 20655 (dropped), 20910 and
    // 21002 (kept) against a boundary of 102655 - 81920 = 20735. So the cut
    // file starts with the line's characters 255 and on.
    const std::string head = NumberedLines(200) + std::string(255, 'a') + std::string(255, 'b') +
                             std::string(90, 'c') + "\r\n";
    std::string prepared = head + NumberedLines(800, 200);
    // Pad so that the size is exactly 102655: 20400 + 602 + 81600 = 102602,
    // plus a 51-character line.
    prepared += Line('p', 51);
    ASSERT_EQ(prepared.size(), 102655u);
    testkit::WriteFileBytes(lib.LogPath(), prepared);
    Failure();
    const std::string expected =
        std::string(255, 'b') + std::string(90, 'c') + "\r\n" + NumberedLines(800, 200) + Line('p', 51);
    const std::string cut = lib.ReadLog();
    EXPECT_EQ(cut.substr(0, expected.size()), expected);
    EXPECT_EQ(cut.size(), expected.size() + 102);
}

TEST_F(LogTest, CutCountsTheLongLinesPiecesFromWhereTheLineBegins) {
    // A line of 10200 characters, whose start lies three read blocks before
    // the boundary of 112202 - 81920 = 30282: that is 9882 characters into the
    // line, in its piece 38 (characters 9690 to 9944). Each piece has a letter
    // of its own.
    std::string line;
    for (int i = 0; i < 10200; ++i) line += static_cast<char>('a' + i / 255 % 26);
    const std::string prepared = NumberedLines(200) + line + "\r\n" + NumberedLines(800, 200);
    ASSERT_EQ(prepared.size(), 112202u);
    testkit::WriteFileBytes(lib.LogPath(), prepared);
    Failure();
    const std::string expected = line.substr(38 * 255) + "\r\n" + NumberedLines(800, 200);
    const std::string cut = lib.ReadLog();
    EXPECT_EQ(cut.substr(0, expected.size()), expected);
    EXPECT_EQ(cut.size(), expected.size() + 102);
}

TEST_F(LogTest, CutOfAHugeLogReadsOnlyItsTail) {
    // Sparse files beyond what a signed 32-bit size holds. Read from the start,
    // each would take tens of seconds.
    const long long kGiB = 1LL << 30;
    struct Case {
        const char* what;
        long long zerosEnd;
        int tailLines;  // lines of 102 bytes after the zeros
    };
    const Case cases[] = {
        {"2 GiB of zeros, then lines", 2 * kGiB, 1000},
        {"4 GiB of zeros, then lines", 4 * kGiB, 1000},
        {"lines, then 4 GiB of zeros", 4 * kGiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteSparseLog(lib.LogPath(), NumberedLines(50), c.zerosEnd,
                                   NumberedLines(c.tailLines, 5000)));
        const DWORD start = GetTickCount();
        Failure();
        EXPECT_LT(GetTickCount() - start, 3000u);
        const long long size = FileSize(lib.LogPath());
        ASSERT_LT(size, 1 << 20) << "not cut";
        // The lines whose end lies within the last 81920 bytes: line k ends
        // 102 * (k + 1) bytes after the zeros, of 102000, so lines 196 on. In
        // the zeros every piece is empty.
        const std::string kept = c.tailLines == 0 ? "" : NumberedLines(804, 5196);
        const std::string cut = lib.ReadLog();
        EXPECT_EQ(cut.substr(0, kept.size()), kept);
        ASSERT_EQ(cut.size(), kept.size() + 102);
        LogEntry entry;
        EXPECT_TRUE(testkit::ParseLogLine(cut.substr(kept.size(), 100), &entry));
        EXPECT_EQ(entry.name, "Probe");
    }
}

// The DLL's own failure line, so that these run against any build of it.
void DllFailure(const LibraryDir& lib) {
    auto getModuleInfo = lib.Proc<void(__stdcall*)(char*)>("Tandrelo_GetModuleInfo");
    ASSERT_NE(getModuleInfo, nullptr);
    getModuleInfo(nullptr);
}

// The log is the kept text and then one new failure line.
void ExpectKeptThenLine(const std::string& log, const std::string& kept) {
    EXPECT_EQ(log.substr(0, kept.size()) == kept, true) << "kept " << log.size() << " bytes";
    ASSERT_EQ(log.size(), kept.size() + 102);
    LogEntry entry;
    EXPECT_TRUE(testkit::ParseLogLine(log.substr(kept.size(), 100), &entry));
    EXPECT_EQ(entry.name, "Tandrelo_GetModuleInfo");
}

TEST_F(LogTest, CutKeepsItsLinesWhateverBytesTheyHold) {
    // 1275 lines of 102 bytes, 130050 bytes: lines that end after byte
    // 130050 - 81920 = 48130 stay, that is lines 471 on. The odd byte lies at
    // 60000, in line 588.
    struct Case {
        const char* what;
        char odd;
        bool dropped;  // the odd byte is no text and goes
    };
    const Case cases[] = {
        {"0x1A, which ends a file read as text", '\x1a', false},
        {"a lone CR", '\r', false},
        {"a NUL", '\0', true},
        {"0xFF", '\xff', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string prepared = NumberedLines(1275);
        prepared[60000] = c.odd;
        testkit::WriteFileBytes(lib.LogPath(), prepared);
        DllFailure(lib);
        std::string kept = prepared.substr(471 * 102);
        if (c.dropped) kept.erase(60000 - 471 * 102, 1);
        ExpectKeptThenLine(lib.ReadLog(), kept);
    }
}

TEST_F(LogTest, CutKeepsTheLineAfterZeros) {
    // Sparse files of zeros, then one line: the zeros are no line and go; the
    // line stays.
    const long long kMiB = 1LL << 20;
    const long long sizes[] = {200 * kMiB, 4096 * kMiB};
    for (const long long zeros : sizes) {
        SCOPED_TRACE(zeros);
        ASSERT_TRUE(WriteSparseLog(lib.LogPath(), "", zeros, NumberedLines(1, 7)));
        DllFailure(lib);
        ExpectKeptThenLine(lib.ReadLog(), NumberedLines(1, 7));
    }
}

TEST_F(LogTest, OnlyAZeroNumberSwitchesTheLogOff) {
    // The value is read as the profile functions read a number (blanks, a
    // sign, a 0x/0o/0b prefix, digits), at any size.
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {
        {"0", false},          {"00", false},        {"-0", false},        {"0x0", false},
        {"abc", false},        {"0x", false},        {" 0 ", false},       {"1", true},
        {"4294967296", true},  {"-1", true},         {"0x1", true},        {"\"1\"", true},
        {"18446744073709551616", true},              {"", true},           {"12abc", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Enable=") + c.value);
        DeleteFileA(lib.LogPath().c_str());
        lib.WriteIni(std::string("[ErrorLog]\r\nEnable=") + c.value + "\r\n");
        DllFailure(lib);
        EXPECT_EQ(testkit::FileExists(lib.LogPath()), c.on);
    }
}

TEST(SiblingPathTest, ModuleSiblingPathUsesTheModulesOwnName) {
    LibraryDir lib("sibling");
    lib.Load();
    WidePath path;
    ASSERT_TRUE(ModuleSiblingPath(lib.module(), L".ini", &path));
    char narrow[MAX_PATH * 2];
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr), 0);
    EXPECT_STRCASEEQ(narrow, lib.IniPath().c_str());
    EXPECT_FALSE(ModuleSiblingPath(reinterpret_cast<HMODULE>(0x10), L".ini", &path));
    EXPECT_TRUE(path.empty());
}

}  // namespace
