// The configuration interface of the test winusb.dll: records shared by the DLL
// and the tests, and the extra exports through which tests set up simulated
// WinUSB devices and read back what the host did. Tests reach the exports
// through sim_client.h, never through an import library, so that nothing loads
// winusb.dll before the library under test does.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// WinUsbSim_Signature's answer: the loaded winusb.dll is the test one.
#define WINUSBSIM_SIGNATURE 0x54445355u

#define WINUSBSIM_MAX_ENDPOINTS 8
#define WINUSBSIM_POLICY_SLOTS 10  // indexed by policy type 1 to 9
#define WINUSBSIM_MAX_RECORDS 8192  // calls kept; older ones are dropped

// One endpoint of alternate setting 0, in descriptor order.
typedef struct WinUsbSimEndpoint {
    UCHAR type;              // USBD_PIPE_TYPE: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    UCHAR address;           // the pipe id; bit 0x80 set for IN
    USHORT maxPacketSize;
    UCHAR interval;
    ULONG readablePolicies;  // bit t: WinUsb_GetPipePolicy of type t succeeds
    ULONG writablePolicies;  // bit t: WinUsb_SetPipePolicy of type t is accepted
    ULONG policy[WINUSBSIM_POLICY_SLOTS];  // current values, by policy type
} WinUsbSimEndpoint;

typedef struct WinUsbSimLayout {
    UCHAR speed;  // what WinUsb_QueryDeviceInformation(DEVICE_SPEED) answers
    UCHAR interfaceClass;
    UCHAR endpointCount;
    WinUsbSimEndpoint endpoints[WINUSBSIM_MAX_ENDPOINTS];
} WinUsbSimLayout;

// The WinUSB functions, as recorded and as failures name them.
enum WinUsbSimCall {
    WINUSBSIM_INITIALIZE = 1,
    WINUSBSIM_FREE,
    WINUSBSIM_QUERY_DEVICE_INFORMATION,
    WINUSBSIM_QUERY_INTERFACE_SETTINGS,
    WINUSBSIM_QUERY_PIPE,
    WINUSBSIM_GET_PIPE_POLICY,
    WINUSBSIM_SET_PIPE_POLICY,
    WINUSBSIM_READ_PIPE,
    WINUSBSIM_WRITE_PIPE,
    WINUSBSIM_GET_OVERLAPPED_RESULT,
    WINUSBSIM_ABORT_PIPE,
    WINUSBSIM_CONTROL_TRANSFER
};

// One call into a WinUSB function, with its arguments and its outcome. Fields
// a function has no argument for are 0.
typedef struct WinUsbSimRecord {
    int call;               // WinUsbSimCall
    int device;             // the simulated device, 0 when the handle named none
    void* interfaceHandle;  // the handle passed in (Initialize: the one handed out)
    HANDLE file;            // Initialize: the file handle passed in
    UCHAR pipe;             // pipe id (policies, reads, writes, aborts)
    UCHAR alternate;        // QueryInterfaceSettings, QueryPipe
    UCHAR index;            // QueryPipe: endpoint index
    ULONG type;             // policy type, or the information type of QueryDeviceInformation
    ULONG valueLength;      // policies: the length passed in (Get: on entry)
    ULONG value;            // SetPipePolicy: the value passed; GetPipePolicy: the value given back
    UCHAR setup[8];         // ControlTransfer: the setup packet as passed
    ULONG length;           // buffer length of reads, writes and control transfers
    BOOL wait;              // GetOverlappedResult
    OVERLAPPED* overlapped;
    BOOL result;
    DWORD error;            // the last-error value when result is FALSE
} WinUsbSimRecord;

// A failure to inject: matching calls of one function on one device fail with
// error, after `skip` of them have succeeded, `count` times (-1: always).
typedef struct WinUsbSimFailure {
    int call;     // WinUsbSimCall
    int pipe;     // only calls on this pipe id, or -1 for every call
    DWORD error;  // the last-error value of a failed call
    int skip;
    int count;
    // Reads, writes and control transfers: go pending first and end with
    // error when collected, instead of failing at once.
    BOOL pending;
} WinUsbSimFailure;

// Exports (WINAPI). Device ids are positive; 0 means none.
typedef DWORD(WINAPI* WinUsbSim_SignatureFn)(void);
// Forgets every device, record and failure; pending transfers end with
// ERROR_DEVICE_NOT_CONNECTED; handles given out become invalid. Stops the
// worker thread.
typedef void(WINAPI* WinUsbSim_ResetFn)(void);
// A device served on the named pipe \\.\pipe\<pipeName>; WinUsb_Initialize
// finds it by the pipe that the file handle is connected to. Returns its id.
typedef int(WINAPI* WinUsbSim_AddDeviceFn)(const char* pipeName, const WinUsbSimLayout* layout);
// Unplugs (as WinUsbSim_Unplug) and forgets the device.
typedef BOOL(WINAPI* WinUsbSim_RemoveDeviceFn)(int device);
// Surprise removal: pending transfers end with ERROR_DEVICE_NOT_CONNECTED, as
// does every later call on the device's handles, and its pipe is no longer
// served.
typedef BOOL(WINAPI* WinUsbSim_UnplugFn)(int device);
// Replaces the endpoints and policies; queued data stays.
typedef BOOL(WINAPI* WinUsbSim_SetLayoutFn)(int device, const WinUsbSimLayout* layout);
typedef BOOL(WINAPI* WinUsbSim_InjectFailureFn)(int device, const WinUsbSimFailure* failure);
// One device-to-host transfer on an IN pipe (length 0: a zero-length packet).
// It becomes readable delayMs after the previous one on the pipe was
// delivered, or after now when none is waiting. A read takes at most one
// transfer; what does not fit stays for the next read.
typedef BOOL(WINAPI* WinUsbSim_QueueInFn)(int device, UCHAR pipe, const void* data, DWORD length,
                                         DWORD delayMs);
// Waits up to timeoutMs until count bytes written by the host on the OUT pipe
// have arrived; takes and returns up to count of them (fewer on time-out).
typedef DWORD(WINAPI* WinUsbSim_TakeWrittenFn)(int device, UCHAR pipe, void* buffer, DWORD count,
                                              DWORD timeoutMs);
// Bulk IN reads complete only at frame boundaries every periodMs (0: at once),
// so that reads kept in flight show what they gain on a real bus.
typedef BOOL(WINAPI* WinUsbSim_SetFramePeriodFn)(int device, DWORD periodMs);
// While stalled, writes on the OUT pipe stay pending.
typedef BOOL(WINAPI* WinUsbSim_StallWritesFn)(int device, UCHAR pipe, BOOL stalled);
// Ends the pending reads on the pipe with ERROR_OPERATION_ABORTED, as if
// someone else had aborted the pipe. Not recorded. Returns how many ended.
typedef DWORD(WINAPI* WinUsbSim_AbortReadsFn)(int device, UCHAR pipe);
// The data stage of IN control transfers (up to their length).
typedef BOOL(WINAPI* WinUsbSim_SetControlResponseFn)(int device, const void* data, DWORD length);
// A policy's current value, whether or not the host may read it.
typedef BOOL(WINAPI* WinUsbSim_GetPolicyFn)(int device, UCHAR pipe, ULONG type, ULONG* value);
// Clients connected to the device's pipe right now (0 once the host closed
// its file handle).
typedef DWORD(WINAPI* WinUsbSim_OpenClientsFn)(int device);
// Reads and writes pending on the pipe right now.
typedef DWORD(WINAPI* WinUsbSim_PendingFn)(int device, UCHAR pipe);
// Copies up to max of the recorded calls, oldest first; returns how many are
// held (the newest WINUSBSIM_MAX_RECORDS at most).
typedef DWORD(WINAPI* WinUsbSim_GetCallsFn)(WinUsbSimRecord* records, DWORD max);
typedef void(WINAPI* WinUsbSim_ClearCallsFn)(void);

#ifdef __cplusplus
}
#endif
