/*
 * Reads the process's own CPU time from getrusage and its virtual memory size from
 * /proc/self/stat. GetCPUusage keeps the user and system times and the monotonic second of the
 * previous reading, so each call measures the interval since the last one. The constructor takes
 * the first reading. Each getter keeps its last good value (cpu, memory) and falls back to it when
 * a read fails.
 */
#include "Common/Debug/ResourceMonitor.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "Common/Engine/Timer.h"

namespace {

// Whole seconds on the monotonic clock: the CPU share's interval does not follow steps of the wall
// clock.
time_t monotonicSeconds() { return static_cast<time_t>(Timer::getMonotonicTime() / 1000); }

// tv_usec differences may be negative and still add up right: 2 s 100000 us minus 1 s 900000 us
// gives 1 + (-0.8) = 0.2.
double secondsBetween(const timeval& later, const timeval& earlier) {
    return static_cast<double>(later.tv_sec - earlier.tv_sec) +
           static_cast<double>(later.tv_usec - earlier.tv_usec) / 1000000.0;
}

}  // namespace

ResourceMonitor* ResourceMonitor::getInstance() {
    static ResourceMonitor* instance = new ResourceMonitor();
    return instance;
}

ResourceMonitor::ResourceMonitor() : startTime(static_cast<long>(time(nullptr))), last_uTime{}, last_sTime{} {
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        last_uTime = usage.ru_utime;
        last_sTime = usage.ru_stime;
    }
    lastTime = monotonicSeconds();
}

int16_t ResourceMonitor::cpuPercent(double cpuSeconds, double wallSeconds) {
    // The negated test also sends a NaN interval to 0.
    if (!(wallSeconds > 0))
        return 0;
    double percent = cpuSeconds / wallSeconds * 100;
    if (!(percent > std::numeric_limits<int16_t>::min()))
        return std::numeric_limits<int16_t>::min();
    if (percent > std::numeric_limits<int16_t>::max())
        return std::numeric_limits<int16_t>::max();
    // Truncates toward zero: 0.5 CPU seconds over 2 wall seconds gives 25.
    return static_cast<int16_t>(percent);
}

int16_t ResourceMonitor::GetCPUusage() {
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return cpu;
    time_t now = monotonicSeconds();
    double cpuSeconds = secondsBetween(usage.ru_utime, last_uTime) + secondsBetween(usage.ru_stime, last_sTime);
    // The interval is in whole seconds, so two calls within one second give 0 here, yet the last_
    // times still move on.
    int16_t value = cpuPercent(cpuSeconds, difftime(now, lastTime));
    last_uTime = usage.ru_utime;
    last_sTime = usage.ru_stime;
    lastTime = now;
    // A zero or negative result is returned as 0 and leaves cpu unchanged.
    if (value <= 0)
        return 0;
    cpu = value;
    return value;
}

bool ResourceMonitor::parseVsize(const std::string& statLine, unsigned long& vsize) {
    // The last ')' ends the name even when the name itself contains one.
    size_t nameEnd = statLine.rfind(')');
    if (nameEnd == std::string::npos)
        return false;
    // After the name come the fields from the state (3rd) on; vsize is the 23rd field.
    std::istringstream fields(statLine.substr(nameEnd + 1));
    std::string word;
    for (int field = 3; field < 23; ++field)
        if (!(fields >> word))
            return false;
    // A leading '-' is refused, since strtoull would accept it and wrap the value.
    if (!(fields >> word) || word.empty() || word[0] == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(word.c_str(), &end, 10);
    // Trailing non-digits fail the end check; the range check matters where unsigned long is 32
    // bits.
    if (errno != 0 || *end != '\0' || value > std::numeric_limits<unsigned long>::max())
        return false;
    vsize = static_cast<unsigned long>(value);
    return true;
}

unsigned long ResourceMonitor::GetMemoryUsage() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    unsigned long vsize = 0;
    if (std::getline(stat, line) && parseVsize(line, vsize))
        memory = vsize;
    return memory;
}
