/*
 * Turns the bytes of a trace into text, one line per transfer. PrintTrace has the bytes read into
 * records, has those paired into transfers, and hands each one that passes the device filter to
 * Line, which puts together time, device, direction, counts, status, duration and the first bytes
 * of data. A fault that leaves nothing to show ends the run before any line is written, while a
 * later fault is reported after the lines that could still be read.
 */
#include "trace_print.h"

#include <cstdio>

#include "format.h"
#include "trace/trace_reader.h"

namespace cli {

namespace {

// Bytes shown on a transfer's line.
constexpr size_t kFirstBytes = 16;

// Time within the day: 3723000005 us is 3723 whole seconds and 5 us, which gives 01:02:03.000005.
// Whole days drop out through the % 24.
std::string TimeOfDay(uint64_t us) {
    const uint64_t seconds = us / 1000000;
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%06u", static_cast<unsigned>(seconds / 3600 % 24),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60),
                  static_cast<unsigned>(us % 1000000));
    return text;
}

std::string Duration(const trace::Transfer& t) {
    if (!t.completed) return "-";
    // The times are unsigned, so an end before its start would wrap to a huge number; it counts as
    // 0 instead.
    const uint64_t us = t.completeUs >= t.submitUs ? t.completeUs - t.submitUs : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(us) / 1000.0);
    return text;
}

std::string First(const std::string& data) {
    if (data.empty()) return "";
    std::string text = Decoded(data.substr(0, kFirstBytes));
    if (data.size() > kFirstBytes) text += "...";
    return text;
}

std::string Line(const trace::Transfer& t) {
    char head[96];
    std::snprintf(head, sizeof head, "%s  dev %-3u ", TimeOfDay(t.submitUs).c_str(), t.device);
    std::string line = head;
    if (t.kind == trace::Transfer::Kind::Open || t.kind == trace::Transfer::Kind::Close) {
        if (t.kind == trace::Transfer::Kind::Close) return line + "close";
        // "open device N: <what>": the number is on the line already.
        const size_t colon = t.comment.find(": ");
        // Skips the colon and the blank: "open device 3: Scale" leaves "Scale". A comment without
        // ": " is shown whole.
        return line + "open   " + (colon != std::string::npos ? t.comment.substr(colon + 2) : t.comment);
    }
    char body[160];
    const bool control = t.kind == trace::Transfer::Kind::Control;
    const std::string where = control ? "control" : "pipe " + std::to_string(trace::PipeOf(t.endpoint));
    std::snprintf(body, sizeof body, "%-3s %-7s %7u of %-7u %-10s %10s  ", t.in ? "IN" : "OUT", where.c_str(),
                  t.moved, t.requested, t.completed ? trace::StatusText(t.status).c_str() : "no end",
                  Duration(t).c_str());
    line += body;
    if (control) line += "setup " + AsReceivedStrcode(t.setup) + " ";
    return line + First(t.data);
}

}  // namespace

int PrintTrace(const std::string& bytes, bool hex, uint32_t device, std::string* out, std::string* error) {
    trace::TraceContent content;
    // A false result still leaves the records read so far in content, so the return value is
    // looked at after they are printed.
    const bool whole = trace::ReadTrace(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &content);
    out->clear();
    if (content.fault == trace::ReadFault::NotATrace || content.fault == trace::ReadFault::Foreign) {
        *error = content.message;
        return kExitFile;
    }
    if (!content.description.empty()) *out += "# " + content.description + "\n";
    *out += "# time (UTC)      device  dir where     moved of asked  status       duration  first bytes\n";
    size_t shown = 0;
    for (const trace::Transfer& t : trace::PairTransfers(content.records)) {
        // Device 0 means no filter.
        if (device != 0 && t.device != device) continue;
        *out += Line(t) + "\n";
        ++shown;
        if (hex && !t.data.empty()) *out += HexDump(t.data);
    }
    if (device != 0 && shown == 0) *out += "# no transfers of device " + std::to_string(device) + "\n";
    if (!whole) {
        *error = (content.fault == trace::ReadFault::Truncated ? "the trace is cut short: " : "the trace is damaged: ") +
                 content.message;
        return kExitFile;
    }
    return kExitOk;
}

}  // namespace cli
