#pragma once

#include <cstdint>

namespace bench {

// The heap allocations (operator new, any size) that the calling thread has made so far. The
// benchmark programs replace the global operator new to count them; take the difference around
// the code of interest.
uint64_t allocationsOfThisThread();

}  // namespace bench
