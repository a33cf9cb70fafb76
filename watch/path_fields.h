// What a device path says about the device: vendor and product id and serial
// number, as USB interface paths carry them ("\\?\usb#vid_3b5d&pid_7a10#SN#{class}").
// Pure string work.
#pragma once

#include <cstddef>
#include <cstdint>

struct PathFields {
    uint16_t vendorId;
    uint16_t productId;
    char serial[128];
};

// Fills fields from path: zeros and "" for what the path does not carry. A
// serial longer than the field is cut to fit.
void ParsePathFields(const char* path, PathFields* fields);
