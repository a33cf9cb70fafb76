// The look-up of one present device, and the open of a device by its path.
#include <windows.h>

#include <cstring>

#include "device/open_close.h"
#include "diag/report.h"
#include "path_fields.h"
#include "presence.h"
#include "watcher.h"
#include "tandrelo.h"
#include "transport/io_device.h"

namespace {

// Case is ignored, so the caller's spelling may differ from the enumerated one. The list is only
// working space for the caller to provide.
bool FindPresent(int32_t type, const char* path, PresentList* list) {
    ListPresent(type, list);
    for (int i = 0; i < list->count; ++i) {
        if (_stricmp(list->path[i], path) == 0) return true;
    }
    return false;
}

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_GetDeviceInfo(DeviceType type, int32_t instance,
                                                TandreloDeviceInfo* info) {
    constexpr char kName[] = "Tandrelo_GetDeviceInfo";
    // The size must match exactly, so the caller sets it before the call.
    if (info == nullptr || info->size != sizeof(TandreloDeviceInfo) || !IsConcreteType(type) ||
        instance < 0 || instance >= kMaxPresent) {
        return ReportFailure(kName, BadParameter);
    }
    PresentList list;
    ListPresent(type, &list);
    for (int i = 0; i < list.count; ++i) {
        // Instance numbers can have gaps, so the position in the list is not the number: with
        // instances 0 and 2 present, list.instance[1] is 2 and a request for 1 ends in NoDevice.
        if (list.instance[i] != instance) continue;
        // Clears all but the size, which is the caller's; this relies on size being the first
        // member.
        std::memset(reinterpret_cast<char*>(info) + sizeof info->size, 0, sizeof *info - sizeof info->size);
        info->type = type;
        info->instance = instance;
        std::memcpy(info->path, list.path[i], std::strlen(list.path[i]) + 1);
        PathFields fields;
        ParsePathFields(list.path[i], &fields);
        info->vendorId = fields.vendorId;
        info->productId = fields.productId;
        std::memcpy(info->serial, fields.serial, sizeof info->serial);
        info->held = IsHeld(list.path[i]) ? 1 : 0;
        return Ok;
    }
    return NoDevice;
}

StatusCode TANDRELO_CALL Tandrelo_OpenDevicePath(TandreloDevice* device, DeviceType type,
                                                 const char* path) {
    constexpr char kName[] = "Tandrelo_OpenDevicePath";
    if (device == nullptr || path == nullptr || !IsConcreteType(type)) {
        return ReportFailure(kName, BadParameter);
    }
    PresentList list;
    if (!FindPresent(type, path, &list)) return NoDevice;
    IoDevice* opened = nullptr;
    const StatusCode result = OpenAtPath(&opened, type, path);
    // The caller's handle is written on success only.
    if (result == Ok) *device = opened->handle;
    return ReportFailure(kName, result);
}

namespace {

// How often a wait tries the open again without an arrival: a device that
// another open held may have been let go meanwhile.
constexpr DWORD kWaitRetryMs = 250;

// The user value carries the event handle of the waiting call.
void TANDRELO_CALL SignalArrival(uintptr_t user, uint32_t event, int32_t, const char*) {
    if (event == TandreloDeviceArrived) SetEvent(reinterpret_cast<HANDLE>(user));
}

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_WaitForDevice(TandreloDevice* device, DeviceType* type,
                                                uint32_t timeout) {
    constexpr char kName[] = "Tandrelo_WaitForDevice";
    if (device == nullptr || type == nullptr) return ReportFailure(kName, BadParameter);
    // A type with nothing to wait for is the open's own answer.
    if (WatchMaskOf(*type) == 0) return Tandrelo_OpenDevice(device, type);
    // One try without a wait; finding no device then counts as a timeout, while other results pass
    // through unchanged.
    if (timeout == 0 || OnWatchThread()) {
        const StatusCode result = Tandrelo_OpenDevice(device, type);
        return ReportFailure(kName, result == NoDevice ? StatusCode{Timeout} : result);
    }
    // Auto-reset: an arrival during an open attempt stays signalled, so the next wait returns at
    // once, and that wait clears it for the following round.
    HANDLE arrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (arrived == nullptr) return ReportFailure(kName, NoEvent);
    // Watched before the first try, so that nothing arrives unheard between.
    void* watch = nullptr;
    StatusCode result =
        Tandrelo_WatchDevices(*type, 0, SignalArrival, reinterpret_cast<uintptr_t>(arrived), &watch);
    if (result != Ok) {
        CloseHandle(arrived);
        return ReportFailure(kName, result);
    }
    const DWORD start = GetTickCount();
    for (;;) {
        result = Tandrelo_OpenDevice(device, type);
        // Only NoDevice is worth another try; success and every other failure end the wait.
        if (result != NoDevice) break;
        DWORD left = INFINITE;
        if (timeout != INFINITE) {
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100
            // gives 512 ms.
            const DWORD spent = GetTickCount() - start;
            left = spent < timeout ? timeout - spent : 0;
        }
        // Checked after the open, so the device gets one more try after the last wait.
        if (left == 0) {
            result = Timeout;
            break;
        }
        // With a timeout of 600 and 500 ms spent, this waits 100 ms, not 250. The wait's result
        // does not matter, since a signal and a run-out both lead to the next try.
        WaitForSingleObject(arrived, left < kWaitRetryMs ? left : kWaitRetryMs);
    }
    // The watch goes before the event, because SignalArrival sets that handle while the watch
    // stands.
    Tandrelo_UnwatchDevices(watch);
    CloseHandle(arrived);
    return ReportFailure(kName, result);
}
