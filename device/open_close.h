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
