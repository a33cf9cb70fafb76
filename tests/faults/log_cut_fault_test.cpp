// A cut of the error log while the system fails one of the calls it makes, or
// every write: the old lines stay, the cut's tail whole or the old log whole,
// and the new line follows them unless its own append failed.
#include <gtest/gtest.h>

#include <string>

#include "injector.h"
#include "support/library_dir.h"

namespace faults {
namespace {

// n lines of 100 characters, each with its number.
std::string NumberedLines(int n) {
    std::string text;
    for (int k = 0; k < n; ++k) {
        char head[16];
        std::snprintf(head, sizeof head, "%06d", k);
        text += head + std::string(94, static_cast<char>('A' + k % 26)) + "\r\n";
    }
    return text;
}

// What the log holds after one line, against the old log: the cut's tail and
// the line, the old log and the line, or the old log alone.
enum class After { Cut, Appended, Dropped, Damaged };

After Judge(const std::string& log, const std::string& old, const std::string& tail) {
    auto endsInLine = [&](std::size_t from) {
        testkit::LogEntry entry;
        return log.size() == from + 102 && log.substr(from + 100) == "\r\n" &&
               testkit::ParseLogLine(log.substr(from, 100), &entry) &&
               entry.name == "Tandrelo_GetModuleInfo";
    };
    if (log == old) return After::Dropped;
    if (log.compare(0, old.size(), old) == 0 && endsInLine(old.size())) return After::Appended;
    if (log.compare(0, tail.size(), tail) == 0 && endsInLine(tail.size())) return After::Cut;
    return After::Damaged;
}

class LogCutFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_.Load();
        const std::vector<std::string> unclassified = Install(lib_.module());
        ASSERT_TRUE(unclassified.empty()) << unclassified[0];
        moduleInfo_ = lib_.Proc<void(__stdcall*)(char*)>("Tandrelo_GetModuleInfo");
        ASSERT_NE(moduleInfo_, nullptr);
    }
    void TearDown() override { Disarm(); }

    // A log of 112,200 bytes, whose cut keeps its last 804 lines: those that
    // end after byte 112200 - 81920 = 30280.
    void Prepare() {
        testkit::WriteFileBytes(lib_.LogPath(), old_);
        DeleteFileA((lib_.LogPath() + ".cut").c_str());
    }

    testkit::LibraryDir lib_{"cutfault"};
    void(__stdcall* moduleInfo_)(char*) = nullptr;
    const std::string old_ = NumberedLines(1100);
    const std::string tail_ = old_.substr(296 * 102);
};

TEST_F(LogCutFaultTest, EachFailedCallLeavesTheTailOrTheOldLog) {
    Prepare();
    Arm(0);
    StartRecording();
    moduleInfo_(nullptr);
    const std::vector<Call> calls = StopRecording();
    ASSERT_EQ(Judge(lib_.ReadLog(), old_, tail_), After::Cut);
    ASSERT_FALSE(calls.empty());

    for (const Call& call : calls) {
        SCOPED_TRACE(call.function + " #" + std::to_string(call.n));
        Prepare();
        Arm(call.n);
        moduleInfo_(nullptr);
        Disarm();
        ASSERT_TRUE(LastHit().happened);
        // A failed close keeps its object open; let it go before the next round.
        const bool leftOpen = ReleaseLeftBehind() > 0;
        const std::string log = lib_.ReadLog();
        const After after = Judge(log, old_, tail_);
        EXPECT_NE(after, After::Damaged) << log.size();
        // Only the append's own open or write may lose the new line, or no
        // memory or module name before the log is known.
        if (after == After::Dropped) {
            EXPECT_TRUE(call.function == "CreateFileW" || call.function == "WriteFile" ||
                        call.function == "malloc" || call.function == "GetModuleFileNameW");
        }
        if (call.function != "DeleteFileW" && !leftOpen) {
            EXPECT_FALSE(testkit::FileExists(lib_.LogPath() + ".cut"));
        }
    }
}

TEST_F(LogCutFaultTest, AFullDiskKeepsTheOldLog) {
    struct Case {
        const char* what;
        std::vector<std::string> failed;
        After after;
    };
    const Case cases[] = {
        // Nothing can be written: the new line is lost, no old one.
        {"every write fails", {"WriteFile"}, After::Dropped},
        {"the new file cannot be flushed", {"FlushFileBuffers"}, After::Appended},
        {"the new file cannot take the log's place", {"MoveFileExW"}, After::Appended},
        {"no mutex: no cut", {"CreateMutexW"}, After::Appended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare();
        Arm(0);
        ASSERT_TRUE(FailEvery(c.failed));
        moduleInfo_(nullptr);
        Disarm();
        EXPECT_EQ(Judge(lib_.ReadLog(), old_, tail_), c.after);
        EXPECT_FALSE(testkit::FileExists(lib_.LogPath() + ".cut"));
    }
}

}  // namespace
}  // namespace faults
