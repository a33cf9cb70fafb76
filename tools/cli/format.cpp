/*
 * Builds the text that the tool shows, and its exit codes, from bytes, statuses and device rows
 * handed in by the caller. Nothing here prints, opens a device or keeps anything between calls
 * apart from constant tables. Bytes have two written forms: Decoded gives readable strcode, while
 * AsReceivedStrcode and FromReceivedStrcode convert to and from a form with four characters for
 * each byte.
 */
#include "format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tandrelo.h"

namespace cli {

namespace {

// The strcode names of the control characters 0 to 31; form feed is FF* so
// that [FF] stays the byte 0xFF.
const char* const kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF*", "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// The place in this array is the exit code less 10, so NoEvent at index 5 exits with 15. A new
// status belongs at the end; inserting one shifts the codes after it, which the tool's help also
// lists.
const uint32_t kStatusOrder[] = {
    TandreloIoError,  TandreloNoDevice, TandreloBadHandle,  TandreloBadParameter,
    TandreloNoMemory, TandreloNoEvent,  TandreloDeviceBusy, TandreloTimeout};

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::string Hex2(unsigned char c, bool upper) {
    char text[3];
    std::snprintf(text, sizeof text, upper ? "%02X" : "%02x", c);
    return text;
}

// The claim name's pieces, as the library builds them.
constexpr char kClaimPrefix[] = "Mervalun[";
constexpr std::size_t kClaimNameChars = 260;
constexpr std::size_t kClaimHashChars = 17;  // '#' and 16 hexadecimal digits

// The multiplication wraps modulo 2^64. Reading as unsigned char keeps bytes above 127 from being
// sign-extended into the upper bits.
uint64_t Fnv1a(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

int ExitCodeFor(uint32_t status) {
    if (status == TandreloOk) return kExitOk;
    for (std::size_t i = 0; i < sizeof kStatusOrder / sizeof kStatusOrder[0]; ++i) {
        if (kStatusOrder[i] == status) return 10 + static_cast<int>(i);
    }
    return kExitUnknownStatus;
}

// '[' itself is written [5B], because left bare it would open a name. Bytes 02 41 5B FF become
// [STX]A[5B][FF].
std::string Decoded(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 32) {
            text += std::string("[") + kControlNames[c] + "]";
        } else if (Printable(c) && c != '[') {
            text += static_cast<char>(c);
        } else {
            text += "[" + Hex2(c, true) + "]";
        }
    }
    return text;
}

std::string AsReceivedStrcode(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) text += "[" + Hex2(c, false) + "]";
    return text;
}

// Steps in groups of four and ends at the first one that is incomplete or does not start with '[':
// "[02][41][0" gives two bytes.
std::string FromReceivedStrcode(const std::string& text) {
    std::string bytes;
    for (std::size_t at = 0; at + 4 <= text.size() && text[at] == '['; at += 4) {
        bytes += static_cast<char>(std::strtoul(text.substr(at + 1, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

std::string ByteCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

bool StatusHasOsError(uint32_t status) {
    return status == TandreloIoError || status == TandreloNoEvent;
}

std::string HexDump(const std::string& bytes) {
    constexpr std::size_t kPerLine = 16;
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += kPerLine) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "%04zx ", at);
        std::string hex;
        std::string ascii;
        for (std::size_t k = 0; k < kPerLine; ++k) {
            // The gap comes before the range test, so it and the three blanks for each absent byte
            // keep the ASCII column in place on a short last line.
            if (k == 8) hex += ' ';
            if (at + k < bytes.size()) {
                const unsigned char c = static_cast<unsigned char>(bytes[at + k]);
                hex += " " + Hex2(c, false);
                ascii += Printable(c) ? static_cast<char>(c) : '.';
            } else {
                hex += "   ";
            }
        }
        out += offset + hex + "  |" + ascii + "|\n";
    }
    return out;
}

std::string ProgressBar(uint32_t done, uint32_t capacity, int width) {
    if (width < 1) width = 1;
    // done is held to capacity so that width - filled below cannot go negative, and the product is
    // formed in 64 bits. 512 of 2048 at width 20 gives 5 marks and 15 dots; a capacity of 0 gives
    // a full bar.
    const uint64_t filled =
        capacity == 0 ? width : (static_cast<uint64_t>(done > capacity ? capacity : done) * width) / capacity;
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "] %7u / %u bytes", static_cast<unsigned>(done),
                  static_cast<unsigned>(capacity));
    return bar + numbers;
}

// A name has at most 259 characters plus the NUL. The prefix takes 9 and leaves 249 for the path;
// a path of 250 keeps its first 232 and gets the 17 characters of '#' and hash, so long paths that
// differ only near the end are told apart by the hash.
std::string ClaimName(const std::string& path) {
    const std::size_t prefix = sizeof kClaimPrefix - 1;
    // Room for the prefix, "]" and the NUL.
    const std::size_t room = kClaimNameChars - prefix - 2;
    std::string name = kClaimPrefix;
    if (path.size() <= room) {
        name += path;
    } else {
        name += path.substr(0, room - kClaimHashChars);
        char hash[kClaimHashChars + 1];
        std::snprintf(hash, sizeof hash, "#%016llx", static_cast<unsigned long long>(Fnv1a(path)));
        name += hash;
    }
    name += ']';
    // This runs after hashing, so the hash is that of the path with its backslashes. \\.\Kestrune0
    // turns into Mervalun[@@.@Kestrune0].
    for (char& c : name) {
        if (c == '\\') c = '@';
    }
    return name;
}

// Built at the first call and kept until exit, so the reference stays valid. The last field is
// false for -1, 0, 7 and 10, which stand for no device of their own.
const std::vector<TypeInfo>& TypeTable() {
    static const std::vector<TypeInfo> table = {
        {-2, "the stub device program, on the host that Tandrelo.ini names", true},
        {-1, "a request: tries 0 to 14 in turn (never the stub device)", false},
        {0, "a request: tries 8, 9, 12, then the stub device (-2)", false},
        {1, "kernel driver", true},
        {2, "kernel driver", true},
        {3, "kernel driver", true},
        {4, "kernel driver, three sub-paths (writes on \\0, reads on \\1 and \\2)", true},
        {5, "kernel driver", true},
        {6, "kernel driver", true},
        {7, "none: opening it finds no device", false},
        {8, "kernel driver, \\\\.\\Kestrune0 to \\\\.\\Kestrune15", true},
        {9, "WinUSB (every device of its class, type 14's too)", true},
        {10, "a request: tries 5, then 11", false},
        {11, "kernel driver", true},
        {12, "kernel driver", true},
        {13, "WinUSB", true},
        {14, "WinUSB", true},
    };
    return table;
}

std::string FormatTypes(const std::vector<TypeLine>& lines) {
    std::size_t nameWidth = 4;
    for (const TypeLine& line : lines) {
        const std::size_t width = line.name.empty() ? 0 : line.name.size();
        if (width > nameWidth) nameWidth = width;
    }
    std::string out = "TYPE  " + Padded("NAME", nameWidth) + "  REACHED THROUGH\n";
    for (const TypeLine& line : lines) {
        const char* reach = "";
        for (const TypeInfo& info : TypeTable()) {
            if (info.type == line.type) reach = info.reach;
        }
        char type[8];
        std::snprintf(type, sizeof type, "%4d", static_cast<int>(line.type));
        out += std::string(type) + "  " + Padded(line.name.empty() ? "-" : line.name, nameWidth) +
               "  " + reach + "\n";
    }
    return out;
}

std::string FormatDevices(const std::vector<DeviceLine>& lines) {
    if (lines.empty()) return "No devices found.\n";
    // The blanks in the heading match the widths used below (4, 8, 7, 9 and 16, with two between
    // columns), so both change together.
    std::string out = "TYPE  INSTANCE  STATE    VID:PID    SERIAL            PATH\n";
    for (const DeviceLine& line : lines) {
        char head[32];
        std::snprintf(head, sizeof head, "%4d  %8d  ", static_cast<int>(line.type),
                      static_cast<int>(line.instance));
        out += head + Padded(line.state, 7) + "  " + Padded(line.ids.empty() ? "-" : line.ids, 9) + "  " +
               Padded(line.serial.empty() ? "-" : line.serial, 16) + "  " + line.path + "\n";
        if (!line.note.empty()) out += "                         " + line.note + "\n";
    }
    return out;
}

std::string LastLines(const std::string& text, uint32_t n) {
    if (n == 0) return "";
    std::vector<std::size_t> starts;
    // A newline at the very end starts no further line: "a\nb\n" has starts 0 and 2, and n = 1
    // returns "b\n".
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (starts.size() <= n) return text;
    return text.substr(starts[starts.size() - n]);
}

bool IsUsableStubHost(const std::string& host) {
    return !host.empty() && host.size() <= 228 && host.find_first_of("\\/") == std::string::npos;
}

}  // namespace cli
