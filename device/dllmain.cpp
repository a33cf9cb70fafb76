// The DLL's entry point; kept out of the static library that tests link.
#include "device_table.h"
#include "open_close.h"
#include "transport/winusb_api.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        OnProcessAttach(instance);
        break;
    case DLL_PROCESS_DETACH:
        if (g_beforeDetach != nullptr) g_beforeDetach(reserved != nullptr);
        OnProcessDetach(reserved != nullptr);
        // At process exit other modules may already be gone; only an explicit
        // unload gives winusb.dll back.
        if (reserved == nullptr) ReleaseWinUsbApi();
        if (reserved == nullptr && g_afterUnload != nullptr) g_afterUnload();
        break;
    default:
        break;
    }
    return TRUE;
}
