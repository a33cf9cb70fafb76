#include "progress_guard.h"

#if defined(__x86_64__) && defined(__SEH__)

static void Unwound(void* volatile* receive) {
    if (*receive != 0) EndChunkedOnUnwind(*receive);
}

void CallProgressGuarded(TandreloProgress progress, uintptr_t user, uint32_t total, void* receive) {
    void* volatile guard __attribute__((cleanup(Unwound))) = receive;
    progress(user, total);
    guard = 0;
}

#else

// 32-bit frames of the library carry no unwind tables: an exception thrown
// out of the callback ends the process there, guarded or not.
void CallProgressGuarded(TandreloProgress progress, uintptr_t user, uint32_t total, void* receive) {
    (void)receive;
    progress(user, total);
}

#endif
