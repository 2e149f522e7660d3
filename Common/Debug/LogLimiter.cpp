/*
 * Limits each kind of log line to LINES_PER_SECOND in fixed one-second windows. allow keeps the
 * counters under the mutex. admit reads the process-wide clock and prints the held-back count just
 * before the line it lets through. log formats that line and prints it.
 */
#include "Common/Debug/LogLimiter.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace {

enum { WINDOW_MS = 1000, LINE_LENGTH = 1024 };

uint64_t steadyMilliseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Atomic because a test may replace it while other threads are logging; each read needs only the
// pointer itself.
std::atomic<LogLimiter::TimeSource> timeSource{&steadyMilliseconds};

}  // namespace

LogLimiter::LogLimiter() : windowStart_(0), windowOpen_(false), printed_(0), heldBack_(0) {}

void LogLimiter::setTimeSourceForTest(TimeSource source) { timeSource.store(source); }

bool LogLimiter::allow(uint64_t nowMs, unsigned* heldBack) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new window opens on the first line, once a second has passed, or when the clock reads
    // earlier than the window's start. For example, with a start of 5000, a line at 5999 still
    // counts in that window, and a line at 6000 opens a new one.
    if (!windowOpen_ || nowMs < windowStart_ || nowMs - windowStart_ >= WINDOW_MS) {
        windowOpen_ = true;
        windowStart_ = nowMs;
        printed_ = 0;
    }
    if (printed_ >= LINES_PER_SECOND) {
        ++heldBack_;
        return false;
    }
    ++printed_;
    *heldBack = heldBack_;
    heldBack_ = 0;
    return true;
}

bool LogLimiter::admit(LogType::LogType type) {
    unsigned heldBack = 0;
    if (!allow(timeSource.load(std::memory_order_relaxed)(), &heldBack))
        return false;
    if (heldBack != 0)
        DebugLog(type, "%u similar lines were held back\n", heldBack);
    return true;
}

void LogLimiter::log(LogType::LogType type, const char* format, ...) {
    if (!admit(type))
        return;
    char line[LINE_LENGTH];
    va_list args;
    va_start(args, format);
    int wanted = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // A cut line keeps its newline, so the next line starts on a line of its own.
    if (wanted >= LINE_LENGTH)
        line[LINE_LENGTH - 2] = '\n';
    DebugLog(type, "%s", line);
}
