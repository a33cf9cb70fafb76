// Fuzzes what the library takes from the stub's replies: any 32 bytes give a
// name of at most 24 characters that ends at the first NUL, never a byte
// written beyond the device-path field, an acknowledgement of no more than was
// written, and requests built back carry their fields where the stub reads them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/stub_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kCtrlPacketBytes) return 0;
    const uint8_t* reply = data;

    char path[256 + 1];
    path[256] = '\x7f';
    std::memset(path, 'x', 256);
    const size_t length = HelloName(reply, path, 256);
    if (path[256] != '\x7f' || length > static_cast<size_t>(kPacketTextChars)) std::abort();
    if (std::memcmp(path, reply + kPacketText, length) != 0) std::abort();
    if (std::memchr(path, 0, length) != nullptr) std::abort();
    for (size_t i = length; i < 256; ++i) {
        if (path[i] != 0) std::abort();
    }
    if (length < static_cast<size_t>(kPacketTextChars) && reply[kPacketText + length] != 0) std::abort();

    uint8_t request[kCtrlPacketBytes];
    const uint32_t count = ReplyCount(reply);
    // An acknowledgement never reports more than the write sent: the bytes
    // after the packet, if any, say how many that was.
    const uint32_t written =
        size >= kCtrlPacketBytes + 4 ? ReplyCount(data + kCtrlPacketBytes - kPacketCount) : count / 2;
    const uint32_t acknowledged = AcknowledgedBytes(reply, written);
    if (acknowledged > written || (count <= written && acknowledged != count)) std::abort();
    BuildRequest(request, reply[0], reply[1], count);
    if (request[kPacketCommand] != reply[0] || request[kPacketArgument] != reply[1] ||
        ReplyCount(request) != count) {
        std::abort();
    }
    for (uint32_t i = 0; i < kCtrlPacketBytes; ++i) {
        if ((i == 0 || i == 1 || (i >= 4 && i < 8)) ? false : request[i] != 0) std::abort();
    }
    return 0;
}
