// Fuzzes the trace reader that tandrelo.exe and the stub program share: any
// bytes are read without a fault of memory, every record read keeps its data
// within what the file held, and the pairing and the replay built on them
// never go beyond their inputs. A file the writer makes of the records read
// back is read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "trace/pcapng.h"
#include "trace/replay.h"
#include "trace/trace_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    trace::TraceContent content;
    const bool whole = trace::ReadTrace(data, size, &content);
    if (whole != (content.fault == trace::ReadFault::None)) std::abort();
    if (!whole && content.message.empty()) std::abort();
    size_t held = 0;
    for (const trace::Record& r : content.records) held += r.data.size() + r.comment.size();
    if (held > size) std::abort();

    const std::vector<trace::Transfer> transfers = trace::PairTransfers(content.records);
    if (transfers.size() > content.records.size()) std::abort();

    std::vector<trace::ReplayStep> steps;
    int chosen = 0;
    std::string error;
    if (trace::BuildReplay(transfers, 0, &steps, &chosen, &error)) {
        trace::Replay replay(steps);
        uint64_t now = 0;
        for (const trace::ReplayStep& s : steps) {
            const trace::Replay::Answer a = replay.Next(7);
            if (a.data.size() > 7) std::abort();
            replay.Commit(a, now += 1000);
            replay.Write(s.data);
        }
        if (replay.WritesLeft() > steps.size()) std::abort();
    }

    // Written again by the writer, the records read back as they were.
    std::string file(trace::SectionBytes(0) + trace::InterfaceBytes(0, 0), '\0');
    size_t at = trace::WriteSection(reinterpret_cast<uint8_t*>(&file[0]), "", 0);
    trace::WriteInterface(reinterpret_cast<uint8_t*>(&file[at]), "", 0, "", 0);
    for (const trace::Record& r : content.records) {
        const uint32_t n = static_cast<uint32_t>(r.data.size());
        std::string block(trace::PacketBytes(r.usb, n, r.comment.size()), '\0');
        trace::WritePacket(reinterpret_cast<uint8_t*>(&block[0]), r.microseconds, r.usb, r.data.data(), n, n,
                           r.comment.data(), r.comment.size());
        file += block;
    }
    trace::TraceContent again;
    if (!trace::ReadTrace(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &again)) std::abort();
    if (again.records.size() != content.records.size()) std::abort();
    for (size_t i = 0; i < again.records.size(); ++i) {
        const trace::Record& a = again.records[i];
        const trace::Record& b = content.records[i];
        if (a.data != b.data || a.comment != b.comment || a.usb.irpId != b.usb.irpId ||
            a.usb.endpoint != b.usb.endpoint || a.microseconds != b.microseconds) {
            std::abort();
        }
    }
    return 0;
}
