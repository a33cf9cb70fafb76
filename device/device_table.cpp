// The table of open devices.
#include "device_table.h"

#include <new>

#include "diag/library_module.h"

namespace {

DeviceTable g_table;

}  // namespace

void (*g_beforeDetach)(bool processExit);

DeviceTable& Devices() { return g_table; }

IoDevice* CreateDevice() {
    int slot = 0;
    while (slot < kMaxDevices && g_table.slots[slot] != nullptr) ++slot;
    if (slot == kMaxDevices) return nullptr;

    IoDevice* device = new (std::nothrow) IoDevice;
    if (device == nullptr) return nullptr;
    g_table.slots[slot] = device;

    SetHandlesNone(device);
    device->type = 0;
    ZeroMemory(device->path, sizeof device->path);
    device->LastStatus = Ok;
    device->LastOsError = 0;
    device->Broken = 0;
    device->pathMutex = nullptr;
    device->typeMutex = nullptr;
    device->ops = kFailingOps;
    device->closePending = false;
    for (int i = 0; i < 2; ++i) {
        device->transferEvents[i] = nullptr;
        device->transferEventStale[i] = false;
    }
    ++g_table.count;
    return device;
}

void FreeDevice(IoDevice* device) {
    for (IoDevice*& slot : g_table.slots) {
        if (slot == device) {
            for (HANDLE event : device->transferEvents) {
                if (event != nullptr) CloseHandle(event);
            }
            delete device;
            slot = nullptr;
            --g_table.count;
            break;
        }
    }
}

bool FindDevice(const void* handle) {
    if (handle == nullptr) return false;
    for (IoDevice* slot : g_table.slots) {
        if (slot == handle) return true;
    }
    return false;
}

StatusCode TANDRELO_CALL Tandrelo_GetLastError(TandreloDevice device) {
    if (!FindDevice(device)) return Ok;
    return static_cast<IoDevice*>(device)->LastStatus;
}

void OnProcessAttach(HMODULE module) {
    SetLibraryModule(module);
    if (g_table.count == 0) {
        for (IoDevice*& slot : g_table.slots) slot = nullptr;
    }
}
