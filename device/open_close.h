// Opening and closing devices: request expansion, instances, claims, and the
// dispatch to the transport that serves a type.
#pragma once

#include "io_device.h"

StatusCode OpenRequest(IoDevice** device, DeviceType* type, bool single);
StatusCode OpenType(IoDevice** device, DeviceType type, bool single);

// Claims the record's path (and with single its type) by creating named
// mutexes that must not exist yet. False, holding nothing, when either exists.
bool ClaimDevice(IoDevice* device, DeviceType type, bool single);
void ReleaseClaims(IoDevice* device);

BOOL OpenTransport(IoDevice* device);
BOOL CloseTransport(IoDevice* device);
