// Two processes that load the library from one directory log at once.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/library_dir.h"

namespace {

HANDLE StartWriter(const std::string& dll, int lines) {
    return testkit::StartChild(testkit::ExeDir() + "log_writer.exe",
                               "\"" + dll + "\" " + std::to_string(lines));
}

TEST(SharedLogTest, TwoWritersNeverLeaveACutOrMixedLine) {
    testkit::LibraryDir lib("shared");
    // Enough lines that the log is cut several times while both write.
    const int kLines = 1500;
    HANDLE writers[2] = {StartWriter(lib.DllPath(), kLines), StartWriter(lib.DllPath(), kLines)};
    ASSERT_NE(writers[0], nullptr);
    ASSERT_NE(writers[1], nullptr);
    ASSERT_EQ(WaitForMultipleObjects(2, writers, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE w : writers) {
        DWORD code = 99;
        GetExitCodeProcess(w, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(w);
    }

    const std::string log = lib.ReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_LE(log.size(), 102400u + 102u);
    EXPECT_EQ(log.size() % 102, 0u);
    const auto lines = lib.LogLines();
    for (const std::string& line : lines) {
        testkit::LogEntry entry;
        ASSERT_TRUE(testkit::ParseLogLine(line, &entry)) << line;
        EXPECT_EQ(entry.name, "Tandrelo_GetModuleInfo");
        EXPECT_EQ(entry.status, 0x20210004u);
    }
}

}  // namespace
