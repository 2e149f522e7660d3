#pragma once

#include <cstdint>
#include <mutex>

#include "Common/Debug/Debug.h"

// Keeps one kind of diagnostic line about rejected input to at most LINES_PER_SECOND lines a second,
// so that a flood of bad input cannot stall the server on its own output. The lines held back are
// counted, and the count is printed just before the next line that is let through. One limiter per
// kind of line; safe to use from any thread. A kind's limiter is made once, before main, on the heap
// and never freed (`LogLimiter& someLog = *new LogLimiter;`), as the I/O thread may still log while
// the process ends.
class LogLimiter {
public:
    enum { LINES_PER_SECOND = 10 };

    LogLimiter();

    // Prints the line with DebugLog unless this kind has used up its lines for the current second.
    void log(LogType::LogType type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // For a line printed in pieces by the caller: true when it may be printed now, after the count
    // of the lines held back, if any, has been printed.
    bool admit(LogType::LogType type);

    // The decision alone, at a steady time of nowMs milliseconds: true when a line may be printed
    // now, and then *heldBack tells how many lines were held back since the last one let through.
    bool allow(uint64_t nowMs, unsigned* heldBack);

    // Test seam: the steady clock in milliseconds that log() reads, for every limiter of the
    // process (std::chrono::steady_clock unless replaced).
    using TimeSource = uint64_t (*)();
    static void setTimeSourceForTest(TimeSource source);

private:
    std::mutex mutex_;
    uint64_t windowStart_;  // start of the current one-second window
    bool windowOpen_;       // false until the first line
    unsigned printed_;      // lines let through in the current window
    unsigned heldBack_;     // lines held back since the last one let through
};
