// Turning a device type and an instance number into a device path.
#pragma once

#include <cstdint>

#include "transport/device_path.h"

constexpr int kMaxInstances = 16;

struct TypeInfo;

// The paths of a type's instances, in instance order, from one enumeration of
// the system's devices made on first use: an open call tries instance after
// instance, and each enumeration costs tens of server round trips per
// attached device.
class InstancePaths {
public:
    explicit InstancePaths(int32_t type);
    ~InstancePaths();
    InstancePaths(const InstancePaths&) = delete;
    InstancePaths& operator=(const InstancePaths&) = delete;

    // Writes the path of the next instance (the first on the first call) into
    // path (256 characters) and returns true; returns false, with path
    // untouched, once there is none, and on every call after. A type whose
    // instances share one name (the stub) has one path here.
    bool Next(char* path);

private:
    bool NextInterface(char* path);

    const TypeInfo* info_;
    void* set_;  // the enumeration, once made; INVALID_HANDLE_VALUE when it failed
    unsigned long member_ = 0;  // the next member of the enumeration to look at
    int instance_ = 0;          // the instance number the next path gets
    bool over_ = false;
};

// Writes the path of the type's instance (0 to 15) into path (256 characters)
// and returns true; returns false, with path untouched, when there is none.
// Works from scratch on every call.
bool ResolvePath(int32_t type, int instance, char* path);
