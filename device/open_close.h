// Opening and closing devices: request expansion, instances, claims, and the
// transport that serves a type.
#pragma once

struct IoDevice;

// The loader's detach: closes every device still open.
void OnProcessDetach();

// The last resort for a request that nothing else ends: closes what the
// device's transport holds, which ends every request on it. The device is
// broken from then on; its own close frees the record.
void AbandonTransport(IoDevice* device);

#include <cstdint>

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
