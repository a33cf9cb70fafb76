// The trace of every transfer, written where tracing is turned on (the
// settings file's [Trace] File=, or TANDRELO_TRACE). The calls below are the
// hooks of the transfer and open paths: each costs one predictable branch
// while tracing is off, never fails its caller and leaves the thread's
// last-error value as it found it.
//
// A request is known by a key (the address of its OVERLAPPED record, which
// is unique while it runs): its submit writes a record and remembers it, and
// the first completion of the key writes the other and forgets it, so that a
// second completion of the same request writes nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace trace {

extern std::atomic<bool> g_tracing;

inline bool Tracing() { return g_tracing.load(std::memory_order_relaxed); }

enum class End : uint8_t { Ok, TimedOut, Cancelled, Failed };

// A device was opened: it gets the next device number, and the trace a record
// naming it. The first open when no traced device is open reads the settings
// and starts the trace.
void DeviceOpened(const void* device, int32_t type, const char* typeName, const char* path,
                  const char* transport);
// The device was closed; the last close ends the trace file.
void DeviceClosed(const void* device);

void SubmitSlow(const void* device, const void* key, uint8_t pipe, bool in, const void* buffer,
                uint32_t length);
void ControlSlow(const void* device, const void* key, const void* setup, const void* buffer,
                 uint32_t length);
void CompleteSlow(const void* key, End end, uint32_t moved, uint32_t osError);

// A bulk request goes to the transport: OUT data is recorded now, an IN
// request's data at its completion from buffer.
inline void Submit(const void* device, const void* key, uint8_t pipe, bool in, const void* buffer,
                   uint32_t length) {
    if (Tracing()) SubmitSlow(device, key, pipe, in, buffer, length);
}
// A control transfer with its 8-byte setup packet.
inline void Control(const void* device, const void* key, const void* setup, const void* buffer,
                    uint32_t length) {
    if (Tracing()) ControlSlow(device, key, setup, buffer, length);
}
inline void Complete(const void* key, End end, uint32_t moved, uint32_t osError) {
    if (Tracing()) CompleteSlow(key, end, moved, osError);
}

// How a Windows error ends a request.
inline End EndOf(unsigned long error) {
    return error == 0 ? End::Ok : error == 995 /* ERROR_OPERATION_ABORTED */ ? End::Cancelled : End::Failed;
}

// The settings as they are read at a start; for the tests.
struct Settings {
    char path[520];  // empty: off
    uint64_t maxBytes;
};
constexpr uint64_t kDefaultMaxBytes = 64ull << 20;
constexpr uint64_t kMinMaxBytes = 64ull << 10;

}  // namespace trace
