#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

// The global operator new and delete, replaced for the whole program: each allocation is counted
// for the thread that makes it, then served by malloc. The aligned forms are left to the library,
// which pairs them with their own deletes.

namespace {

thread_local uint64_t allocations = 0;

void* allocate(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

}  // namespace

uint64_t bench::allocationsOfThisThread() { return allocations; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
