#pragma once

#include <cstdint>

namespace testsupport {

// The heap allocations (operator new, any size, the nothrow forms included) that the calling thread
// has made so far; take the difference around the code of interest. Only in a program linked with
// AllocationCounter.cpp, which replaces the global operator new for the whole program: the
// benchmarks and the *AllocationTest programs.
uint64_t allocationsOfThisThread();

// The blocks the calling thread has allocated (operator new, as above) less those it has deleted:
// take the difference around single-threaded code that should give back all it took.
int64_t blocksHeldByThisThread();

}  // namespace testsupport
