// Reading a trace file back: the records of its USB interfaces, and the
// transfers they make when each submit is paired with its completion. Pure
// code, shared by the command-line tool and the stub program, and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcapng.h"

namespace trace {

struct Record {
    uint64_t microseconds = 0;
    UsbHeader usb;
    std::string data;
    std::string comment;
};

enum class ReadFault {
    None,
    NotATrace,  // no pcapng section at the start
    Foreign,    // pcapng, but not of USB records as this library writes them
    Truncated,  // ends inside a block
    Damaged,    // a block whose lengths do not agree
};

struct TraceContent {
    std::vector<Record> records;
    // The description of the interface that the records came from.
    std::string description;
    ReadFault fault = ReadFault::None;
    std::string message;  // what is wrong, when fault is not None
    size_t faultOffset = 0;
};

// Reads the bytes of a whole file. The records before a fault are kept, so
// that a trace cut short by a crash still shows what it holds. True when the
// file was read to its end without fault.
bool ReadTrace(const uint8_t* bytes, size_t size, TraceContent* content);

// One transfer: its submit and, if the trace has it, its completion.
struct Transfer {
    enum class Kind { Bulk, Control, Open, Close };
    Kind kind = Kind::Bulk;
    uint16_t device = 0;
    uint8_t endpoint = 0;
    bool in = false;
    uint64_t irpId = 0;
    uint64_t submitUs = 0;
    uint64_t completeUs = 0;
    bool completed = false;
    uint32_t status = kUsbdSuccess;
    // Requested at submit (an OUT's bytes, an IN's room).
    uint32_t requested = 0;
    // Moved: an IN's data length, an OUT's count from its completion comment.
    uint32_t moved = 0;
    // OUT: the bytes sent; IN: the bytes received; control: the data stage.
    std::string data;
    std::string setup;  // control: the 8 setup bytes
    // Open: the device's description; otherwise the completion's comment.
    std::string comment;
};

// Pairs submits with completions (same device and IRP id), in the order of
// the submits; opens and closes in their place.
std::vector<Transfer> PairTransfers(const std::vector<Record>& records);

// "ok", "timed out", "cancelled", "error" or the status in hexadecimal.
std::string StatusText(uint32_t status);

}  // namespace trace
