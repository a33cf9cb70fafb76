// Opening and closing devices: request expansion, instances, claims, and the
// transport that serves a type.
#pragma once

struct IoDevice;

// The loader's detach: an unload closes every device still open; at process
// exit nothing is touched.
void OnProcessDetach(bool processExit);

// The end of a close made from inside a call, run by the last call out of the
// device: closes the transport and frees the record.
void FinishDeferredClose(IoDevice* device);
