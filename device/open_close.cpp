#include "open_close.h"

#include <cstring>
#include <initializer_list>

#include "claim_name.h"
#include "device_table.h"
#include "device_types.h"
#include "diag/report.h"
#include "resolve_path.h"
#include "trace_device.h"
#include "transport/transports.h"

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

// Closes both claims; false when a close failed. A claim whose close failed
// stays in its field, for the next close of the device to try again.
bool ReleaseClaims(IoDevice* device) {
    bool all = true;
    for (HANDLE* mutex : {&device->pathMutex, &device->typeMutex}) {
        if (*mutex == nullptr) continue;
        if (CloseHandle(*mutex)) {
            *mutex = nullptr;
        } else {
            all = false;
        }
    }
    return all;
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

// A device whose transport opened: traced, and reachable by its handle.
void HandOut(IoDevice* device, IoDevice** out) {
    device->transportOpen = true;
    TraceOpened(device);
    PublishDevice(device);
    *out = device;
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
            HandOut(device, out);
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

StatusCode OpenRequestRecord(IoDevice** device, DeviceType* type, bool single) {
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

// The open hands out the record's handle value, never its address.
StatusCode OpenRequest(TandreloDevice* handle, DeviceType* type, bool single) {
    if (handle == nullptr) return OpenRequestRecord(nullptr, type, single);
    IoDevice* device = nullptr;
    const StatusCode result = OpenRequestRecord(&device, type, single);
    if (result == Ok) *handle = device->handle;
    return result;
}

// Asks every request under way on the device to end, whoever started it.
void CancelEverything(IoDevice* device) {
    for (uint8_t pipe = 0; pipe < 2; ++pipe) {
        if (ChannelFor(device->readChannel, pipe) != INVALID_HANDLE_VALUE) {
            device->ops.CancelRead(device, pipe, nullptr);
        }
    }
    if (device->writeChannel[0] != INVALID_HANDLE_VALUE) device->ops.CancelWrite(device, 0, nullptr);
}

// How long a close waits for a request that its cancel did not end, once the
// transport's handles are closed under it.
constexpr DWORD kAbandonedEndMs = 1000;

// True once no request of the device can still complete into its records.
bool RequestsEnded(IoDevice* device) {
    bool ended = true;
    for (RequestRecord* r : {&device->reads[0], &device->reads[1], &device->write}) {
        if (r->state != static_cast<LONG>(RequestState::Abandoned)) continue;
        // A transport that waits itself has ended its requests in its close.
        if (r->overlapped.hEvent != nullptr) {
            WaitForSingleObject(r->overlapped.hEvent, kAbandonedEndMs);
            if (!HasOverlappedIoCompleted(&r->overlapped)) ended = false;
        }
    }
    return ended;
}

// The transport's close, once no call is inside; false when it failed.
bool CloseTransportOnce(IoDevice* device) {
    if (device->transportOpen && CloseTransport(device)) device->transportOpen = false;
    return !device->transportOpen;
}

// Empties the slot and frees the record. A request that not even the closed
// handles ended keeps the record's memory: the system may still write into it.
void Release(IoDevice* device) { FreeDevice(device, !RequestsEnded(device)); }

}  // namespace

void FinishDeferredClose(IoDevice* device) {
    // Nobody is left to hear of a failed close: what could go is gone.
    CloseTransportOnce(device);
    ReleaseClaims(device);
    TraceClosed(device);
    Release(device);
}

StatusCode TANDRELO_CALL Tandrelo_OpenDevice(TandreloDevice* device, DeviceType* type) {
    const StatusCode result = OpenRequest(device, type, false);
    return ReportFailure("Tandrelo_OpenDevice", result);
}

StatusCode TANDRELO_CALL Tandrelo_OpenDeviceSingle(TandreloDevice* device, DeviceType* type,
                                                   uint32_t timeout) {
    const DWORD start = GetTickCount();
    StatusCode result;
    for (;;) {
        result = OpenRequest(device, type, true);
        if (result != DeviceBusy) break;
        Sleep(kBusyRetryMs);
        if (GetTickCount() - start >= timeout) break;
    }
    return ReportFailure("Tandrelo_OpenDeviceSingle", result);
}

namespace {

SubmittedCloseHook g_submittedClose = nullptr;

StatusCode CloseRequest(TandreloDevice handle) {
    IoDevice* device = nullptr;
    bool busy = false;
    if (!BeginClose(handle, &device, &busy)) return BadHandle;
    const SubmittedCloseHook submitted =
        reinterpret_cast<SubmittedCloseHook>(InterlockedCompareExchangePointer(
            reinterpret_cast<void* volatile*>(&g_submittedClose), nullptr, nullptr));
    const bool fromSubmittedCallback = submitted != nullptr && submitted(device);
    if (busy) CancelEverything(device);
    if (fromSubmittedCallback || CalledFromInside(device)) {
        // From the progress callback: the receive that called it cannot be
        // waited for here; it ends with BadHandle, and the last call out
        // closes the transport, lets the claims go and frees the record.
        DeferFree(device);
        return Ok;
    }
    WaitCallsLeft(device);
    if (!device->closePending && device->mainHandle == INVALID_HANDLE_VALUE &&
        device->writeChannel[0] == INVALID_HANDLE_VALUE &&
        device->readChannel[0] == INVALID_HANDLE_VALUE) {
        ReopenAfterFailedClose(device);
        return NoDevice;
    }
    // The claims go last: until the transport has let the device go, another
    // open that took them would meet a device still held.
    const bool closed = CloseTransportOnce(device);
    const bool released = ReleaseClaims(device);
    if (!closed || !released) {
        // What could be released is released; the next close finishes the rest.
        device->closePending = true;
        ReopenAfterFailedClose(device);
        return IoError;
    }
    TraceClosed(device);
    Release(device);
    return Ok;
}

}  // namespace

void SetSubmittedCloseHook(SubmittedCloseHook hook) {
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_submittedClose),
                               reinterpret_cast<void*>(hook));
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
        HandOut(device, out);
        return Ok;
    }
    const DWORD error = GetLastError();
    ReleaseClaims(device);
    FreeDevice(device);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NoDevice : IoError;
}

void BreakDeviceForRemoval(IoDevice* device) {
    AcquireSRWLockExclusive(&device->gate);
    device->Broken = 1;
    ReleaseSRWLockExclusive(&device->gate);
    CancelEverything(device);
}

void BreakDevicesAt(int32_t type, const char* path) {
    // The handles first, under the table's lock; each device is then held
    // open as a call holds it while its requests are asked to end.
    TandreloDevice matching[kMaxDevices];
    int count = 0;
    AcquireSRWLockShared(&Devices().lock);
    for (IoDevice* slot : Devices().slots) {
        if (slot == nullptr || slot->type != type || slot->Broken) continue;
        if (type != kStubType && _stricmp(slot->path, path) != 0) continue;
        matching[count++] = slot->handle;
    }
    ReleaseSRWLockShared(&Devices().lock);
    for (int i = 0; i < count; ++i) {
        IoDevice* device = EnterDevice(matching[i]);
        if (device == nullptr) continue;
        BreakDeviceForRemoval(device);
        if (LeaveDevice(device)) FinishDeferredClose(device);
    }
}

StatusCode TANDRELO_CALL Tandrelo_CloseDevice(TandreloDevice handle) {
    const StatusCode result = CloseRequest(handle);
    return result == NoDevice ? result : ReportFailure("Tandrelo_CloseDevice", result);
}

bool AbandonTransport(IoDevice* device) {
    // Broken first: a call that enters from now on touches no handle.
    device->Broken = 1;
    if (!OnlyCallInside(device)) return false;
    CloseTransport(device);
    device->transportOpen = false;
    device->closePending = true;
    return true;
}

void OnProcessDetach(bool processExit) {
    // At process exit the system closes every handle, the claims with them,
    // and the other threads are gone: nothing here may wait, nor call into a
    // module that was detached already.
    if (processExit) return;
    SetLibraryUnloading();
    for (int slot = 0; slot < kMaxDevices; ++slot) {
        AcquireSRWLockShared(&Devices().lock);
        IoDevice* device = Devices().slots[slot];
        TandreloDevice handle = device != nullptr ? device->handle : nullptr;
        ReleaseSRWLockShared(&Devices().lock);
        if (handle != nullptr) Tandrelo_CloseDevice(handle);
    }
    WaitOutLeavingCalls();
}
