/*
 * Loads winusb.dll on demand and hands out its functions as one table. WinUsb() fills the table
 * through Bind, and g_resolved marks it complete for later calls. ReleaseWinUsbApi() leaves the
 * old pointers in the table, so nothing may call through it until WinUsb() has resolved it again.
 */
#include "winusb_api.h"

namespace {

HMODULE g_winusb;
WinUsbApi g_api;
bool g_resolved;

template <typename F>
bool Bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(g_winusb, name)));
    return slot != nullptr;
}

}  // namespace

// Resolution runs inside an open, which the application keeps from running
// beside any other call, so it needs no lock of its own.
const WinUsbApi* WinUsb() {
    if (g_resolved) return &g_api;
    if (g_winusb == nullptr) {
        g_winusb = LoadLibraryA("winusb.dll");
        if (g_winusb == nullptr) return nullptr;
    }
    const bool all = Bind(g_api.Initialize, "WinUsb_Initialize") && Bind(g_api.Free, "WinUsb_Free") &&
                     Bind(g_api.QueryDeviceInformation, "WinUsb_QueryDeviceInformation") &&
                     Bind(g_api.QueryInterfaceSettings, "WinUsb_QueryInterfaceSettings") &&
                     Bind(g_api.QueryPipe, "WinUsb_QueryPipe") &&
                     Bind(g_api.GetPipePolicy, "WinUsb_GetPipePolicy") &&
                     Bind(g_api.SetPipePolicy, "WinUsb_SetPipePolicy") &&
                     Bind(g_api.ReadPipe, "WinUsb_ReadPipe") && Bind(g_api.WritePipe, "WinUsb_WritePipe") &&
                     Bind(g_api.GetOverlappedResult, "WinUsb_GetOverlappedResult") &&
                     Bind(g_api.AbortPipe, "WinUsb_AbortPipe") &&
                     Bind(g_api.ControlTransfer, "WinUsb_ControlTransfer");
    // One missing function rejects the whole table: && stops at the first failed Bind, so the
    // last-error value is still the one its GetProcAddress set.
    if (!all) {
        const DWORD error = GetLastError();
        FreeLibrary(g_winusb);
        // Null again, so that the next call loads the module afresh.
        g_winusb = nullptr;
        SetLastError(error);
        return nullptr;
    }
    g_resolved = true;
    return &g_api;
}

void ReleaseWinUsbApi() {
    if (g_winusb != nullptr) FreeLibrary(g_winusb);
    g_winusb = nullptr;
    g_resolved = false;
}
