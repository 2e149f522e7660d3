#include "Common/Engine/Timer.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<uint64_t> fakeMs{0};
uint64_t fakeNow() { return fakeMs; }

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { Timer::setTimeSourceForTest(&fakeNow); }
};

TEST(TimerWallClock, MatchesTimeOfDayInMilliseconds) {
    timeval before, after;
    gettimeofday(&before, nullptr);
    uint64_t now = Timer::getCurrentTime();
    gettimeofday(&after, nullptr);
    uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000 + static_cast<uint64_t>(before.tv_usec) / 1000;
    uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 1000 + static_cast<uint64_t>(after.tv_usec) / 1000;
    EXPECT_GE(now, lo);
    EXPECT_LE(now, hi);
}

TEST_F(TimerTest, SyncedClockBeforeSyncIsTheLow32BitsOfTheWallClock) {
    fakeMs = 0x123456789abcull;
    EXPECT_EQ(Timer::getCurSyncedTime(), 0x56789abcu);
}

TEST_F(TimerTest, SyncedClockFollowsTheWallClockAndWraps) {
    const struct {
        uint64_t wallAtSync;
        uint32_t syncedTo;
        uint64_t later;
        uint32_t expected;
    } cases[] = {
        {1000, 123456, 0, 123456},
        {1000, 123456, 250, 123706},
        {0xFFFFFFF0ull, 4294967290u, 10, 4},  // wraps around 2^32
        {0x1FFFFFFFFull, 5, 3, 8},            // the wall clock's own low 32 bits wrap
        {5000, 10, 0, 10},                    // a later sync may move the clock backwards
    };
    for (const auto& c : cases) {
        fakeMs = c.wallAtSync;
        Timer::sync_clock(c.syncedTo);
        EXPECT_EQ(Timer::clock.load(), c.syncedTo);
        EXPECT_EQ(Timer::syncTime.load(), static_cast<uint32_t>(c.wallAtSync));
        fakeMs = c.wallAtSync + c.later;
        EXPECT_EQ(Timer::getCurSyncedTime(), c.expected) << "synced to " << c.syncedTo;
    }
}

std::atomic<uint64_t> fakeMonotonicMs{0};
uint64_t fakeMonotonic() { return fakeMonotonicMs; }

// The frame clock reads the monotonic clock: steps of the wall clock, either way, change nothing.
TEST_F(TimerTest, TimeDiffGivesMonotonicSecondsSinceThePreviousReading) {
    Timer::setMonotonicSourceForTest(&fakeMonotonic);
    fakeMs = 1786000000000ull;
    fakeMonotonicMs = 5000000;
    Timer frame;
    fakeMonotonicMs += 33;
    EXPECT_NEAR(frame.getTimeDiff(), 0.033, 1e-6);
    EXPECT_EQ(frame.getTimeDiff(), 0.0) << "two readings in the same millisecond";
    fakeMonotonicMs += 1500;
    EXPECT_NEAR(frame.getTimeDiff(), 1.5, 1e-6);
    fakeMs += 3600000;
    fakeMonotonicMs += 34;
    EXPECT_NEAR(frame.getTimeDiff(), 0.034, 1e-6) << "after the wall clock went forward an hour";
    fakeMs -= 7200000;
    fakeMonotonicMs += 20;
    EXPECT_NEAR(frame.getTimeDiff(), 0.020, 1e-6) << "after the wall clock went back two hours";
    // A replaced source that goes back still gives no negative time step.
    fakeMonotonicMs -= 10000;
    EXPECT_EQ(frame.getTimeDiff(), 0.0);
}

TEST(TimerMonotonicClock, FollowsTheSteadyClockInMilliseconds) {
    auto steadyMs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    uint64_t lo = steadyMs();
    uint64_t now = Timer::getMonotonicTime();
    uint64_t hi = steadyMs();
    EXPECT_GE(now, lo);
    EXPECT_LE(now, hi);
}

TEST(TimerThreads, SyncWhileReadingNeverTears) {
    // The writer alternates between two alignments that make the clock read close to 1000 or to
    // 2000000; a reader that saw half of one alignment would see some other value.
    std::atomic<bool> stop{false};
    Timer::sync_clock(1000);
    std::thread writer([&stop] {
        for (uint32_t i = 0; !stop; ++i)
            Timer::sync_clock(i % 2 ? 1000 : 2000000);
    });
    bool sane = true;
    for (int i = 0; i < 200000 && sane; ++i) {
        uint32_t t = Timer::getCurSyncedTime();
        // Within 5 s either way: a reading of the wall clock taken just before a sync, combined with
        // that sync's alignment, lands a few milliseconds early.
        auto near = [t](uint32_t centre) { return static_cast<uint32_t>(t - centre + 5000) < 10000; };
        sane = near(1000) || near(2000000);
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(sane);
}

}  // namespace
