// The generic WinUSB driver: the device-interface path opened as a file,
// WinUSB initialised on it, and the first two bulk pipes of each direction
// driven with WinUSB's pipe calls. winusb.dll is bound late (winusb_api.h), so
// that only this transport fails on a system without it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io_device.h"
#include "transports.h"
#include "winusb_api.h"

namespace {

constexpr UCHAR kAlternateSetting = 0;
constexpr UCHAR kDirectionIn = 0x80;
// An endpoint the library cannot drive (control, isochronous) is no missing
// device: the request ends with IoError instead of trying the next instance.
constexpr DWORD kUnusableEndpoint = ERROR_NOT_SUPPORTED;

// A channel holds its pipe id zero-extended; none (all bits set) gives 0xFF,
// which is no endpoint of the interface, so WinUSB rejects it.
UCHAR PipeId(HANDLE channel) { return static_cast<UCHAR>(reinterpret_cast<uintptr_t>(channel)); }

HANDLE ChannelOf(UCHAR pipeId) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pipeId)); }

// What the open read of a pipe's policies, so that it writes back only those.
struct PolicySnapshot {
    DWORD mask;  // bit t: policy type t could be read
    UCHAR shortPacketTerminate;
    UCHAR autoClearStall;
    ULONG pipeTransferTimeout;
    UCHAR ignoreShortPackets;
    UCHAR allowPartialReads;
    UCHAR autoFlush;
    UCHAR rawIo;
    ULONG maximumTransferSize;
    UCHAR resetPipeOnResume;
};

struct PolicySlot {
    ULONG type;
    ULONG width;
    size_t offset;
};

// In policy-type order; WinUSB takes each with its exact width.
constexpr PolicySlot kPolicies[] = {
    {SHORT_PACKET_TERMINATE, 1, offsetof(PolicySnapshot, shortPacketTerminate)},
    {AUTO_CLEAR_STALL, 1, offsetof(PolicySnapshot, autoClearStall)},
    {PIPE_TRANSFER_TIMEOUT, 4, offsetof(PolicySnapshot, pipeTransferTimeout)},
    {IGNORE_SHORT_PACKETS, 1, offsetof(PolicySnapshot, ignoreShortPackets)},
    {ALLOW_PARTIAL_READS, 1, offsetof(PolicySnapshot, allowPartialReads)},
    {AUTO_FLUSH, 1, offsetof(PolicySnapshot, autoFlush)},
    {RAW_IO, 1, offsetof(PolicySnapshot, rawIo)},
    {MAXIMUM_TRANSFER_SIZE, 4, offsetof(PolicySnapshot, maximumTransferSize)},
    {RESET_PIPE_ON_RESUME, 1, offsetof(PolicySnapshot, resetPipeOnResume)},
};

void* PolicyField(PolicySnapshot& snapshot, const PolicySlot& slot) {
    return reinterpret_cast<unsigned char*>(&snapshot) + slot.offset;
}

// Short packets end a read and writes end with one, so that a reply's end is
// seen at once; a read is never asked of the device in pieces above 4096 bytes.
// A policy that could not be read is left alone: its value is unknown. The
// endpoint address says the direction.
void AdjustPolicies(const WinUsbApi& api, WINUSB_INTERFACE_HANDLE iface, UCHAR pipeId) {
    PolicySnapshot snapshot;
    snapshot.mask = 0;
    for (const PolicySlot& slot : kPolicies) {
        ULONG length = slot.width;
        if (api.GetPipePolicy(iface, pipeId, slot.type, &length, PolicyField(snapshot, slot))) {
            snapshot.mask |= 1u << slot.type;
        }
    }
    if (pipeId & kDirectionIn) {
        snapshot.ignoreShortPackets = FALSE;
        snapshot.maximumTransferSize = 4096;
    } else {
        snapshot.shortPacketTerminate = TRUE;
    }
    for (const PolicySlot& slot : kPolicies) {
        if (snapshot.mask & (1u << slot.type)) {
            api.SetPipePolicy(iface, pipeId, slot.type, slot.width, PolicyField(snapshot, slot));
        }
    }
}

// Releases what the open acquired and fails with the reason of the step that
// failed. The channels go back to none too: the record is tried on the next
// instance.
BOOL GiveUp(const WinUsbApi& api, IoDevice* device) {
    const DWORD error = GetLastError();
    if (device->winusbInterface != INVALID_HANDLE_VALUE) api.Free(device->winusbInterface);
    CloseHandle(device->mainHandle);
    SetHandlesNone(device);
    SetLastError(error);
    return FALSE;
}

// The operations run only on a device whose open succeeded, so the table is
// resolved and stays so until the library unloads.
BOOL Read(IoDevice* d, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
          OVERLAPPED* overlapped) {
    return WinUsb()->ReadPipe(d->winusbInterface, PipeId(ChannelFor(d->readChannel, pipe)),
                              static_cast<PUCHAR>(buffer), length, transferred, overlapped);
}

BOOL Write(IoDevice* d, uint8_t pipe, void* buffer, DWORD length, DWORD* transferred,
           OVERLAPPED* overlapped) {
    return WinUsb()->WritePipe(d->winusbInterface, PipeId(ChannelFor(d->writeChannel, pipe)),
                               static_cast<PUCHAR>(buffer), length, transferred, overlapped);
}

// The overlapped record identifies the transfer, so the pipe plays no part.
BOOL GetResult(IoDevice* d, uint8_t, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    return WinUsb()->GetOverlappedResult(d->winusbInterface, overlapped, transferred, wait);
}

// WinUsb_AbortPipe ends every transfer on the pipe, whichever thread started it.
BOOL CancelRead(IoDevice* d, uint8_t pipe, OVERLAPPED*) {
    return WinUsb()->AbortPipe(d->winusbInterface, PipeId(ChannelFor(d->readChannel, pipe)));
}

BOOL CancelWrite(IoDevice* d, uint8_t pipe, OVERLAPPED*) {
    return WinUsb()->AbortPipe(d->winusbInterface, PipeId(ChannelFor(d->writeChannel, pipe)));
}

BOOL ControlTransfer(IoDevice* d, const void* setup, void* buffer, DWORD length, DWORD* transferred,
                     OVERLAPPED* overlapped) {
    if (setup == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WINUSB_SETUP_PACKET packet;
    static_assert(sizeof packet == 8, "the setup packet is the 8 bytes on the wire");
    std::memcpy(&packet, setup, sizeof packet);
    return WinUsb()->ControlTransfer(d->winusbInterface, packet, static_cast<PUCHAR>(buffer), length,
                                     transferred, overlapped);
}

const TransportOps kWinUsbOps = {
    Read, Write, GetResult, GetResult, CancelRead, CancelWrite, ControlTransfer,
    true,  // WinUSB reads without a record synchronously
    false,
    2,
    nullptr,
};

}  // namespace

static BOOL OpenWinUsb(IoDevice* device) {
    // No WinUSB function is called on a system without winusb.dll.
    HMODULE probe = LoadLibraryA("winusb.dll");
    if (probe == nullptr) return FALSE;
    FreeLibrary(probe);
    const WinUsbApi* api = WinUsb();
    if (api == nullptr) return FALSE;

    device->mainHandle = CreateFileA(device->path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device->mainHandle == INVALID_HANDLE_VALUE) return FALSE;

    WINUSB_INTERFACE_HANDLE iface;
    if (!api->Initialize(device->mainHandle, &iface)) return GiveUp(*api, device);
    device->winusbInterface = iface;

    UCHAR speed;
    ULONG speedLength = sizeof speed;
    if (!api->QueryDeviceInformation(iface, DEVICE_SPEED, &speedLength, &speed)) {
        return GiveUp(*api, device);
    }
    USB_INTERFACE_DESCRIPTOR descriptor;
    if (!api->QueryInterfaceSettings(iface, kAlternateSetting, &descriptor)) {
        return GiveUp(*api, device);
    }

    int inTaken = 0, outTaken = 0;
    for (UCHAR index = 0; index < descriptor.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe;
        if (!api->QueryPipe(iface, kAlternateSetting, index, &pipe)) return GiveUp(*api, device);
        switch (pipe.PipeType) {
        case UsbdPipeTypeBulk:
            // Only the first two of each direction have a pipe index; the rest
            // are left as the device has them.
            if (pipe.PipeId & kDirectionIn) {
                if (inTaken < 2) {
                    AdjustPolicies(*api, iface, pipe.PipeId);
                    device->readChannel[inTaken++] = ChannelOf(pipe.PipeId);
                }
            } else if (outTaken < 2) {
                AdjustPolicies(*api, iface, pipe.PipeId);
                device->writeChannel[outTaken++] = ChannelOf(pipe.PipeId);
            }
            break;
        case UsbdPipeTypeInterrupt:
            break;
        default:
            SetLastError(kUnusableEndpoint);
            return GiveUp(*api, device);
        }
    }
    device->ops = kWinUsbOps;
    return TRUE;
}

static BOOL CloseWinUsb(IoDevice* device) {
    // Each handle is released once and marked so, also when its release fails:
    // a close run again after a failure releases only what is left.
    BOOL freed = TRUE;
    DWORD freeError = 0;
    if (device->winusbInterface != INVALID_HANDLE_VALUE) {
        freed = WinUsb()->Free(device->winusbInterface);
        if (!freed) freeError = GetLastError();
    }
    const HANDLE main = device->mainHandle;
    SetHandlesNone(device);

    if (main != INVALID_HANDLE_VALUE && !CloseHandle(main)) return FALSE;
    if (!freed) SetLastError(freeError);
    return freed;
}

const TransportEntry kWinUsbTransport = {OpenWinUsb, CloseWinUsb, nullptr};
