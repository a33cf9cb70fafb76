// Several processes, each with several threads, that load the library from one
// directory log at once, while the log is cut and `tandrelo log` reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/library_dir.h"

namespace {

struct Writers {
    int processes;
    int threads;
    int lines;  // per thread
};

// Runs the writers on the DLL of dir while `tandrelo log` reads the log there
// over and over; returns the log's lines.
std::vector<std::string> WriteAtOnce(const testkit::ProgramDir& dir, const Writers& w) {
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (writing) {
            const testkit::Output out = dir.Run({"log", "--tail", "3"});
            EXPECT_EQ(out.exitCode, 0u) << out.err;
            ++reads;
        }
    });
    std::vector<HANDLE> children;
    for (int p = 0; p < w.processes; ++p) {
        children.push_back(testkit::StartChild(
            testkit::ExeDir() + "log_writer.exe",
            "\"" + dir.Path("Tandrelo.dll") + "\" " + std::to_string(w.lines) + " " +
                std::to_string(w.threads) + " " + std::to_string(p + 1)));
    }
    const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(children.size()), children.data(),
                                                TRUE, 120000);
    writing = false;
    reader.join();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    for (HANDLE child : children) {
        DWORD code = 99;
        GetExitCodeProcess(child, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(child);
    }
    EXPECT_GT(reads.load(), 0);

    const std::string log = testkit::ReadFileBytes(dir.LogPath());
    EXPECT_EQ(log.size() % 102, 0u) << "a cut or mixed line";
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + 102 <= log.size(); at += 102) {
        EXPECT_EQ(log.substr(at + 100, 2), "\r\n") << at;
        lines.push_back(log.substr(at, 100));
    }
    return lines;
}

// The numbers each writer's thread wrote, in the order they are in the log.
std::map<unsigned, std::vector<unsigned>> Numbers(const std::vector<std::string>& lines) {
    std::map<unsigned, std::vector<unsigned>> byThread;
    for (const std::string& line : lines) {
        testkit::LogEntry entry;
        EXPECT_TRUE(testkit::ParseLogLine(line, &entry)) << line;
        EXPECT_EQ(entry.name, "Tandrelo_GetModuleInfo");
        EXPECT_EQ(entry.status, 0x20210004u);
        byThread[entry.osError >> 16].push_back(entry.osError & 0xFFFF);
    }
    return byThread;
}

TEST(SharedLogTest, EveryLineOfEveryThreadAndProcessIsKept) {
    // 960 lines of 102 bytes: the log stays below its limit, so every line
    // written must be there.
    const Writers w{3, 4, 80};
    testkit::ProgramDir dir("tandrelo.exe");
    const auto lines = WriteAtOnce(dir, w);
    const auto byThread = Numbers(lines);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(w.processes * w.threads * w.lines));
    EXPECT_EQ(byThread.size(), static_cast<std::size_t>(w.processes * w.threads));
    for (const auto& [thread, numbers] : byThread) {
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(w.lines)) << std::hex << thread;
        for (int i = 0; i < w.lines; ++i) EXPECT_EQ(numbers[i], static_cast<unsigned>(i));
    }
}

TEST(SharedLogTest, CutsAmongWritersDropOnlyTheOldestLines) {
    // 3600 lines: the log is cut a dozen times while they are written. What
    // stays is the newest lines: of each thread, its last line and a run of
    // lines before it with no gap.
    const Writers w{3, 3, 400};
    testkit::ProgramDir dir("tandrelo.exe");
    const auto lines = WriteAtOnce(dir, w);
    EXPECT_GE(lines.size(), 803u);
    EXPECT_LE(lines.size(), 1004u);
    const auto byThread = Numbers(lines);
    EXPECT_EQ(byThread.size(), static_cast<std::size_t>(w.processes * w.threads));
    for (const auto& [thread, numbers] : byThread) {
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), static_cast<unsigned>(w.lines - 1)) << std::hex << thread;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << std::hex << thread << " at " << i;
        }
    }
}

}  // namespace
