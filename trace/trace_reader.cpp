/*
 * Decodes a pcapng byte buffer into USB records and then folds those records into transfers.
 * ReadTrace walks the blocks front to back, keeps the interface table of the current section and
 * copies the packets of USB interfaces into the caller's content; the first fault ends the walk
 * through Fail. PairTransfers runs afterwards on those records, in file order, and joins submits
 * to completions through a map from device and IRP id to a position in its result. No state
 * outlives a call, and multi-byte fields are read as little-endian.
 */
#include "trace_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace trace {

namespace {

// The Get functions assemble values byte by byte, so neither the host's byte order nor the
// alignment of the pointer matters. They check no bounds: the caller must already know that the
// bytes are there.
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t Get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
uint64_t Get64(const uint8_t* at) { return Get32(at) | (static_cast<uint64_t>(Get32(at + 4)) << 32); }

// Returns false so that a caller can record the fault and leave in one statement. Records already
// in content are left alone.
bool Fail(TraceContent* content, ReadFault fault, size_t offset, const std::string& message) {
    content->fault = fault;
    content->faultOffset = offset;
    content->message = message + " (at byte " + std::to_string(offset) + ")";
    return false;
}

// The text of option code in the options from at to end; empty when absent.
std::string FindOption(const uint8_t* at, const uint8_t* end, uint16_t code) {
    while (end - at >= 4) {
        const uint16_t c = Get16(at);
        const uint16_t n = Get16(at + 2);
        if (c == kOptionEnd) break;
        // A value is padded to a multiple of 4, but its length field counts the bare bytes: n = 5
        // occupies 8, so the next option starts 12 bytes on. The string returned leaves the
        // padding out.
        const size_t padded = (static_cast<size_t>(n) + 3) & ~static_cast<size_t>(3);
        // The loop condition keeps end - at - 4 from going below zero. An option that runs past
        // the end stops the search and counts as absent, not as a fault.
        if (static_cast<size_t>(end - at - 4) < padded) break;
        if (c == code) return std::string(reinterpret_cast<const char*>(at + 4), n);
        at += 4 + padded;
    }
    return std::string();
}

struct Interface {
    uint16_t linkType = 0;
    // Timestamp units per second: 10^6 unless an if_tsresol option says otherwise.
    uint64_t unitsPerSecond = 1000000;
};

// Expects perSecond to be a non-zero power of ten, as Resolution gives it once ReadTrace has
// turned away 0. At 10^9, 5000 units become 5 by division, which drops any fraction; at 10^3, 5
// units become 5000.
uint64_t ToMicroseconds(uint64_t units, uint64_t perSecond) {
    if (perSecond == 1000000) return units;
    if (perSecond > 1000000) return units / (perSecond / 1000000);
    return units * (1000000 / perSecond);
}

// Walks the options as FindOption does, but tells three cases apart: no such option gives the
// default of 1000000, a usable one gives its power of ten (an exponent of 9 gives 10^9), and one
// that cannot be used gives 0, which the caller must treat as a fault.
uint64_t Resolution(const uint8_t* at, const uint8_t* end) {
    while (end - at >= 4) {
        const uint16_t c = Get16(at);
        const uint16_t n = Get16(at + 2);
        if (c == kOptionEnd) break;
        const size_t padded = (static_cast<size_t>(n) + 3) & ~static_cast<size_t>(3);
        if (static_cast<size_t>(end - at - 4) < padded) break;
        if (c == 9 && n >= 1) {
            const uint8_t r = at[4];
            const unsigned exponent = r & 0x7F;
            // Powers of two, or of ten beyond 10^18, are not of this writer.
            if ((r & 0x80) != 0 || exponent > 18) return 0;
            uint64_t v = 1;
            for (unsigned i = 0; i < exponent; ++i) v *= 10;
            return v;
        }
        at += 4 + padded;
    }
    return 1000000;
}

}  // namespace

bool ReadTrace(const uint8_t* bytes, size_t size, TraceContent* content) {
    *content = TraceContent{};
    // The size is tested first, so that an empty or tiny buffer is never read.
    if (size < 12 || Get32(bytes) != kBlockSection) {
        return Fail(content, ReadFault::NotATrace, 0, "not a pcapng trace file");
    }
    std::vector<Interface> interfaces;
    bool anyUsb = false;
    size_t at = 0;
    while (at < size) {
        // The smallest block is 12 bytes: type, length and the length again. With that many left,
        // the three words read next are in bounds.
        if (size - at < 12) return Fail(content, ReadFault::Truncated, at, "the file ends inside a block");
        const uint8_t* block = bytes + at;
        const uint32_t type = Get32(block);
        const uint32_t length = Get32(block + 4);
        // The byte order is settled before the length is judged, since in a section of the other
        // order the length would read as nonsense and be reported as damage.
        if (type == kBlockSection && Get32(block + 8) != kByteOrderMagic) {
            return Fail(content, ReadFault::Foreign, at,
                        Get32(block + 8) == 0x4D3C2B1A ? "a big-endian section, which this reader does not take"
                                                       : "a section without the byte-order mark");
        }
        // A length of at least 12 also guarantees that the walk advances and that the body size
        // below cannot wrap.
        if (length < 12 || length % 4 != 0) {
            return Fail(content, ReadFault::Damaged, at, "a block of impossible length " + std::to_string(length));
        }
        // Compared with what is left rather than added to at, which could overflow. This must come
        // before the trailing length is read, as that lies at the block's far end.
        if (length > size - at) return Fail(content, ReadFault::Truncated, at, "the file ends inside a block");
        if (Get32(block + length - 4) != length) {
            return Fail(content, ReadFault::Damaged, at, "a block whose two lengths differ");
        }
        const uint8_t* body = block + 8;
        const uint8_t* end = block + length - 4;
        const size_t bodyBytes = length - 12;
        if (type == kBlockSection) {
            if (bodyBytes < 16) return Fail(content, ReadFault::Damaged, at, "a section header too short");
            interfaces.clear();  // interface numbers start again in each section
        } else if (type == kBlockInterface) {
            if (bodyBytes < 8) return Fail(content, ReadFault::Damaged, at, "an interface block too short");
            Interface i;
            i.linkType = Get16(body);
            i.unitsPerSecond = Resolution(body + 8, end);
            if (i.unitsPerSecond == 0) {
                return Fail(content, ReadFault::Foreign, at, "a time resolution this reader does not take");
            }
            // The first USB interface of the whole file gives the description; those of later
            // sections do not replace it, because anyUsb is not reset with the table.
            if (i.linkType == kLinkTypeUsbPcap && !anyUsb) {
                anyUsb = true;
                content->description = FindOption(body + 8, end, kOptionInterfaceDescription);
            }
            // Interfaces of other link types are stored too, since a packet names its interface by
            // position in this table.
            interfaces.push_back(i);
        } else if (type == kBlockEnhancedPacket) {
            if (bodyBytes < 20) return Fail(content, ReadFault::Damaged, at, "a packet block too short");
            const uint32_t id = Get32(body);
            if (id >= interfaces.size()) {
                return Fail(content, ReadFault::Damaged, at, "a packet of an interface not described");
            }
            const uint32_t captured = Get32(body + 12);
            const size_t padded = (static_cast<size_t>(captured) + 3) & ~static_cast<size_t>(3);
            // Both values are tested because the rounding can wrap where size_t has 32 bits:
            // 0xFFFFFFFD would round to 0 and pass on its own.
            if (captured > bodyBytes - 20 || padded > bodyBytes - 20) {
                return Fail(content, ReadFault::Damaged, at, "a packet longer than its block");
            }
            if (interfaces[id].linkType != kLinkTypeUsbPcap) {
                // The continue skips the advance at the foot of the loop, so it is made here.
                at += length;
                continue;
            }
            const uint8_t* packet = body + 20;
            // The header fields below are read at fixed offsets, so this test has to precede them.
            if (captured < kUsbHeaderBytes) {
                return Fail(content, ReadFault::Damaged, at, "a packet shorter than the USB header");
            }
            Record r;
            // The timestamp is stored as two words, the high one first, although each word is
            // little-endian.
            const uint64_t units = (static_cast<uint64_t>(Get32(body + 4)) << 32) | Get32(body + 8);
            r.microseconds = ToMicroseconds(units, interfaces[id].unitsPerSecond);
            const uint16_t headerBytes = Get16(packet);
            r.usb.irpId = Get64(packet + 2);
            r.usb.status = Get32(packet + 10);
            r.usb.function = Get16(packet + 14);
            r.usb.info = packet[16];
            r.usb.bus = Get16(packet + 17);
            r.usb.device = Get16(packet + 19);
            r.usb.endpoint = packet[21];
            r.usb.transfer = packet[22];
            const uint32_t dataLength = Get32(packet + 23);
            // A control transfer needs a longer header, as its stage byte follows the common
            // fields. The stage is read only after the header length has passed the test below.
            const size_t need = r.usb.transfer == kTransferControl ? kUsbControlHeaderBytes : kUsbHeaderBytes;
            if (headerBytes < need || headerBytes > captured) {
                return Fail(content, ReadFault::Damaged, at,
                            "a USB header of length " + std::to_string(headerBytes));
            }
            if (r.usb.transfer == kTransferControl) r.usb.stage = packet[27];
            // The header is known to fit, so the subtraction cannot wrap: 40 captured bytes with a
            // 28-byte header leave room for at most 12 of data.
            if (dataLength > captured - headerBytes) {
                return Fail(content, ReadFault::Damaged, at, "USB data longer than its packet");
            }
            r.data.assign(reinterpret_cast<const char*>(packet + headerBytes), dataLength);
            // Options start after the padded packet, not right after its captured bytes.
            r.comment = FindOption(packet + padded, end, kOptionComment);
            // Added once all checks have passed, so a fault never leaves a half-filled record
            // behind.
            content->records.push_back(std::move(r));
        }
        // Other blocks (statistics, name resolution, custom) say nothing here.
        at += length;
    }
    // A USB interface without a single packet is enough to pass; the trace is then valid and
    // empty.
    if (!anyUsb) return Fail(content, ReadFault::Foreign, 0, "a pcapng file without USB records");
    return true;
}

namespace {

// The count in an OUT completion's comment: "moved N bytes".
bool MovedOf(const std::string& comment, uint32_t* moved) {
    const size_t at = comment.find("moved ");
    if (at == std::string::npos) return false;
    uint64_t v = 0;
    size_t i = at + 6;
    bool any = false;
    // Stops as soon as the value exceeds 32 bits, so the 64-bit sum cannot overflow however many
    // digits follow. "moved 512 bytes" gives 512; "moved 4294967296 bytes" is refused and leaves
    // the caller's value untouched.
    for (; i < comment.size() && comment[i] >= '0' && comment[i] <= '9' && v <= 0xFFFFFFFFu; ++i) {
        v = v * 10 + static_cast<unsigned>(comment[i] - '0');
        any = true;
    }
    if (!any || v > 0xFFFFFFFFu) return false;
    *moved = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

std::vector<Transfer> PairTransfers(const std::vector<Record>& records) {
    std::vector<Transfer> transfers;
    // Open submits by device and IRP id: where their transfer lies.
    std::map<std::pair<uint16_t, uint64_t>, size_t> open;
    for (const Record& r : records) {
        const auto key = std::make_pair(r.usb.device, r.usb.irpId);
        // Opens and closes are single records: they are complete at once and never enter the map
        // of open submits.
        if (r.usb.transfer == kTransferIrpInfo) {
            Transfer t;
            t.kind = r.usb.function == kUrbAbortPipe ? Transfer::Kind::Close : Transfer::Kind::Open;
            t.device = r.usb.device;
            t.submitUs = t.completeUs = r.microseconds;
            t.completed = true;
            t.comment = r.comment;
            transfers.push_back(std::move(t));
            continue;
        }
        const bool completion = (r.usb.info & kInfoCompletion) != 0;
        auto found = open.find(key);
        if (completion && found != open.end()) {
            Transfer& t = transfers[found->second];
            t.completed = true;
            t.completeUs = r.microseconds;
            t.status = r.usb.status;
            t.comment = r.comment;
            if (t.in) {
                t.data = r.data;
                t.moved = static_cast<uint32_t>(r.data.size());
            } else if (!MovedOf(r.comment, &t.moved)) {
                // Without a count in the comment, success is taken to mean that everything
                // requested was moved, and any other status that nothing was.
                t.moved = r.usb.status == kUsbdSuccess ? t.requested : 0;
            }
            // Frees the key, so that a later submit with the same device and IRP id starts a
            // transfer of its own.
            open.erase(found);
            continue;
        }
        if (completion) continue;  // its submit is not in the file (rolled away)
        // An outgoing control transfer can have a second submit record carrying its data. It fills
        // in the transfer already open, and its size replaces the length taken from the setup
        // bytes.
        if (found != open.end() && r.usb.transfer == kTransferControl && r.usb.stage == kStageData) {
            Transfer& t = transfers[found->second];
            t.data = r.data;
            t.requested = static_cast<uint32_t>(r.data.size());
            continue;
        }
        Transfer t;
        t.kind = r.usb.transfer == kTransferControl ? Transfer::Kind::Control : Transfer::Kind::Bulk;
        t.device = r.usb.device;
        t.endpoint = r.usb.endpoint;
        t.in = (r.usb.endpoint & kEndpointIn) != 0;
        t.irpId = r.usb.irpId;
        t.submitUs = r.microseconds;
        t.status = r.usb.status;
        if (t.kind == Transfer::Kind::Control) {
            t.setup = r.data.substr(0, 8);
            // The setup's wLength: what the transfer asks to move.
            if (r.data.size() >= 8) {
                // The casts keep bytes of 0x80 and above from being sign-extended where char is
                // signed. Bytes 0x40 0x01 give 320.
                t.requested = static_cast<uint8_t>(r.data[6]) | (static_cast<uint8_t>(r.data[7]) << 8);
            }
        } else if (t.in) {
            // An IN submit names its room: "room N bytes".
            const size_t room = r.comment.find("room ");
            if (room != std::string::npos) {
                t.requested = static_cast<uint32_t>(std::strtoul(r.comment.c_str() + room + 5, nullptr, 10));
            }
        } else {
            t.data = r.data;
            t.requested = static_cast<uint32_t>(r.data.size());
        }
        // Holds an index, not a pointer, because the vector may move its elements as it grows; it
        // is taken before the push, when the size equals the new position. If the key is still
        // open, the older transfer loses its entry and stays uncompleted.
        open[key] = transfers.size();
        transfers.push_back(std::move(t));
    }
    return transfers;
}

std::string StatusText(uint32_t status) {
    switch (status) {
    case kUsbdSuccess:
        return "ok";
    case kUsbdTimeout:
        return "timed out";
    case kUsbdCanceled:
        return "cancelled";
    case kUsbdDeviceNotResponding:
        return "error";
    default: {
        // The longest text is "0x", eight digits and the terminator, 11 bytes in all.
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
        return text;
    }
    }
}

}  // namespace trace
