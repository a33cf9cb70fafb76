// Side-by-side timing: the library against raw Win32 I/O on the same device,
// alternated A B A B in one run, reported as the median of per-pair ratios.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/process_stats.h"
#include "tandrelo.h"

namespace bench {

// One raw overlapped request on the handle, waited for (up to 5 s) and
// collected: the bytes it moved.
inline DWORD RawRequest(HANDLE h, bool read, void* buffer, DWORD length, HANDLE event) {
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD n = 0;
    const BOOL done = read ? ReadFile(h, buffer, length, &n, &ov) : WriteFile(h, buffer, length, &n, &ov);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        WaitForSingleObject(event, 5000);
        GetOverlappedResult(h, &ov, &n, FALSE);
    }
    return n;
}

// Ends the benchmark when its set-up did not work: no figure would mean anything.
inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark setup failed: %s\n", what);
        std::exit(1);
    }
}

inline double Seconds(const std::function<void()>& work, int reps) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = 0; i < reps; ++i) work();
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
}

struct Comparison {
    double medianRatio;  // library time / raw time
    double librarySeconds;
    double rawSeconds;
};

// pairs of (library batch, raw batch), each of reps repetitions.
inline Comparison Compare(const std::function<void()>& library, const std::function<void()>& raw,
                          int pairs, int reps) {
    // One unmeasured batch of each, so that neither pays for warming up.
    Seconds(library, reps);
    Seconds(raw, reps);
    std::vector<double> ratios;
    Comparison c = {0, 0, 0};
    for (int p = 0; p < pairs; ++p) {
        const double a = Seconds(library, reps);
        const double b = Seconds(raw, reps);
        ratios.push_back(a / b);
        c.librarySeconds += a;
        c.rawSeconds += b;
    }
    std::sort(ratios.begin(), ratios.end());
    c.medianRatio = ratios[ratios.size() / 2];
    return c;
}

// Server requests per operation. `<bench>.exe count` runs each operation
// between two named-event markers instead of timing it; scripts/bench.sh runs
// it with the server's trace on, counts the requests between the markers and
// hands the figures to the timed run in the file that TANDRELO_BENCH_COUNTS
// names (lines "key library raw").
inline bool& CountRun() {
    static bool counting = false;
    return counting;
}

inline void StartCountRun(int argc, char** argv) {
    CountRun() = argc > 1 && std::strcmp(argv[1], "count") == 0;
}

inline void Mark(const std::string& name) {
    const HANDLE marker = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (marker != nullptr) CloseHandle(marker);
}

// reps runs of each; a run is perRun operations.
inline void CountRequests(const char* key, const std::function<void()>& library,
                          const std::function<void()>& raw, int reps, int perRun = 1) {
    library();
    raw();
    const std::pair<const char*, const std::function<void()>*> sides[] = {{"library", &library},
                                                                          {"raw", &raw}};
    for (const auto& side : sides) {
        Mark(std::string("TandreloBench|begin|") + key + "|" + side.first + "|" +
             std::to_string(reps * perRun));
        for (int i = 0; i < reps; ++i) (*side.second)();
        Mark("TandreloBench|end");
    }
}

// "requests/op library L, raw R" for key, with "(bound raw+B)
// ok/OVER" when extraBound >= 0; empty when the count run gave nothing.
inline std::string Requests(const char* key, double extraBound = -1) {
    const char* file = std::getenv("TANDRELO_BENCH_COUNTS");
    FILE* in = file != nullptr ? std::fopen(file, "r") : nullptr;
    if (in == nullptr) return "";
    char name[64];
    double library = 0, raw = 0;
    bool found = false;
    while (!found && std::fscanf(in, "%63s %lf %lf", name, &library, &raw) == 3) {
        found = std::strcmp(name, key) == 0;
    }
    std::fclose(in);
    if (!found) return "";
    char text[160];
    const int n = std::snprintf(text, sizeof text, "  requests/op library %.1f, raw %.1f", library, raw);
    if (extraBound >= 0 && n > 0) {
        std::snprintf(text + n, sizeof text - n, " (bound raw+%.0f) %s", extraBound,
                      library <= raw + extraBound ? "ok" : "OVER");
    }
    return text;
}

inline void Print(const char* what, const Comparison& c, int pairs, int reps, double bound,
                  const char* key = nullptr, double requestBound = -1) {
    const std::string requests = key != nullptr ? Requests(key, requestBound) : "";
    std::printf("%-46s ratio %.3f (bound %.2f) %s  [%d x %d, library %.3f s, raw %.3f s]%s\n", what,
                c.medianRatio, bound, c.medianRatio <= bound ? "ok" : "OVER", pairs, reps,
                c.librarySeconds, c.rawSeconds, requests.c_str());
}

// Times library against raw and prints the ratio, or in a count run counts
// their requests over countReps runs under key (and gives a zero comparison).
inline Comparison Measure(const char* key, const char* what, const std::function<void()>& library,
                          const std::function<void()>& raw, int pairs, int reps, double bound,
                          int countReps, double requestBound = -1) {
    if (CountRun()) {
        CountRequests(key, library, raw, countReps);
        return Comparison{0, 0, 0};
    }
    const Comparison c = Compare(library, raw, pairs, reps);
    Print(what, c, pairs, reps, bound, key, requestBound);
    return c;
}

// A raw receive of total bytes in 512-byte reads with two always in flight,
// the way the chunked receive keeps them: start(slot, offset) issues a read
// into the buffer at offset; finish(slot) waits for it and returns its bytes.
template <typename Start, typename Finish>
void RawTwoInFlight(size_t total, Start start, Finish finish) {
    size_t issued = 0, done = 0;
    for (int slot = 0; slot < 2 && issued < total; ++slot, issued += 512) start(slot, issued);
    for (int slot = 0; done < total; slot ^= 1) {
        const size_t n = finish(slot);
        if (n == 0) break;
        done += n;
        if (issued < total) {
            start(slot, issued);
            issued += 512;
        }
    }
}

// bound 0: shown for information, with no bound to meet.
inline void PrintThroughput(const char* what, const Comparison& c, const char* against, double bound,
                            const char* key = nullptr) {
    const double throughput = 1 / c.medianRatio;
    const std::string requests = key != nullptr ? Requests(key) : "";
    if (bound == 0) {
        std::printf("%-46s throughput %.3f of %s%s\n", what, throughput, against, requests.c_str());
        return;
    }
    std::printf("%-46s throughput %.3f of %s (bound >= %.2f) %s%s\n", what, throughput, against, bound,
                throughput >= bound ? "ok" : "UNDER", requests.c_str());
}

// 1 MiB through Tandrelo_RecvDataEx against a raw loop with two 512-byte reads
// in flight (start(slot, into) issues one, finish(slot) collects it) and
// against 512-byte Tandrelo_RecvData calls one after another. queue() makes
// the device send the mebibyte. boundVsCalls 0: shown without a bound. key,
// when given, names the requests per 512-byte chunk against the raw loop.
template <typename Queue, typename Start, typename Finish>
void CompareChunked(const char* what, TandreloDevice handle, Queue queue, Start start, Finish finish,
                    int pairs, double boundVsCalls, const char* key = nullptr) {
    constexpr DWORD kWait = 5000;
    std::vector<char> whole(1024 * 1024);
    auto chunked = [&] {
        queue();
        // The call ends at a full buffer, so the capacity is the reply's size.
        uint32_t n = static_cast<uint32_t>(whole.size());
        Tandrelo_RecvDataEx(handle, whole.data(), &n, kWait, nullptr, 0);
    };
    auto raw = [&] {
        queue();
        RawTwoInFlight(whole.size(), [&](int slot, size_t offset) { start(slot, &whole[offset]); },
                       finish);
    };
    auto oneByOne = [&] {
        queue();
        for (uint32_t got = 0; got < whole.size();) {
            uint32_t n = 512;
            if (Tandrelo_RecvData(handle, &whole[got], &n, kWait) != Ok) break;
            got += n;
        }
    };
    if (CountRun()) {
        if (key != nullptr) CountRequests(key, chunked, raw, 3, static_cast<int>(whole.size() / 512));
        return;
    }
    PrintThroughput(what, Compare(chunked, raw, pairs, 1), "raw, two reads in flight", 0.90, key);
    PrintThroughput(what, Compare(chunked, oneByOne, pairs, 1), "512-byte RecvData calls", boundVsCalls);
}

inline void PrintResources(const char* when, const testkit::ProcessStats& s) {
    std::printf("%-10s handles %lu, threads %lu, private bytes %zu\n", when, s.handles, s.threads,
                s.privateBytes);
}

}  // namespace bench
