// The opens and closes of the three transports, as the open calls dispatch to
// them by device type. An open is given a record whose type and path are set
// and whose path is claimed; it fills the handle fields and all seven
// operations, or releases what it acquired and fails with the reason as the
// last-error value (ERROR_FILE_NOT_FOUND: nothing answers at this path). A
// close releases every handle at most once, sets each field it released to
// none, and fails with the last-error value of a release that failed.
#pragma once

#include <windows.h>

struct IoDevice;

BOOL OpenKernelFile(IoDevice* device);
BOOL CloseKernelFile(IoDevice* device);
BOOL OpenKernelFileThree(IoDevice* device);
BOOL CloseKernelFileThree(IoDevice* device);

BOOL OpenWinUsb(IoDevice* device);
BOOL CloseWinUsb(IoDevice* device);

BOOL OpenStub(IoDevice* device);
BOOL CloseStub(IoDevice* device);
