// Opening and closing devices: request expansion, instances, claims, and the
// transport that serves a type.
#pragma once

#include <cstdint>

struct IoDevice;

// The loader's detach: an unload closes every device still open; at process
// exit nothing is touched.
void OnProcessDetach(bool processExit);

// The last resort for a request that its cancel did not end: breaks the
// device and, when the calling thread's call is the only one inside it,
// closes what the transport holds, which ends every request on it; its own
// close frees the record. False, closing nothing, when other calls are inside
// (they may be using the handles).
bool AbandonTransport(IoDevice* device);

// The end of a close made from inside a call, run by the last call out of the
// device: closes the transport and frees the record.
void FinishDeferredClose(IoDevice* device);

// The submitted transfers' part of a close (submit/), set by that room on its
// first use: called once the device is closed to new calls, before what runs
// is cancelled. True when called from the device's own worker thread (a
// callback closing its device): the close must then not wait for the calls.
using SubmittedCloseHook = bool (*)(IoDevice* device);
void SetSubmittedCloseHook(SubmittedCloseHook hook);

// Opens the device at path as the concrete type, with the plain open's claim:
// Ok, DeviceBusy when the path is claimed, NoDevice when nothing answers
// there, IoError when the transport refuses it, NoMemory for a full table.
// The caller has checked that path is one of the type's.
uint32_t OpenAtPath(IoDevice** out, int32_t type, const char* path);

// A device that has gone: broken from now on, and the reads and writes under
// way on it are asked to end, from whichever thread calls this, so that a
// blocking call in flight returns (IoError) rather than wait for its time-out.
void BreakDeviceForRemoval(IoDevice* device);

// Breaks every open device of the type at path (any path for the stub, whose
// open devices carry the stub's own name).
void BreakDevicesAt(int32_t type, const char* path);
