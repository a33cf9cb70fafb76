// The maker's kernel-mode driver: device paths opened as files, bytes moved
// with overlapped file I/O. One handle serves both directions, except for the
// three sub-paths of type 4.
#include <cstdio>
#include <cstring>

#include "io_device.h"
#include "transports.h"

namespace {

HANDLE OpenPath(const char* path, DWORD access) {
    return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// The channel a pipe index selects. None never reaches the system: its value
// is also the current process's pseudo-handle, which some calls accept (under
// Wine, CancelIo on it succeeds).
bool Channel(HANDLE const (&channels)[2], uint8_t pipe, HANDLE* channel) {
    *channel = ChannelFor(channels, pipe);
    if (*channel != INVALID_HANDLE_VALUE) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

BOOL Read(IoDevice* d, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
          OVERLAPPED* overlapped) {
    HANDLE h;
    return Channel(d->readChannel, pipe, &h) && ReadFile(h, buffer, length, transferred, overlapped);
}

BOOL Write(IoDevice* d, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
           OVERLAPPED* overlapped) {
    HANDLE h;
    return Channel(d->writeChannel, pipe, &h) && WriteFile(h, buffer, length, transferred, overlapped);
}

BOOL GetReadResult(IoDevice* d, uint8_t pipe, OVERLAPPED* overlapped, DWORD* transferred,
                   BOOL wait) {
    HANDLE h;
    return Channel(d->readChannel, pipe, &h) && GetOverlappedResult(h, overlapped, transferred, wait);
}

BOOL GetWriteResult(IoDevice* d, uint8_t pipe, OVERLAPPED* overlapped, DWORD* transferred,
                    BOOL wait) {
    HANDLE h;
    return Channel(d->writeChannel, pipe, &h) && GetOverlappedResult(h, overlapped, transferred, wait);
}

// CancelIoEx ends every request on the handle, whoever started it (on the
// single-handle variant every read and write): a removed device's requests
// are ended from the watch thread. Where it fails, CancelIo ends the calling
// thread's.
BOOL CancelOn(HANDLE h) { return CancelIoEx(h, nullptr) || CancelIo(h); }

BOOL CancelRead(IoDevice* d, uint8_t pipe) {
    HANDLE h;
    return Channel(d->readChannel, pipe, &h) && CancelOn(h);
}

BOOL CancelWrite(IoDevice* d, uint8_t pipe) {
    HANDLE h;
    return Channel(d->writeChannel, pipe, &h) && CancelOn(h);
}

const TransportOps kKernelFileOps = {
    Read, Write, GetReadResult, GetWriteResult, CancelRead, CancelWrite,
    kFailingOps.ControlTransfer,  // the driver offers no control transfers
    false,                        // overlapped handles: a read needs its record
    false,
    2,
    nullptr,
};

// Closes h once and marks it released; false with the close's error.
bool Release(HANDLE& h, DWORD* error) {
    if (h == INVALID_HANDLE_VALUE) return true;
    const bool closed = CloseHandle(h) != FALSE;
    if (!closed) *error = GetLastError();
    h = INVALID_HANDLE_VALUE;
    return closed;
}

}  // namespace

static BOOL OpenKernelFile(IoDevice* device) {
    device->mainHandle = OpenPath(device->path, GENERIC_READ | GENERIC_WRITE);
    if (device->mainHandle == INVALID_HANDLE_VALUE) return FALSE;
    device->writeChannel[0] = device->mainHandle;
    device->readChannel[0] = device->mainHandle;
    device->winusbInterface = INVALID_HANDLE_VALUE;
    device->ops = kKernelFileOps;
    return TRUE;
}

static BOOL CloseKernelFile(IoDevice* device) {
    DWORD error = 0;
    const bool closed = Release(device->mainHandle, &error);
    // The channels hold the same handle; it is closed once.
    device->writeChannel[0] = INVALID_HANDLE_VALUE;
    device->readChannel[0] = INVALID_HANDLE_VALUE;
    if (!closed) SetLastError(error);
    return closed;
}

static BOOL OpenKernelFileThree(IoDevice* device) {
    device->mainHandle = INVALID_HANDLE_VALUE;
    device->winusbInterface = INVALID_HANDLE_VALUE;

    // "<path>\N" must fit the 256-character field; a longer path has no
    // reachable sub-paths, so it is passed over like an absent device.
    if (std::strlen(device->path) > kDevicePathChars - 3) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    struct SubPath {
        char digit;
        DWORD access;
        HANDLE* field;
    };
    const SubPath subPaths[] = {
        {'0', GENERIC_WRITE, &device->writeChannel[0]},
        {'1', GENERIC_READ, &device->readChannel[0]},
        {'2', GENERIC_READ, &device->readChannel[1]},
    };
    bool all = true;
    DWORD lastFailure = 0;
    for (const SubPath& sub : subPaths) {
        char path[kDevicePathChars];
        std::snprintf(path, sizeof path, "%s\\%c", device->path, sub.digit);
        *sub.field = OpenPath(path, sub.access);
        if (*sub.field == INVALID_HANDLE_VALUE) {
            all = false;
            lastFailure = GetLastError();
        }
    }
    if (!all) {
        for (const SubPath& sub : subPaths) {
            if (*sub.field != INVALID_HANDLE_VALUE) CloseHandle(*sub.field);
            *sub.field = INVALID_HANDLE_VALUE;
        }
        SetLastError(lastFailure);
        return FALSE;
    }
    device->ops = kKernelFileOps;
    return TRUE;
}

static BOOL CloseKernelFileThree(IoDevice* device) {
    HANDLE* fields[] = {&device->writeChannel[0], &device->writeChannel[1], &device->readChannel[0],
                        &device->readChannel[1]};
    DWORD error = 0;
    bool all = true;
    for (HANDLE* field : fields) {
        // A handle that stands in two fields is closed once.
        for (HANDLE* other : fields) {
            if (other != field && *other == *field) *other = INVALID_HANDLE_VALUE;
        }
        all = Release(*field, &error) && all;
    }
    if (!all) SetLastError(error);
    return all;
}

const TransportEntry kKernelFileTransport = {OpenKernelFile, CloseKernelFile};
const TransportEntry kKernelFileThreeTransport = {OpenKernelFileThree, CloseKernelFileThree};
