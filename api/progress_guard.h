// The call of the chunked receive's progress callback, guarded so that an
// exception thrown out of it still ends the receive's reads as the stack
// unwinds through the library (64-bit: the system's unwinding runs this
// frame's clean-up; the library's other frames, built without exceptions,
// are passed over).
#pragma once

#include "tandrelo.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calls progress(user, total). Should the callback not return, but unwind,
// EndChunkedOnUnwind(receive) runs on the way out.
void CallProgressGuarded(TandreloProgress progress, uintptr_t user, uint32_t total, void* receive);

// What the receive must do when its stack unwinds under the callback: end its
// reads and leave the device, as its normal return would have.
void EndChunkedOnUnwind(void* receive);

#ifdef __cplusplus
}
#endif
