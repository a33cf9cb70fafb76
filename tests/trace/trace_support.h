// Reading the traces the tests make, and the transfers the tests expect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace/trace_reader.h"

namespace tracetest {

// The file's content; a fault fails the test that asked.
trace::TraceContent ReadTraceFile(const std::string& path);
// Its transfers, opens and closes paired.
std::vector<trace::Transfer> TransfersOf(const std::string& path);

// One transfer as a test expects it, and as tests/trace/tshark_check.py
// reads it back: "OUT|IN <endpoint hex> <status> <hex data>".
struct Expected {
    bool in;
    uint8_t endpoint;
    uint32_t status;
    std::string data;
};
std::string Line(const Expected& e);
// The trace's bulk and control transfers in the same form.
std::vector<std::string> Lines(const std::vector<trace::Transfer>& transfers);
std::vector<std::string> Lines(const std::vector<Expected>& expected);
// Writes the expected lines where TANDRELO_TRACE_KEEP names a folder (the
// tshark check's), with the trace beside them as name.pcapng; with none, the
// check only decodes the trace.
void KeepForTshark(const std::string& name, const std::string& tracePath,
                   const std::vector<Expected>& expected);

}  // namespace tracetest
