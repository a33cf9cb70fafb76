// The table of open devices and the library's reactions to load and unload.
#include <new>

#include "io_device.h"

namespace {

DeviceTable g_table;
HMODULE g_module;

BOOL FailRequest(IoDevice*, uint8_t, void*, DWORD, DWORD*, OVERLAPPED*) { return FALSE; }
BOOL FailRequest(IoDevice*, const void*, void*, DWORD, DWORD*, OVERLAPPED*) { return FALSE; }
BOOL FailResult(IoDevice*, uint8_t, OVERLAPPED*, DWORD*, BOOL) { return FALSE; }
BOOL FailCancel(IoDevice*, uint8_t) { return FALSE; }

}  // namespace

const TransportOps kFailingOps = {
    FailRequest, FailRequest, FailResult, FailResult, FailCancel, FailCancel, FailRequest,
    false, false, 1, nullptr,
};

DeviceTable& Devices() { return g_table; }

HMODULE LibraryModule() { return g_module; }

void SetLibraryModule(HMODULE module) { g_module = module; }

IoDevice* CreateDevice() {
    int slot = 0;
    while (slot < kMaxDevices && g_table.slots[slot] != nullptr) ++slot;
    if (slot == kMaxDevices) return nullptr;

    IoDevice* device = new (std::nothrow) IoDevice;
    if (device == nullptr) return nullptr;
    g_table.slots[slot] = device;

    device->mainHandle = INVALID_HANDLE_VALUE;
    device->winusbInterface = INVALID_HANDLE_VALUE;
    device->writeChannel[0] = device->writeChannel[1] = INVALID_HANDLE_VALUE;
    device->readChannel[0] = device->readChannel[1] = INVALID_HANDLE_VALUE;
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
    g_module = module;
    if (g_table.count == 0) {
        for (IoDevice*& slot : g_table.slots) slot = nullptr;
    }
}

void OnProcessDetach() {
    for (IoDevice* slot : g_table.slots) {
        if (slot != nullptr) Tandrelo_CloseDevice(slot);
    }
}
