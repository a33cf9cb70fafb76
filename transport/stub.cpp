// PLACEHOLDER until the stub transport lands: answers like an absent device.
#include "device/io_device.h"
#include "transports.h"

BOOL OpenStub(IoDevice*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}
BOOL CloseStub(IoDevice*) { return TRUE; }
