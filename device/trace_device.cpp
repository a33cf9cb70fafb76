/*
 * Hands the trace the device pointer at both open and close; only the opening record adds type,
 * path and transport names.
 */
#include "trace_device.h"

#include "device_types.h"
#include "trace/trace.h"
#include "transport/io_device.h"

namespace {

const char* TransportName(int32_t type) {
    const TypeInfo* info = FindType(type);
    // A type that FindType does not know counts as TransportKind::None, so the answer is "none",
    // never a null pointer.
    switch (info != nullptr ? info->transport : TransportKind::None) {
    case TransportKind::KernelFile:
        return "kernel driver";
    case TransportKind::KernelFileThree:
        return "kernel driver, three handles";
    case TransportKind::WinUsb:
        return "WinUSB";
    case TransportKind::Stub:
        return "stub device";
    default:
        return "none";
    }
}

}  // namespace

void TraceOpened(const IoDevice* device) {
    trace::DeviceOpened(device, device->type, TypeName(device->type), device->path,
                        TransportName(device->type));
}

void TraceClosed(const IoDevice* device) { trace::DeviceClosed(device); }
