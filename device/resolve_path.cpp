#include "resolve_path.h"

#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_types.h"

namespace {

// The fixed part of the detail record as this architecture's SetupAPI wants it
// announced: the structure's size, 5 on x86 (packed) and 8 on x64 (padded).
// Any other value is refused with ERROR_INVALID_USER_BUFFER.
constexpr DWORD kDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
#ifdef _WIN64
static_assert(kDetailFixedSize == 8, "x64 detail record");
#else
static_assert(kDetailFixedSize == 5, "x86 detail record");
#endif

}  // namespace

// Instance n is the n-th interface of the class, in SetupAPI's order, whose
// path contains the match string. Paths too long for the device-path field are
// passed over and take no instance number.
InstancePaths::InstancePaths(int32_t type) : info_(FindType(type)), set_(nullptr) {}

InstancePaths::~InstancePaths() {
    if (set_ == nullptr || set_ == INVALID_HANDLE_VALUE) return;
    // The open call's error is what its last attempt left, not this.
    const DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(set_);
    SetLastError(error);
}

bool InstancePaths::NextInterface(char* path) {
    GUID interfaceClass;
    static_assert(sizeof interfaceClass == sizeof *info_->interfaceClass, "GUID layout");
    std::memcpy(&interfaceClass, info_->interfaceClass, sizeof interfaceClass);
    if (set_ == nullptr) {
        set_ = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }
    if (set_ == INVALID_HANDLE_VALUE) return false;

    SP_DEVICE_INTERFACE_DATA item;
    item.cbSize = sizeof item;
    while (SetupDiEnumDeviceInterfaces(set_, nullptr, &interfaceClass, member_, &item)) {
        ++member_;
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(set_, &item, nullptr, 0, &size, nullptr);
        if (size < kDetailFixedSize) return false;
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
        if (detail == nullptr) return false;
        detail->cbSize = kDetailFixedSize;
        if (!SetupDiGetDeviceInterfaceDetailA(set_, &item, detail, size, nullptr, nullptr)) {
            std::free(detail);
            return false;
        }
        const char* candidate = detail->DevicePath;
        const bool fits = std::strlen(candidate) < kDevicePathChars;
        const bool found =
            fits && (info_->match == nullptr || std::strstr(candidate, info_->match) != nullptr);
        if (found) std::memcpy(path, candidate, std::strlen(candidate) + 1);
        std::free(detail);
        if (found) return true;
    }
    return false;
}

bool InstancePaths::Next(char* path) {
    if (over_ || info_ == nullptr || instance_ >= kMaxInstances) return false;
    bool found = false;
    switch (info_->source) {
    case PathSource::InterfaceClass:
        found = NextInterface(path);
        break;
    case PathSource::KestruneName:
        std::snprintf(path, kDevicePathChars, "\\\\.\\Kestrune%d", instance_);
        found = true;
        break;
    case PathSource::StubName:
        // Every instance has the one name: an open tries it once.
        found = instance_ == 0;
        if (found) std::memcpy(path, kStubDeviceName, std::strlen(kStubDeviceName) + 1);
        break;
    case PathSource::None:
        break;
    }
    // A failed step of the enumeration ends it, as it would for every later
    // instance.
    over_ = !found;
    if (found) ++instance_;
    return found;
}

bool ResolvePath(int32_t type, int instance, char* path) {
    if (instance < 0) return false;
    const TypeInfo* info = FindType(type);
    if (info != nullptr && info->source == PathSource::StubName) {
        if (instance >= kMaxInstances) return false;
        std::memcpy(path, kStubDeviceName, std::strlen(kStubDeviceName) + 1);
        return true;
    }
    InstancePaths paths(type);
    char scratch[kDevicePathChars];
    for (int n = 0; n < instance; ++n) {
        if (!paths.Next(scratch)) return false;
    }
    return paths.Next(path);
}
