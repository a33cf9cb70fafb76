// PLACEHOLDER until the WinUSB transport lands: answers like an absent device.
#include "device/io_device.h"
#include "transports.h"

BOOL OpenWinUsb(IoDevice*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}
BOOL CloseWinUsb(IoDevice*) { return TRUE; }
