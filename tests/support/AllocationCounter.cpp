#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

// The global operator new and delete, replaced for the whole program: each allocation and each
// delete is counted for the thread that makes it, and served by malloc and free. Every plain form
// is replaced, the nothrow ones too, so that each allocation is freed by the matching replaced
// delete. The aligned forms are left to the library, which pairs them with their own deletes.

namespace {

thread_local uint64_t allocations = 0;
thread_local uint64_t deletes = 0;

void* allocateNoThrow(std::size_t size) noexcept {
    void* p = std::malloc(size ? size : 1);
    if (p)
        ++allocations;
    return p;
}

void* allocate(std::size_t size) {
    if (void* p = allocateNoThrow(size))
        return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    if (p)
        ++deletes;
    std::free(p);
}

}  // namespace

uint64_t testsupport::allocationsOfThisThread() { return allocations; }

int64_t testsupport::blocksHeldByThisThread() { return static_cast<int64_t>(allocations - deletes); }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
