// The open and close records of the trace: each open device named by its
// type, path and transport.
#pragma once

struct IoDevice;

void TraceOpened(const IoDevice* device);
void TraceClosed(const IoDevice* device);
