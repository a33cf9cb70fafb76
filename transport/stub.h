// The stub device: a simulator program serving three named pipes. One pipe
// carries 32-byte control packets both ways, one data to the stub, one data
// from it. The transport is in three pieces: the packet moves and the control
// pipe's owner (stub_channel), the readers (stub_reader), and the operations
// with the open and close (stub_ops). The device's state hangs off the device
// (IoDevice::stub); nothing of it is process-wide.
#pragma once

#include <windows.h>

#include <cstdint>

#include "stub_channel.h"
#include "stub_packet.h"
#include "stub_reader.h"

struct IoDevice;

// The pause that ends every close (500 ms); the soak shortens it to run
// thousands of cycles.
extern DWORD g_stubClosePauseMs;

// A host that the pipe names can carry: 1 to 228 characters and no path
// separator, so that it names a machine and nothing else.
bool IsUsableStubHost(const char* host);

// What an open stub device holds beside its handles.
//
// Who touches what: the control pipe's exchanges run with it held (see
// StubControl); a reader is driven by the read calls, by the thread that
// runs it and by a cancel from any thread; the write side is one write at a
// time (the callers' rule), which a cancel from any thread wakes.
struct StubState {
    StubControl control;
    StubReader reader[2];  // one per pipe index; only index 0 has a channel
    StubWake writeWake;    // a cancel of the write under way
    // The write's pipe steps, kept from write to write as a reader's are.
    HANDLE writeStep = nullptr;  // manual-reset
    // An overlapped write holds the control pipe until its acknowledgement
    // is collected; the tag that acknowledgement carries.
    bool writeHeld = false;
    uint8_t writeTag = 0;
};
