// What tandrelo.exe prints, and the claim names it looks for. Pure string
// work: no Windows calls and no calls into the DLL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFile = 2;
constexpr int kExitNoLibrary = 3;
constexpr int kExitUnknownStatus = 19;

// 0 for Ok, 10 to 17 for the library's failures (10 + the status's place in
// the status table), 19 for any other value.
int ExitCodeFor(uint32_t status);

// The bytes written as strcode that sends them again: printable characters as
// themselves, control characters by name ([STX], [FF*]), '[' and bytes from
// 0x7F up in hexadecimal ([5B], [FF]).
std::string Decoded(const std::string& bytes);

// The bytes as the library's strcode receives write them: "[02][41][03]".
std::string AsReceivedStrcode(const std::string& bytes);

// The bytes of a strcode receive's text ("[02][41][03]"), for the hex dump.
std::string FromReceivedStrcode(const std::string& text);

// "1 byte", "6 bytes".
std::string ByteCount(std::size_t n);

// Whether a failure with this status came from an OS call, so that the OS error
// current after it tells why (IoError, NoEvent). For the others (BadParameter,
// BadHandle, NoDevice, Timeout, ...) no OS call failed: what GetLastError()
// holds then is left from an earlier call and would mislead.
bool StatusHasOsError(uint32_t status);

// 16 bytes a line: offset, the bytes in hexadecimal, the printable ones as text.
//   0000  02 50 49 4e 47 03                                  |.PING.|
std::string HexDump(const std::string& bytes);

// "[########..........]   512 / 1024 bytes" for a receive of up to capacity bytes.
std::string ProgressBar(uint32_t done, uint32_t capacity, int width);

// The name of the named mutex by which an open claims the device path: the
// same as the library makes ("Mervalun[<path>]", every '\' as '@', a path too
// long for the 260-character name shortened and given a hash of the whole).
std::string ClaimName(const std::string& path);

// How a device of a type is reached, for "tandrelo types".
struct TypeInfo {
    int32_t type;
    const char* reach;
    // Stands for devices (a path source); the requests -1, 0, 10 and the empty 7 do not.
    bool devices;
};
// Types -2 to 14, in that order.
const std::vector<TypeInfo>& TypeTable();

struct TypeLine {
    int32_t type;
    std::string name;  // the library's name; empty for -2 and -1
};
std::string FormatTypes(const std::vector<TypeLine>& lines);

struct DeviceLine {
    int32_t type;
    int32_t instance;
    std::string state;  // "free", "held", "unknown"
    std::string path;
    std::string note;   // shown under the line when not empty
    std::string ids;    // "vvvv:pppp", or empty where the path carries none
    std::string serial;
};
std::string FormatDevices(const std::vector<DeviceLine>& lines);

// The last n lines of text ("\n" ends a line; a last piece without one counts);
// none for n = 0.
std::string LastLines(const std::string& text, uint32_t n);

// A host that a stub pipe name can carry, as the library accepts it: 1 to 228
// characters and no path separator.
bool IsUsableStubHost(const std::string& host);

}  // namespace cli
