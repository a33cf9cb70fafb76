// The open and close of each transport, which the device layer looks up by
// the transport kind of a device type. An open is given a record whose type
// and path are set and whose path is claimed; it fills the handle fields and
// all seven operations, or releases what it acquired and fails with the reason
// as the last-error value (ERROR_FILE_NOT_FOUND: nothing answers at this
// path). A close releases every handle at most once, sets each field it
// released to none, and fails with the last-error value of a release that
// failed.
#pragma once

#include <windows.h>

struct IoDevice;

struct TransportEntry {
    BOOL (*Open)(IoDevice* device);
    BOOL (*Close)(IoDevice* device);
    // Optional: the close at process exit (the other threads are gone and the
    // system closes what is left): no goodbye, no pause, no wait. Null where
    // the plain close is what it does.
    BOOL (*CloseAtProcessExit)(IoDevice* device);
};

// One device path opened as a file, serving pipe 0 both ways.
extern const TransportEntry kKernelFileTransport;
// Three sub-paths: one to write, one per read pipe.
extern const TransportEntry kKernelFileThreeTransport;
extern const TransportEntry kWinUsbTransport;
extern const TransportEntry kStubTransport;
