// Allocations that cannot be had, on either architecture. A 32-bit process
// never gets a block of 4 GB; a 64-bit one does (Wine enforces no job memory
// limit), so a test that needs the library's allocation to fail caps the
// nothrow array allocations of this program while it runs.
#pragma once

#include <cstddef>

namespace transfer {

class AllocationCap {
public:
    // new (std::nothrow) T[n] of more than maxBytes returns null while the
    // object lives.
    explicit AllocationCap(std::size_t maxBytes);
    ~AllocationCap();
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;
};

}  // namespace transfer
