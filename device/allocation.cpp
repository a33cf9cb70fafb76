// The allocation operators the library uses, on malloc and free. libstdc++'s
// nothrow forms catch its throwing new, and so pull the exception runtime
// (the unwinder and its thread locks) into the DLL, which throws nothing.
// Linked into the DLL only; the tests keep the standard ones.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
