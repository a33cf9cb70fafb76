// The process-wide table of open devices.
#pragma once

#include "transport/io_device.h"

constexpr int kMaxDevices = 16;

struct DeviceTable {
    IoDevice* slots[kMaxDevices];
    int32_t count;
};

// The process's table; zero at load.
DeviceTable& Devices();

// A new record in the lowest free slot, or null when all 16 are taken or there
// is no memory.
IoDevice* CreateDevice();
// Releases the record and empties its slot. Closes nothing.
void FreeDevice(IoDevice* device);
// True when handle is the address of a record in the table. Never reads it.
bool FindDevice(const void* handle);

// The loader's attach: the module, and a table no earlier load left behind.
void OnProcessAttach(HMODULE module);

// Run first at the loader's detach, with true at process exit, by a layer
// above that has something to end then; null for none.
extern void (*g_beforeDetach)(bool processExit);
