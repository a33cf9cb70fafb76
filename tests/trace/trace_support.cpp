/*
 * Turns trace files and hand-written expectations into the same text lines, so that a test can
 * compare them with one equality check and get a readable difference. A trace is read, its records
 * are paired into transfers, and these end in the same line format as the expected entries. The
 * expected lines can also be saved beside a copy of the trace for a check outside the test
 * program.
 */
#include "trace_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "support/library_dir.h"

namespace tracetest {

trace::TraceContent ReadTraceFile(const std::string& path) {
    const std::string bytes = testkit::ReadFileBytes(path);
    trace::TraceContent content;
    // A parse failure marks the test as failed but does not stop it, so callers still receive the
    // content as it stands.
    EXPECT_TRUE(trace::ReadTrace(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &content))
        << path << ": " << content.message;
    return content;
}

std::vector<trace::Transfer> TransfersOf(const std::string& path) {
    return trace::PairTransfers(ReadTraceFile(path).records);
}

namespace {

std::string Hex(const std::string& bytes) {
    std::string text;
    char pair[3];
    // The unsigned type matters: a negative char would widen to ffffff80 and the like, and the
    // buffer would keep only its first two digits.
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        text += pair;
    }
    return text.empty() ? "-" : text;
}

}  // namespace

std::string Line(const Expected& e) {
    char head[48];
    std::snprintf(head, sizeof head, "%s %02x %08x ", e.in ? "IN" : "OUT", e.endpoint,
                  static_cast<unsigned>(e.status));
    return head + Hex(e.data);
}

std::vector<std::string> Lines(const std::vector<trace::Transfer>& transfers) {
    std::vector<std::string> lines;
    for (const trace::Transfer& t : transfers) {
        // Open and close entries are dropped here, so expected lists name only bulk and control
        // transfers.
        if (t.kind != trace::Transfer::Kind::Bulk && t.kind != trace::Transfer::Kind::Control) continue;
        // A control transfer's line holds its setup packet before its data.
        const bool control = t.kind == trace::Transfer::Kind::Control;
        lines.push_back(Line({t.in, t.endpoint, t.status, control ? t.setup + t.data : t.data}));
    }
    return lines;
}

std::vector<std::string> Lines(const std::vector<Expected>& expected) {
    std::vector<std::string> lines;
    for (const Expected& e : expected) lines.push_back(Line(e));
    return lines;
}

void KeepForTshark(const std::string& name, const std::string& tracePath,
                   const std::vector<Expected>& expected) {
    char dir[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("TANDRELO_TRACE_KEEP", dir, sizeof dir);
    // Zero covers an unset variable, and a value too long for the buffer returns the size it
    // needs; either way nothing is kept.
    if (n == 0 || n >= sizeof dir) return;
    const std::string base = std::string(dir) + "\\" + name;
    ASSERT_TRUE(CopyFileA(tracePath.c_str(), (base + ".pcapng").c_str(), FALSE)) << GetLastError();
    if (expected.empty()) return;  // decoded only
    std::string text;
    for (const std::string& line : Lines(expected)) text += line + "\n";
    testkit::WriteFileBytes(base + ".expected", text);
}

}  // namespace tracetest
