#include "open_close.h"

#include "claim_name.h"
#include "device_table.h"
#include "device_types.h"
#include "diag/report.h"
#include "resolve_path.h"
#include "transport/transports.h"

#include <cstring>

namespace {

constexpr DWORD kBusyRetryMs = 20;

const int32_t kFamilyKT4100[] = {8, 9, 12, kStubType};
const int32_t kFamilyKL73[] = {5, 11};

// A claim exists for as long as its mutex does; it is created owned and never
// waited on.
HANDLE CreateClaim(const char* subject) {
    char name[kClaimNameChars];
    BuildClaimName(subject, name);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return nullptr;
    }
    return mutex;
}

const char* TypeClaimSubject(DeviceType type) {
    return type == kStubType ? kStubTypeClaimName : TypeName(type);
}

StatusCode OpenType(IoDevice** out, DeviceType type, bool single);

template <size_t N>
StatusCode OpenFamily(IoDevice** device, DeviceType* type, const int32_t (&members)[N], bool single) {
    const DeviceType request = *type;
    StatusCode result = NoDevice;
    for (int32_t member : members) {
        *type = member;
        result = OpenType(device, member, single);
        if (result != NoDevice) break;
    }
    *type = request;
    return result;
}

void ReleaseClaims(IoDevice* device) {
    if (device->pathMutex != nullptr) CloseHandle(device->pathMutex);
    if (device->typeMutex != nullptr) CloseHandle(device->typeMutex);
    device->pathMutex = nullptr;
    device->typeMutex = nullptr;
}

// Claims the record's path (and with single its type) by creating named
// mutexes that must not exist yet. False, holding nothing, when either exists.
bool ClaimDevice(IoDevice* device, DeviceType type, bool single) {
    device->pathMutex = CreateClaim(device->path);
    if (device->pathMutex == nullptr) return false;
    if (!single) return true;

    const char* subject = TypeClaimSubject(type);
    device->typeMutex = subject != nullptr ? CreateClaim(subject) : nullptr;
    if (device->typeMutex == nullptr) {
        ReleaseClaims(device);
        return false;
    }
    return true;
}

// The open and close of each transport kind, in the order of TransportKind.
const TransportEntry* const kTransports[] = {
    nullptr, &kKernelFileTransport, &kKernelFileThreeTransport, &kWinUsbTransport, &kStubTransport,
};

static_assert(sizeof kTransports / sizeof kTransports[0] == static_cast<int>(TransportKind::Stub) + 1,
              "one entry per transport kind");

const TransportEntry* TransportOf(const IoDevice* device) {
    const TypeInfo* info = FindType(device->type);
    return info != nullptr ? kTransports[static_cast<int>(info->transport)] : nullptr;
}

BOOL OpenTransport(IoDevice* device) {
    const TransportEntry* transport = TransportOf(device);
    return transport != nullptr && transport->Open(device);
}

BOOL CloseTransport(IoDevice* device) {
    const TransportEntry* transport = TransportOf(device);
    return transport != nullptr && transport->Close(device);
}

StatusCode OpenType(IoDevice** out, DeviceType type, bool single) {
    if (out == nullptr || FindType(type) == nullptr) return BadParameter;

    IoDevice* device = CreateDevice();
    if (device == nullptr) return NoMemory;
    device->type = type;

    // One enumeration for every instance tried.
    InstancePaths paths(type);
    while (paths.Next(device->path)) {
        if (!ClaimDevice(device, type, single)) {
            if (!single) continue;
            FreeDevice(device);
            return DeviceBusy;
        }
        if (OpenTransport(device)) {
            *out = device;
            return Ok;
        }
        const DWORD error = GetLastError();
        ReleaseClaims(device);
        if (error != ERROR_FILE_NOT_FOUND) {
            FreeDevice(device);
            return IoError;
        }
    }
    FreeDevice(device);
    return NoDevice;
}

StatusCode OpenRequest(IoDevice** device, DeviceType* type, bool single) {
    if (type == nullptr) return BadParameter;
    switch (*type) {
    case kAnyType:
        for (*type = 0; *type <= kLastType; ++*type) {
            const StatusCode result = OpenType(device, *type, single);
            if (result != NoDevice) return result;
        }
        *type = kAnyType;
        return NoDevice;
    case 0:
        return OpenFamily(device, type, kFamilyKT4100, single);
    case 10:
        return OpenFamily(device, type, kFamilyKL73, single);
    default:
        return OpenType(device, *type, single);
    }
}

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_OpenDevice(TandreloDevice* device, DeviceType* type) {
    const StatusCode result = OpenRequest(reinterpret_cast<IoDevice**>(device), type, false);
    return ReportFailure("Tandrelo_OpenDevice", result);
}

StatusCode TANDRELO_CALL Tandrelo_OpenDeviceSingle(TandreloDevice* device, DeviceType* type,
                                                   uint32_t timeout) {
    const DWORD start = GetTickCount();
    StatusCode result;
    for (;;) {
        result = OpenRequest(reinterpret_cast<IoDevice**>(device), type, true);
        if (result != DeviceBusy) break;
        Sleep(kBusyRetryMs);
        if (GetTickCount() - start >= timeout) break;
    }
    return ReportFailure("Tandrelo_OpenDeviceSingle", result);
}

StatusCode TANDRELO_CALL Tandrelo_CloseDevice(TandreloDevice handle) {
    if (!FindDevice(handle)) return ReportFailure("Tandrelo_CloseDevice", BadHandle);
    IoDevice* device = static_cast<IoDevice*>(handle);
    if (!device->closePending && device->mainHandle == INVALID_HANDLE_VALUE &&
        device->writeChannel[0] == INVALID_HANDLE_VALUE &&
        device->readChannel[0] == INVALID_HANDLE_VALUE) {
        return NoDevice;
    }
    ReleaseClaims(device);
    if (!CloseTransport(device)) {
        // What could be released is released; the next close finishes the rest.
        device->closePending = true;
        return ReportFailure("Tandrelo_CloseDevice", IoError);
    }
    FreeDevice(device);
    return Ok;
}

void AbandonTransport(IoDevice* device) {
    CloseTransport(device);
    device->closePending = true;
    device->Broken = 1;
}

uint32_t OpenAtPath(IoDevice** out, int32_t type, const char* path) {
    if (out == nullptr || path == nullptr || FindType(type) == nullptr ||
        std::strlen(path) >= kDevicePathChars) {
        return BadParameter;
    }
    IoDevice* device = CreateDevice();
    if (device == nullptr) return NoMemory;
    device->type = type;
    std::memcpy(device->path, path, std::strlen(path) + 1);
    if (!ClaimDevice(device, type, false)) {
        FreeDevice(device);
        return DeviceBusy;
    }
    if (OpenTransport(device)) {
        *out = device;
        return Ok;
    }
    const DWORD error = GetLastError();
    ReleaseClaims(device);
    FreeDevice(device);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NoDevice : IoError;
}

void BreakDeviceForRemoval(IoDevice* device) {
    device->Broken = 1;
    // Both read pipes and the write pipe; a slot that has nothing under way,
    // or no such pipe, fails harmlessly.
    device->ops.CancelRead(device, 0);
    device->ops.CancelRead(device, 1);
    device->ops.CancelWrite(device, 0);
}

void BreakDevicesAt(int32_t type, const char* path) {
    for (IoDevice* slot : Devices().slots) {
        if (slot == nullptr || slot->type != type || slot->Broken) continue;
        if (type != kStubType && _stricmp(slot->path, path) != 0) continue;
        BreakDeviceForRemoval(slot);
    }
}

void OnProcessDetach() {
    for (IoDevice* slot : Devices().slots) {
        if (slot != nullptr) Tandrelo_CloseDevice(slot);
    }
}
