// Which devices of a type are there now, found without opening any: the
// enumeration of the system's devices, and whether the name a path opens is
// defined (the stub device: whether its pipes are there).
#pragma once

#include <cstdint>

#include "transport/device_path.h"

constexpr int kMaxPresent = 16;

// Paths of the type's present instances, in instance order: path[i] and, in
// instance[i], the number Tandrelo_GetDevicePath gives it. Only devices whose
// names are defined count. The number found.
struct PresentList {
    int count;
    int32_t instance[kMaxPresent];
    char path[kMaxPresent][kDevicePathChars];
};
void ListPresent(int32_t type, PresentList* list);

// The type is one device type, not a request and not a type without paths.
bool IsConcreteType(int32_t type);

// Some open, in this or another process, holds the path's claim.
bool IsHeld(const char* path);
