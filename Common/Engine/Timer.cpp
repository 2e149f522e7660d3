#include "Common/Engine/Timer.h"

#include <sys/time.h>

namespace {

uint64_t timeOfDayMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec)) / 1000u;
}

std::atomic<Timer::TimeSource> timeSource{&timeOfDayMs};

}  // namespace

std::atomic<uint32_t> Timer::clock{0};
std::atomic<uint32_t> Timer::syncTime{0};
std::atomic<uint32_t> Timer::syncOffset{0};

Timer::Timer() : prevTime(getCurrentTime() / 1000.0) {}

uint64_t Timer::getCurrentTime() { return timeSource.load(std::memory_order_relaxed)(); }

void Timer::setTimeSourceForTest(TimeSource source) { timeSource.store(source); }

void Timer::sync_clock(uint32_t time) {
    uint32_t now = static_cast<uint32_t>(getCurrentTime());
    syncTime.store(now);
    clock.store(time);
    syncOffset.store(time - now);
}

uint32_t Timer::getCurSyncedTime() {
    return static_cast<uint32_t>(getCurrentTime()) + syncOffset.load();
}

double Timer::getTimeDiff() {
    double t = getCurrentTime() / 1000.0;
    double diff = t - prevTime;
    prevTime = t;
    // A backward step of the wall clock must not run the physics backwards.
    return diff < 0 ? 0 : diff;
}
