// WinUSB, bound late: the library loads and every other transport works on a
// system without winusb.dll.
#pragma once

#include <windows.h>
#include <winusb.h>

struct WinUsbApi {
    BOOL(WINAPI* Initialize)(HANDLE, PWINUSB_INTERFACE_HANDLE);
    BOOL(WINAPI* Free)(WINUSB_INTERFACE_HANDLE);
    BOOL(WINAPI* QueryDeviceInformation)(WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID);
    BOOL(WINAPI* QueryInterfaceSettings)(WINUSB_INTERFACE_HANDLE, UCHAR, PUSB_INTERFACE_DESCRIPTOR);
    BOOL(WINAPI* QueryPipe)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, PWINUSB_PIPE_INFORMATION);
    BOOL(WINAPI* GetPipePolicy)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, PULONG, PVOID);
    BOOL(WINAPI* SetPipePolicy)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
    BOOL(WINAPI* ReadPipe)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
    BOOL(WINAPI* WritePipe)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
    BOOL(WINAPI* GetOverlappedResult)(WINUSB_INTERFACE_HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
    BOOL(WINAPI* AbortPipe)(WINUSB_INTERFACE_HANDLE, UCHAR);
    BOOL(WINAPI* ControlTransfer)(WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG,
                                  PULONG, LPOVERLAPPED);
};

// The table, resolved on the first call and kept: one reference on winusb.dll
// for the life of the library. Null, with the loader's error as the last-error
// value, when winusb.dll or one of its functions cannot be had.
const WinUsbApi* WinUsb();

// Gives the reference back; the next WinUsb() resolves again.
void ReleaseWinUsbApi();
