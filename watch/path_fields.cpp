/*
 * Cuts a device path at its '#' marks and reads the ids and the serial from the parts. HexAfter
 * searches the hardware part alone, so a serial that contains "vid_" cannot be mistaken for an id.
 * The fields start out empty, so every early return leaves a valid result.
 */
#include "path_fields.h"

#include <cctype>
#include <cstring>

namespace {

// Four hexadecimal digits after key (case-insensitive) inside [begin, end).
bool HexAfter(const char* begin, const char* end, const char* key, uint16_t* value) {
    const size_t keyLength = std::strlen(key);
    // The bound keeps key and digits inside the range. The key must be lower case, as only the
    // path's characters are lowered.
    for (const char* at = begin; at + keyLength + 4 <= end; ++at) {
        size_t i = 0;
        while (i < keyLength && std::tolower(static_cast<unsigned char>(at[i])) == key[i]) ++i;
        if (i != keyLength) continue;
        unsigned result = 0;
        for (int d = 0; d < 4; ++d) {
            const int c = std::tolower(static_cast<unsigned char>(at[keyLength + d]));
            if (!std::isxdigit(c)) return false;
            // "3b5d" grows as 0x3, 0x3b, 0x3b5, 0x3b5d.
            result = result * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
        }
        *value = static_cast<uint16_t>(result);
        return true;
    }
    return false;
}

}  // namespace

void ParsePathFields(const char* path, PathFields* fields) {
    fields->vendorId = 0;
    fields->productId = 0;
    fields->serial[0] = '\0';
    // "\\?\" then '#'-separated parts: bus, hardware id, instance (the serial), class.
    if (std::strncmp(path, "\\\\?\\", 4) != 0) return;
    const char* bus = path + 4;
    const char* hardware = std::strchr(bus, '#');
    if (hardware == nullptr) return;
    ++hardware;
    const char* instance = std::strchr(hardware, '#');
    if (instance == nullptr) return;
    uint16_t vid = 0, pid = 0;
    // Both ids or neither: a lone vendor id is dropped.
    if (!HexAfter(hardware, instance, "vid_", &vid) || !HexAfter(hardware, instance, "pid_", &pid)) {
        return;
    }
    fields->vendorId = vid;
    fields->productId = pid;
    ++instance;
    const char* end = std::strchr(instance, '#');
    // Without a closing '#' the ids stand and the serial stays empty.
    if (end == nullptr) return;
    size_t length = static_cast<size_t>(end - instance);
    // A serial of 200 characters keeps its first 127, leaving room for the terminator.
    if (length >= sizeof fields->serial) length = sizeof fields->serial - 1;
    std::memcpy(fields->serial, instance, length);
    fields->serial[length] = '\0';
}
