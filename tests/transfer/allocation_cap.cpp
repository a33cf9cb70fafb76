#include "allocation_cap.h"

#include <atomic>
#include <limits>
#include <new>

namespace {

std::atomic<std::size_t> capBytes{std::numeric_limits<std::size_t>::max()};

}  // namespace

namespace transfer {

AllocationCap::AllocationCap(std::size_t maxBytes) { capBytes = maxBytes; }

AllocationCap::~AllocationCap() { capBytes = std::numeric_limits<std::size_t>::max(); }

}  // namespace transfer

// Replaces the runtime's nothrow array form for the whole program (the
// library is linked in statically); what it hands out, the default
// operator delete[] gives back.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (size > capBytes) return nullptr;
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
