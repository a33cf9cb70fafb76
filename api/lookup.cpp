// Look-ups that open nothing: the path a type's instance resolves to, and the
// name of a status.
#include "device/copy_out.h"
#include "device/device_types.h"
#include "device/resolve_path.h"
#include "diag/report.h"

namespace {

constexpr char kDevicePathName[] = "Tandrelo_GetDevicePath";

// Leaves an empty text and a length of 0, writing within the caller's size only.
void ClearAnswer(char* buffer, int32_t* length) {
    if (length == nullptr) return;
    if (buffer != nullptr && *length >= 1) buffer[0] = '\0';
    *length = 0;
}

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_GetDevicePath(DeviceType type, int32_t instance, char* buffer,
                                                int32_t* length) {
    if (FindType(type) == nullptr || instance < 0 || instance >= kMaxInstances ||
        buffer == nullptr || length == nullptr) {
        ClearAnswer(buffer, length);
        return ReportFailure(kDevicePathName, BadParameter);
    }
    char path[kDevicePathChars];
    if (!ResolvePath(type, instance, path)) {
        ClearAnswer(buffer, length);
        return ReportFailure(kDevicePathName, NoDevice);
    }
    CopyOutText(path, buffer, length);
    return Ok;
}

const char* TANDRELO_CALL Tandrelo_GetStatusName(StatusCode status) {
    switch (status) {
    case Ok: return "Ok";
    case IoError: return "IoError";
    case NoDevice: return "NoDevice";
    case BadHandle: return "BadHandle";
    case BadParameter: return "BadParameter";
    case NoMemory: return "NoMemory";
    case NoEvent: return "NoEvent";
    case DeviceBusy: return "DeviceBusy";
    case Timeout: return "Timeout";
    case TandreloCancelled: return "Cancelled";
    case TandreloPending: return "Pending";
    default: return "Unknown";
    }
}
