#include "Common/Network/AddressRateLimit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const uint32_t A = 0x7F000001, B = 0x7F000002;

// How many of `tries` takes at time nowMs succeed.
int taken(AddressRateLimit& limit, uint32_t address, uint64_t nowMs, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i)
        n += limit.take(address, nowMs);
    return n;
}

}  // namespace

// 10 a second in bursts of up to 5: a burst at once, then one every 100 ms, never more than the
// burst however long the address was quiet, each address on its own.
TEST(AddressRateLimit, AnAddressGetsItsBurstThenItsRateAndOthersAreNotTouched) {
    AddressRateLimit limit(10, 5);
    struct Step {
        uint64_t atMs;
        uint32_t address;
        int tries;
        int expected;
    };
    const std::vector<Step> steps = {
        {1000, A, 7, 5},   // the burst, then nothing
        {1000, B, 5, 5},   // another address has its own
        {1050, A, 3, 0},   // half of one more
        {1100, A, 3, 1},   // one after 100 ms
        {1350, A, 3, 2},   // two and a half after 250 ms
        {1400, A, 1, 1},   // the half that was left, and a half more
        {60000, A, 9, 5},  // a long pause fills the burst, no more
        {0, A, 1, 0},      // a clock going back gives nothing
    };
    for (const Step& s : steps)
        EXPECT_EQ(taken(limit, s.address, s.atMs, s.tries), s.expected) << "at " << s.atMs << " ms";
}

// With more addresses than it keeps in full, the idle ones are dropped and come back whole, and
// the ones still using their allowance keep what they used.
TEST(AddressRateLimit, DroppingIdleAddressesChangesNoAnswer) {
    AddressRateLimit limit(1, 2);
    EXPECT_EQ(taken(limit, A, 0, 2), 2);
    for (uint32_t address = 1; address <= 5000; ++address)  // each takes one at 10 s: not whole yet
        EXPECT_TRUE(limit.take(0x0A000000 + address, 10000));
    EXPECT_EQ(taken(limit, A, 10000, 3), 2) << "A, idle since 0, is whole again";
    EXPECT_EQ(taken(limit, 0x0A000001, 10000, 2), 1) << "one left of its two";
}

// allows answers what take would at that time, and takes nothing: asked any number of times, it
// leaves the whole burst to take.
TEST(AddressRateLimit, AllowsAnswersAsTakeWouldAndTakesNothing) {
    AddressRateLimit limit(10, 2);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(limit.allows(A, 1000));
    EXPECT_EQ(taken(limit, A, 1000, 3), 2) << "the burst is whole";
    EXPECT_FALSE(limit.allows(A, 1050)) << "half of one";
    EXPECT_TRUE(limit.allows(B, 1050)) << "another address has its own";
    EXPECT_TRUE(limit.allows(A, 1100));
    EXPECT_TRUE(limit.allows(A, 1100));
    EXPECT_EQ(taken(limit, A, 1100, 2), 1) << "the one that grew back";
    EXPECT_FALSE(limit.allows(A, 1100));
}
