#pragma once

#include <atomic>
#include <cstdint>

// The process's clocks: the wall clock in milliseconds, the synchronised 32-bit clock that all
// servers share once the coordinator's welcome has aligned it, the monotonic clock, and a frame
// clock object that gives the seconds since its previous reading.
//
// Every duration the process measures for itself (the frame step, the scheduler's due times, step
// and send timing, ping round trips, per-second rates) is taken from the monotonic clock, so that a
// step of the wall clock (a correction after a suspend, an operator setting the date) neither moves
// objects nor expires anything. The wall clock only feeds the synchronised clock.
class Timer {
public:
    Timer();

    // Milliseconds since the epoch.
    static uint64_t getCurrentTime();
    // Milliseconds since an arbitrary origin on a clock that never steps.
    static uint64_t getMonotonicTime();
    // Aligns the synchronised clock so that it reads `time` now.
    static void sync_clock(uint32_t time);
    // The synchronised clock in milliseconds; wraps around at 2^32.
    static uint32_t getCurSyncedTime();

    // Seconds on the monotonic clock since the previous call (or construction), never negative;
    // moves prevTime to now.
    double getTimeDiff();

    double prevTime;  // monotonic seconds

    // The value given at the last synchronisation and the low 32 bits of the wall clock then. Kept
    // for inspection; the clock itself reads the single offset below, so a reader on another thread
    // never sees half of an alignment.
    static std::atomic<uint32_t> clock;
    static std::atomic<uint32_t> syncTime;

    // Test seams: the source of the wall clock (gettimeofday unless replaced) and of the monotonic
    // clock (std::chrono::steady_clock unless replaced), each in milliseconds.
    using TimeSource = uint64_t (*)();
    static void setTimeSourceForTest(TimeSource source);
    static void setMonotonicSourceForTest(TimeSource source);

private:
    static std::atomic<uint32_t> syncOffset;  // clock - syncTime, in 32-bit arithmetic
};
