// The fault sweep: every scenario run once for each failable call it makes,
// that call failed, each point checked for what must hold after a failure.
//
//   fault_sweep [--short] [scenario...]     runs the sweep, prints the table
//
// Each scenario runs in a worker process of its own (fault_sweep --worker),
// so that a point that hangs or crashes is recorded and the sweep goes on
// after it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "injector.h"
#include "scenarios.h"
#include "support/process_stats.h"

namespace faults {
namespace {

// Private bytes a point may leave behind: the heap grows in steps.
constexpr size_t kPrivateBytesSlack = 1 << 20;
// Points of a scenario in the short form.
constexpr long kShortSamples = 4;
// Longest time a point may take before it counts as hung.
constexpr DWORD kPointLimitMs = 90000;
// When a worker says which call a point that runs on has failed: well before
// the runner gives up on it.
constexpr DWORD kStuckReportMs = kPointLimitMs - 20000;

// The point the worker runs, and when it began (static: the watch outlives
// the worker object at the exit).
std::atomic<long> g_point{0};
std::atomic<DWORD> g_pointStart{0};

std::string Hex(uintptr_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// ---- the worker ------------------------------------------------------------

class Worker {
public:
    Worker(const Scenario& scenario) : scenario_(scenario) {}

    int Main(long first, long samples) {
        const std::vector<std::string> unclassified = Install(world_.module());
        for (const std::string& name : unclassified) std::printf("unclassified %s\n", name.c_str());
        if (!unclassified.empty()) return 2;
        world_.Fresh(scenario_.needs);
        world_.Idle();
        const std::map<std::string, int> cold = testkit::HandleKinds();
        const testkit::ProcessStats coldStats = testkit::Snapshot();
        FindLogSites();
        std::vector<Call> calls;
        for (int i = 0; i < 2; ++i) {
            StartRecording();
            const std::vector<std::string> problems = CleanRun();
            calls = StopRecording();
            if (!problems.empty()) {
                std::printf("setup clean run failed: %s\n", Join(problems).c_str());
                return 3;
            }
        }
        world_.Idle();
        const testkit::ProcessStats warmStats = testkit::SettledSnapshot(coldStats, 2000);
        // What the system keeps from the first use on: not counted as a leak at
        // any point, since each point starts warm.
        // The simulators' objects come back under new names with the new
        // devices: a name counts only where its type has grown.
        const std::map<std::string, int> warm = testkit::HandleKinds();
        std::map<std::string, int> grown;
        for (const auto& [kind, count] : warm) grown[kind.substr(0, kind.find(':'))] += count;
        for (const auto& [kind, count] : cold) grown[kind.substr(0, kind.find(':'))] -= count;
        std::string kept;
        for (const auto& [kind, count] : warm) {
            const auto before = cold.find(kind);
            const int added = count - (before != cold.end() ? before->second : 0);
            if (added > 0 && grown[kind.substr(0, kind.find(':'))] > 0) {
                kept += " " + kind + (added > 1 ? "*" + std::to_string(added) : "");
            }
        }
        std::printf("firstuse handles %+ld threads %+ld:%s\n",
                    static_cast<long>(warmStats.handles) - static_cast<long>(coldStats.handles),
                    static_cast<long>(warmStats.threads) - static_cast<long>(coldStats.threads),
                    kept.empty() ? " none" : kept.c_str());
        if (scenario_.unloads > 0) {
            unloadAllowance_ = scenario_.unloads * BareUnloadHandles();
            std::printf("unload-cost %ld\n", unloadAllowance_);
        }
        const long total = calls_;
        std::printf("total %ld\n", total);
        const HANDLE watch = CreateThread(nullptr, 0, WatchPoints, nullptr, 0, nullptr);
        if (watch != nullptr) CloseHandle(watch);
        for (long n : Points(calls, total, samples, scenario_.shortSpreadOnly)) {
            if (n < first) continue;
            Begin(n);
            Point(n);
        }
        // A run with failures can make more calls than the clean one: the end
        // is the first point that fails nothing.
        for (long n = std::max(first, total + 1);; ++n) {
            Begin(n);
            if (!Point(n)) {
                std::printf("end %ld\n", n);
                return 0;
            }
        }
    }

private:
    static void Begin(long n) {
        g_pointStart = GetTickCount();
        g_point = n;
        std::printf("begin %ld\n", n);
        std::fflush(stdout);
    }

    // A point that runs on long says which call it failed, while the runner
    // still waits for it: a hung point is then known by its failure.
    static DWORD WINAPI WatchPoints(void*) {
        long told = 0;
        for (;;) {
            Sleep(1000);
            const long n = g_point;
            if (n == told || GetTickCount() - g_pointStart < kStuckReportMs) continue;
            const Hit hit = LastHit();
            std::printf("stuck %ld %s %s %s\n", n, hit.happened ? hit.function.c_str() : "none",
                        hit.happened ? hit.dll.c_str() : "-", Hex(hit.siteRva).c_str());
            std::fflush(stdout);
            told = n;
        }
    }

    // The points to fail: every call of the clean run, or in the short form a
    // sample spread over it plus each call site of the functions whose failure
    // once hung a caller (a cancel, a wake, a wait), unless the scenario asks
    // for the spread alone.
    static std::vector<long> Points(const std::vector<Call>& calls, long total, long samples, bool spreadOnly) {
        std::vector<long> points;
        if (samples <= 0) {
            for (long n = 1; n <= total; ++n) points.push_back(n);
            return points;
        }
        static const std::set<std::string> kWatched = {"CancelIo", "CancelIoEx", "WinUsb_AbortPipe",
                                                       "SetEvent", "WaitForSingleObject",
                                                       "WaitForMultipleObjects"};
        const long stride = std::max(1L, total / samples);
        std::set<long> chosen;
        for (long n = 1; n <= total; n += stride) chosen.insert(n);
        // Each site of a watched function once, where the clean run first calls it.
        std::set<uintptr_t> sites;
        for (const Call& call : calls) {
            if (!spreadOnly && call.n <= total && kWatched.count(call.function) != 0 && sites.insert(call.siteRva).second) {
                chosen.insert(call.n);
            }
        }
        points.assign(chosen.begin(), chosen.end());
        return points;
    }

    static std::string Join(const std::vector<std::string>& parts) {
        std::string all;
        for (const std::string& p : parts) all += (all.empty() ? "" : "; ") + p;
        return all;
    }

    // The sites of the log writer: a line written with a small log and with
    // one over the cut's limit.
    void FindLogSites() {
        testkit::LibraryDir& lib = world_.lib();
        StartRecording();
        world_.api().Close(reinterpret_cast<TandreloDevice>(0x1234));
        testkit::WriteFileBytes(lib.LogPath(), std::string(120000, '\n'));
        world_.api().Close(reinterpret_cast<TandreloDevice>(0x1234));
        for (const Call& call : StopRecording()) logSites_.insert(call.siteRva);
        testkit::WriteFileBytes(lib.LogPath(), "");
    }

    // Runs the scenario on fresh devices; its problems, with those of the log.
    std::vector<std::string> Once(bool injected) {
        world_.Fresh(scenario_.needs);
        testkit::WriteFileBytes(world_.lib().LogPath(), "");
        Run run(world_, world_.api(), injected, logSites_);
        scenario_.run(run);
        Disarm();
        if (!injected) calls_ = Calls();
        std::vector<std::string> problems = run.problems();
        CheckLog(run, injected, &problems);
        return problems;
    }

    std::vector<std::string> CleanRun() {
        Arm(0);
        return Once(false);
    }

    void CheckLog(const Run& run, bool injected, std::vector<std::string>* problems) {
        std::vector<std::pair<std::string, StatusCode>> got;
        for (const std::string& line : world_.lib().LogLines()) {
            testkit::LogEntry entry;
            if (line.empty()) continue;
            if (!testkit::ParseLogLine(line, &entry)) {
                problems->push_back("a log line of another shape: " + line.substr(0, 60));
                return;
            }
            got.emplace_back(entry.name, static_cast<StatusCode>(entry.status));
        }
        std::vector<std::pair<std::string, StatusCode>> want = run.lines();
        if (run.linesInAnyOrder()) {
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
        }
        if (got == want) return;
        // A failure inside the log writer may cost lines, never add any.
        const Hit hit = LastHit();
        if (injected && hit.happened && logSites_.count(hit.siteRva) != 0) {
            size_t w = 0;
            for (const auto& line : got) {
                while (w < want.size() && want[w] != line) ++w;
                if (w == want.size()) break;
                ++w;
            }
            if (w <= want.size() && got.size() <= want.size()) return;
        }
        std::string text = "log lines: wanted";
        for (const auto& l : want) text += " " + l.first + "/" + std::to_string(l.second);
        text += ", got";
        for (const auto& l : got) text += " " + l.first + "/" + std::to_string(l.second);
        problems->push_back(text);
    }

    struct Attempt {
        Hit hit;
        int leftBehind = 0;
        std::vector<std::string> problems;
        // What the process holds more than before, when it does.
        std::vector<std::string> growth;
        std::string grownKinds;
    };

    // The scenario with call n failed, and what must hold after it. Counted
    // with no device attached before and after, so that the simulators' own
    // objects weigh on neither side.
    Attempt Try(long n) {
        Attempt a;
        ClearFailedReleases();
        world_.Fresh("");
        const std::map<std::string, int> kindsBefore = testkit::HandleKinds();
        const testkit::ProcessStats before = testkit::Snapshot();
        Arm(n);
        a.problems = Once(true);
        a.hit = LastHit();
        if (!a.hit.happened) return a;
        a.leftBehind = ReleaseLeftBehind();
        if (!world_.Idle()) a.problems.push_back("a device still has the host's handle");
        const std::string pending = world_.Pending();
        if (!pending.empty()) a.problems.push_back("pending: " + pending);
        world_.Fresh("");
        // The handles an unload may leave are not waited for: they stay.
        testkit::ProcessStats settled = before;
        settled.handles += unloadAllowance_;
        const testkit::ProcessStats after = testkit::SettledSnapshot(settled);
        if (after.handles > before.handles + unloadAllowance_) {
            a.growth.push_back("handles +" + std::to_string(after.handles - before.handles));
        }
        if (after.threads > before.threads) {
            a.growth.push_back("threads +" + std::to_string(after.threads - before.threads));
        }
        if (after.privateBytes > before.privateBytes + kPrivateBytesSlack) {
            a.growth.push_back("private bytes +" + std::to_string(after.privateBytes - before.privateBytes));
        }
        if (!a.growth.empty()) {
            for (const auto& [kind, count] : testkit::HandleKinds()) {
                const auto was = kindsBefore.find(kind);
                const int added = count - (was != kindsBefore.end() ? was->second : 0);
                if (added > 0) a.grownKinds += " " + kind + (added > 1 ? "*" + std::to_string(added) : "");
            }
        }
        for (const std::string& failed : FailedReleases()) a.problems.push_back("release " + failed);
        for (const std::string& p : CleanRun()) a.problems.push_back("afterwards: " + p);
        return a;
    }

    // Unnamed events, semaphores and thread handles only, as " Event Semaphore*2 Thread".
    static bool OnlyThreadLayerKinds(const std::string& kinds) {
        size_t at = 0;
        while (at < kinds.size()) {
            const size_t end = kinds.find(' ', at + 1);
            std::string kind = kinds.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            kind = kind.substr(0, kind.find('*'));
            if (kind != "Event" && kind != "Semaphore" && kind != "Thread") return false;
            if (end == std::string::npos) break;
            at = end;
        }
        return !kinds.empty();
    }

    // One injection point; false when the run made fewer calls than n. What a
    // point leaves behind is a leak unless the same point run again leaves
    // nothing: the first failure of a kind can make the system or the runtime
    // keep an object for good (the first exception thrown, say).
    bool Point(long n) {
        Attempt a = Try(n);
        if (!a.hit.happened) {
            if (!a.problems.empty()) std::printf("point %ld none - - - %s\n", n, Join(a.problems).c_str());
            return false;
        }
        // A scenario that unloads its own copy meets a new runtime at every
        // run: a failed allocation makes that runtime throw its first
        // exception (nothrow new is a caught throw), and the thread layer's
        // objects for it stay when the copy goes.
        if (!a.growth.empty() && a.problems.empty() && scenario_.unloads > 0 &&
            (a.hit.function == "malloc" || a.hit.function == "calloc" || a.hit.function == "realloc") &&
            OnlyThreadLayerKinds(a.grownKinds)) {
            std::printf("firstuse-at %ld %s in a new copy: %s (%s)\n", n, a.hit.function.c_str(),
                        Join(a.growth).c_str(), a.grownKinds.c_str() + 1);
            a.growth.clear();
        }
        // The debugger-output mutex: the system makes it at the first debugger
        // line a process writes (the library's one line of why a path cannot be
        // used, at a failed module-name call) and keeps it to the end. A
        // worker that starts past the scenario's first such line meets it new.
        const std::string debuggerMutex = "\\BaseNamedObjects\\DBWinMutex";
        if (!a.growth.empty() && a.problems.empty() && a.grownKinds.rfind(" Mutant:", 0) == 0 &&
            a.grownKinds.find(' ', 1) == std::string::npos && a.grownKinds.size() > debuggerMutex.size() &&
            a.grownKinds.compare(a.grownKinds.size() - debuggerMutex.size(), debuggerMutex.size(), debuggerMutex) == 0) {
            std::printf("firstuse-at %ld %s: %s (%s)\n", n, a.hit.function.c_str(), Join(a.growth).c_str(),
                        a.grownKinds.c_str() + 1);
            a.growth.clear();
        }
        if (!a.growth.empty() && a.problems.empty()) {
            const Attempt again = Try(n);
            if (again.hit.happened && again.growth.empty() && again.problems.empty()) {
                std::printf("firstuse-at %ld %s: %s (%s)\n", n, a.hit.function.c_str(), Join(a.growth).c_str(),
                            a.grownKinds.empty() ? "no handle" : a.grownKinds.c_str() + 1);
                a.growth.clear();
            }
        }
        std::vector<std::string> problems = a.growth;
        if (!a.grownKinds.empty() && !problems.empty()) problems.push_back("new:" + a.grownKinds);
        problems.insert(problems.end(), a.problems.begin(), a.problems.end());
        std::printf("point %ld %s %s %s %d %s\n", n, a.hit.function.c_str(), a.hit.dll.c_str(),
                    Hex(a.hit.siteRva).c_str(), a.hit.release ? a.leftBehind : 0,
                    problems.empty() ? "holds" : Join(problems).c_str());
        std::fflush(stdout);
        return true;
    }

    const Scenario& scenario_;
    World world_;
    std::set<uintptr_t> logSites_;
    long calls_ = 0;
    // Handles the scenario's own unloads of a copy leave at every run.
    long unloadAllowance_ = 0;
};

// ---- the runner ------------------------------------------------------------

struct Tally {
    long points = 0;
    long holding = 0;
    long releaseLeaks = 0;
    std::vector<std::string> failing;
    std::string firstUse;  // what the system keeps from the scenario's first run on
    // Points whose first failure made the system keep an object, which the
    // same failure again does not.
    std::vector<std::string> firstUseAt;
    long unloadCost = -1;  // handles a bare load and unload of a copy leaves
};

// Runs a worker from point first; returns the point to go on from, or 0 when
// the scenario is done.
long RunWorker(const std::string& scenario, long first, bool quick, Tally* tally) {
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string command = "\"" + std::string(exe) + "\" --worker " + scenario + " " +
                          std::to_string(first) + " " + std::to_string(quick ? kShortSamples : 0);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return 0;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The worker gets no handle of this program's own output: a system
    // service it happens to start would inherit it and hold it open after
    // every program of the run has ended, and whoever reads it would wait.
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = nullptr;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        tally->failing.push_back("the worker did not start");
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return 0;
    }
    CloseHandle(writeEnd);
    CloseHandle(child.hThread);

    std::string pending;
    long current = 0;
    long next = 0;
    bool ended = false;
    DWORD lastLine = GetTickCount();
    std::string stuck;  // the call failed at the point that runs on
    auto handle = [&](const std::string& line) {
        long n = 0;
        if (line.rfind("stuck ", 0) == 0) {
            stuck = line.substr(6);
            return;
        }
        lastLine = GetTickCount();
        char function[80], dll[32], site[32];
        int left = 0, used = 0;
        if (std::sscanf(line.c_str(), "begin %ld", &n) == 1) {
            current = n;
        } else if (std::sscanf(line.c_str(), "end %ld", &n) == 1) {
            ended = true;
        } else if (std::sscanf(line.c_str(), "point %ld %79s %31s %31s %d %n", &n, function, dll, site, &left,
                               &used) == 5) {
            const std::string verdict = line.substr(used);
            ++tally->points;
            tally->releaseLeaks += left;
            if (verdict == "holds") {
                ++tally->holding;
            } else {
                tally->failing.push_back(std::to_string(n) + " " + function + "@" + site + ": " + verdict);
            }
            current = 0;
        } else if (line.rfind("firstuse ", 0) == 0) {
            tally->firstUse = line.substr(9);
        } else if (std::sscanf(line.c_str(), "unload-cost %ld", &n) == 1) {
            tally->unloadCost = n;
        } else if (line.rfind("firstuse-at ", 0) == 0) {
            tally->firstUseAt.push_back(line.substr(12));
        } else if (std::sscanf(line.c_str(), "total %ld", &n) == 1) {
        } else {
            tally->failing.push_back("worker: " + line);
        }
    };
    for (;;) {
        DWORD available = 0;
        const BOOL peeked = PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr);
        if (peeked && available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (ReadFile(readEnd, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) {
                pending.append(buffer, got);
                size_t eol;
                while ((eol = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, eol);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    pending.erase(0, eol + 1);
                    handle(line);
                }
            }
            continue;
        }
        if (!peeked) break;
        if (WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0) {
            // What it wrote before it ended is read first. The pipe itself may
            // stay open: a process the system starts with a program's first
            // window (the watch thread's) inherits its write end.
            DWORD rest = 0;
            if (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &rest, nullptr) && rest > 0) continue;
            break;
        }
        if (GetTickCount() - lastLine > kPointLimitMs) {
            TerminateProcess(child.hProcess, 99);
            WaitForSingleObject(child.hProcess, INFINITE);
            ++tally->points;
            tally->failing.push_back(std::to_string(current) + ": hung (no answer in " +
                                     std::to_string(kPointLimitMs / 1000) + " s" +
                                     (stuck.rfind(std::to_string(current) + " ", 0) == 0
                                          ? "; failed: " + stuck.substr(stuck.find(' ') + 1)
                                          : "") +
                                     ")");
            next = current != 0 ? current + 1 : 0;
            break;
        }
        Sleep(20);
    }
    DWORD code = 0;
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    CloseHandle(readEnd);
    if (ended || next != 0) return next;
    if (code != 99) {
        if (current != 0) {
            ++tally->points;
            tally->failing.push_back(std::to_string(current) + ": crashed (exit " + Hex(code) + ")");
            return current + 1;
        }
        if (code != 0) tally->failing.push_back("the worker failed with exit " + Hex(code));
    }
    return 0;
}

int RunnerMain(bool quick, std::vector<std::string> names) {
    if (names.empty()) {
        for (const Scenario& s : Scenarios()) names.push_back(s.name);
    }
    std::vector<std::pair<std::string, Tally>> table;
    bool allHold = true;
    for (const std::string& name : names) {
        if (FindScenario(name) == nullptr) {
            std::fprintf(stderr, "no scenario %s\n", name.c_str());
            return 2;
        }
        Tally tally;
        const DWORD start = GetTickCount();
        for (long first = 1; first != 0;) first = RunWorker(name, first, quick, &tally);
        std::printf("%-32s %5ld points %5ld hold %3ld release leaks  %5.1f s\n", name.c_str(), tally.points,
                    tally.holding, tally.releaseLeaks, (GetTickCount() - start) / 1000.0);
        if (!tally.firstUse.empty()) std::printf("    kept from first use: %s\n", tally.firstUse.c_str());
        for (const std::string& f : tally.firstUseAt) std::printf("    kept from the first failure at %s\n", f.c_str());
        if (tally.unloadCost >= 0) {
            std::printf("    a bare load and unload of a copy leaves %ld handles, allowed at every point\n",
                        tally.unloadCost);
        }
        for (const std::string& f : tally.failing) std::printf("    does not hold: %s\n", f.c_str());
        std::fflush(stdout);
        if (!tally.failing.empty() || tally.points == 0) allHold = false;
        table.emplace_back(name, tally);
    }
    std::printf("\n%-32s %7s %7s %9s  %s\n", "scenario", "points", "hold", "rel.leaks", "not holding");
    long points = 0, holding = 0;
    for (const auto& [name, t] : table) {
        std::string list;
        for (const std::string& f : t.failing) list += (list.empty() ? "" : ", ") + f.substr(0, f.find(':'));
        std::printf("%-32s %7ld %7ld %9ld  %s\n", name.c_str(), t.points, t.holding, t.releaseLeaks,
                    list.empty() ? "-" : list.c_str());
        points += t.points;
        holding += t.holding;
    }
    std::printf("%-32s %7ld %7ld\n", "all", points, holding);
    return allHold ? 0 : 1;
}

}  // namespace
}  // namespace faults

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--worker") {
        const faults::Scenario* scenario = faults::FindScenario(argv[2]);
        if (scenario == nullptr) return 2;
        faults::Worker worker(*scenario);
        return worker.Main(std::atol(argv[3]), std::atol(argv[4]));
    }
    bool quick = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--short") {
            quick = true;
        } else {
            names.push_back(argv[i]);
        }
    }
    return faults::RunnerMain(quick, names);
}
