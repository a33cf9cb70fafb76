// The size of a device path, shared by the record and the path resolution.
#pragma once

constexpr int kDevicePathChars = 256;
