// The process-wide table of open devices, and the calls inside each device.
//
// Locks, always taken in this order and never the other way:
//   1. DeviceTable::lock (SRWLOCK): the slots, their generations and the
//      count. Shared to look a handle up, exclusive to fill or empty a slot.
//   2. IoDevice::gate (SRWLOCK): the device's calls inside, whether it is
//      open, which thread holds each direction, its last status. Held for a
//      few instructions, never across a transport slot, a wait on the system
//      or a call into the application.
// The stub transport's own locks come after both. No library lock is held
// while the progress callback runs.
//
// A handle value carries the slot (low 4 bits) and the slot's generation
// above them, counted up at every open of the slot from 0x1001 on, so a
// handle that was closed is refused (BadHandle) instead of reaching a device
// opened later in the same slot: the generation comes round again only after
// about 2^28 opens of one slot (2^60 on 64-bit).
#pragma once

#include "transport/io_device.h"

constexpr int kMaxDevices = 16;

struct DeviceTable {
    IoDevice* slots[kMaxDevices];
    uintptr_t generations[kMaxDevices];
    int32_t count;
    SRWLOCK lock;
};

// The process's table; zero at load.
DeviceTable& Devices();

// A new record in the lowest free slot, with its handle value, or null when
// all 16 are taken or there is no memory. Calls cannot reach it until
// PublishDevice.
IoDevice* CreateDevice();
// Lets calls with the record's handle reach it.
void PublishDevice(IoDevice* device);
// Empties the record's slot and releases the record, unless keepMemory (a
// request may still write into it). Closes nothing.
void FreeDevice(IoDevice* device, bool keepMemory = false);
// True when handle is the handle value of an open device. Never reads what
// the handle points to.
bool FindDevice(const void* handle);
// The open device a handle stands for, null for none. Counts nothing: for a
// caller that keeps the device open meanwhile.
IoDevice* DeviceRecord(const void* handle);

// A call enters the device: the record, counted as a call inside until
// LeaveDevice, or null (BadHandle) when the handle is not an open device.
IoDevice* EnterDevice(const void* handle);
// The call has left the device. True for the last call out of a device that
// was closed from inside a call: it must finish that close
// (FinishDeferredClose), as nobody else may reach the record any more.
bool LeaveDevice(IoDevice* device);
// True when the calling thread's call is the only one inside the device.
bool OnlyCallInside(IoDevice* device);
// True once a close has begun on the device.
bool DeviceClosing(IoDevice* device);

// The read (0) or write (1) side of the device, held for one blocking call.
// Waits for the other call of that side up to limit ms. Ok; Timeout when the
// limit passed first (also at once when the calling thread itself holds it,
// from the progress callback); BadHandle when a close began meanwhile.
enum class Side { Read = 0, Write = 1 };
StatusCode HoldSide(IoDevice* device, Side side, DWORD limit);
void ReleaseSide(IoDevice* device, Side side);

// Records a failure as the device's last status (and OS error, unless null).
void RecordStatus(IoDevice* device, StatusCode status, const DWORD* osError = nullptr);

// The close's steps: Begin marks the device closed to new calls and answers
// whether it was open (false: BadHandle) and whether calls are inside (busy:
// no call can enter after it); the caller then cancels what runs
// and calls WaitCallsLeft, which returns once no other call is inside. A
// close from inside a call (the progress callback) does not wait: it calls
// DeferFree, and the last call out finishes it with FinishDeferred.
bool BeginClose(const void* handle, IoDevice** device, bool* busy);
void WaitCallsLeft(IoDevice* device);
// True when the calling thread is inside a call on the device (its progress
// callback).
bool CalledFromInside(IoDevice* device);
void DeferFree(IoDevice* device);
// A close that failed: the device is open to calls again.
void ReopenAfterFailedClose(IoDevice* device);

// True once the library is being unloaded (FreeLibrary): calls that the
// unload's closes end write no log line, as the log's module lookup would wait
// for the loader, which waits for them.
bool LibraryUnloading();
void SetLibraryUnloading();

// The blocking calls inside the library's code, for the unload: counted at a
// call's entry and, as its very last step, at its leave, so that once the
// count is zero each of those threads has only its return left to run.
extern volatile LONG g_libraryCalls;
inline void EnterLibraryCall() { InterlockedIncrement(&g_libraryCalls); }
inline void LeaveLibraryCall() { InterlockedDecrement(&g_libraryCalls); }
// For the unload, after its closes: waits (bounded) until no thread is inside
// a blocking call, and no other thread runs this module's code, so that the
// loader does not unmap code under a thread on its way out.
void WaitOutLeavingCalls();

// The loader's attach: the module, and a table no earlier load left behind.
void OnProcessAttach(HMODULE module);

// Run first at the loader's detach, with true at process exit, by a layer
// above that has something to end then; null for none.
extern void (*g_beforeDetach)(bool processExit);
// Run last at an unload (not at process exit), by a layer above that keeps
// system objects while it is idle; null for none.
extern void (*g_afterUnload)();
