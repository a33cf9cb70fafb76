// Watches of device types: one library thread with a hidden top-level window
// hears the system's device notices, takes each as a hint to look again, and
// tells the watches what came and went.
#pragma once

#include <cstdint>

// The types a watch request covers, one bit per type (bit type + 2); 0 for a
// value that is neither a type nor a request.
uint32_t WatchMaskOf(int32_t request);

// True on the library's watch thread (inside a watch's proc, say).
bool OnWatchThread();
