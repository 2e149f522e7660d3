/*
 * Implements the clocks over two replaceable source functions held in atomics, both in
 * milliseconds: gettimeofday for the wall clock and steady_clock for the monotonic clock. The
 * synchronised clock is the low 32 bits of the wall clock plus a single stored offset.
 */
#include "Common/Engine/Timer.h"

#include <sys/time.h>

#include <chrono>

namespace {

uint64_t timeOfDayMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Summed in microseconds, then divided, so the milliseconds are truncated.
    return (static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec)) / 1000u;
}

uint64_t monotonicMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::atomic<Timer::TimeSource> timeSource{&timeOfDayMs};
std::atomic<Timer::TimeSource> monotonicSource{&monotonicMs};

}  // namespace

std::atomic<uint32_t> Timer::clock{0};
std::atomic<uint32_t> Timer::syncTime{0};
std::atomic<uint32_t> Timer::syncOffset{0};

Timer::Timer() : prevTime(getMonotonicTime() / 1000.0) {}

uint64_t Timer::getCurrentTime() { return timeSource.load(std::memory_order_relaxed)(); }

uint64_t Timer::getMonotonicTime() { return monotonicSource.load(std::memory_order_relaxed)(); }

void Timer::setTimeSourceForTest(TimeSource source) { timeSource.store(source); }

void Timer::setMonotonicSourceForTest(TimeSource source) { monotonicSource.store(source); }

void Timer::sync_clock(uint32_t time) {
    uint32_t now = static_cast<uint32_t>(getCurrentTime());
    syncTime.store(now);
    clock.store(time);
    // Unsigned wrap-around keeps this right when time is below now: time 100 and now 300 give
    // 2^32-200, and 300 plus that wraps to 100.
    syncOffset.store(time - now);
}

uint32_t Timer::getCurSyncedTime() {
    return static_cast<uint32_t>(getCurrentTime()) + syncOffset.load();
}

double Timer::getTimeDiff() {
    double t = getMonotonicTime() / 1000.0;
    double diff = t - prevTime;
    prevTime = t;
    // The monotonic clock never goes back; the guard keeps a replaced source from running the
    // physics backwards.
    return diff < 0 ? 0 : diff;
}
