// Turning a device type and an instance number into a device path.
#pragma once

#include <cstdint>

#include "transport/device_path.h"

constexpr int kMaxInstances = 16;

// Writes the path of the type's instance (0 to 15) into path (256 characters)
// and returns true; returns false, with path untouched, when there is none.
// Works from scratch on every call.
bool ResolvePath(int32_t type, int instance, char* path);
