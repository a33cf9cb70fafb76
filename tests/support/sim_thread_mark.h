// Marks the calling thread as one that stands in for hardware. The benchmarks
// count the server requests an operation makes from the server's trace; a
// simulated device's threads would be counted with it, and the stub peer's
// polling would make the count depend on timing. Named events appear by name
// in that trace; the count leaves out every thread that made this one.
#pragma once

#include <windows.h>

namespace testkit {

constexpr char kSimThreadMark[] = "TandreloSimThread";

inline void MarkSimThread() {
    const HANDLE mark = CreateEventA(nullptr, TRUE, FALSE, kSimThreadMark);
    if (mark != nullptr) CloseHandle(mark);
}

}  // namespace testkit
