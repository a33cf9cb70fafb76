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

// Instance n is the n-th interface of the class, in SetupAPI's order, whose
// path contains the match string. Paths too long for the device-path field are
// passed over and take no instance number.
bool ResolveInterface(const TypeInfo& info, int instance, char* path) {
    GUID interfaceClass;
    static_assert(sizeof interfaceClass == sizeof *info.interfaceClass, "GUID layout");
    std::memcpy(&interfaceClass, info.interfaceClass, sizeof interfaceClass);

    HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;

    bool found = false;
    int matching = 0;
    SP_DEVICE_INTERFACE_DATA item;
    item.cbSize = sizeof item;
    for (DWORD member = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, member, &item);
         ++member) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &item, nullptr, 0, &size, nullptr);
        if (size < kDetailFixedSize) break;
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
        if (detail == nullptr) break;
        detail->cbSize = kDetailFixedSize;
        if (!SetupDiGetDeviceInterfaceDetailA(set, &item, detail, size, nullptr, nullptr)) {
            std::free(detail);
            break;
        }
        const char* candidate = detail->DevicePath;
        const bool fits = std::strlen(candidate) < kDevicePathChars;
        if (fits && (info.match == nullptr || std::strstr(candidate, info.match) != nullptr)) {
            if (matching == instance) {
                std::memcpy(path, candidate, std::strlen(candidate) + 1);
                found = true;
            } else {
                ++matching;
            }
        }
        std::free(detail);
        if (found) break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace

bool ResolvePath(int32_t type, int instance, char* path) {
    const TypeInfo* info = FindType(type);
    if (info == nullptr) return false;
    switch (info->source) {
    case PathSource::InterfaceClass:
        return ResolveInterface(*info, instance, path);
    case PathSource::KestruneName:
        std::snprintf(path, kDevicePathChars, "\\\\.\\Kestrune%d", instance);
        return true;
    case PathSource::StubName:
        std::memcpy(path, kStubDeviceName, std::strlen(kStubDeviceName) + 1);
        return true;
    case PathSource::None:
        break;
    }
    return false;
}
