#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/time.h>

// The process's own CPU share and memory size, for the measurement log. Used on the main thread only.
class ResourceMonitor {
public:
    static ResourceMonitor* getInstance();

    // CPU time used since the previous call, as a percentage of one processor (over 100 when several
    // threads run at once); 0 over an interval of zero seconds or when no time was used.
    int16_t GetCPUusage();
    // The current virtual memory size of the process in bytes; the previous value if it cannot be read.
    unsigned long GetMemoryUsage();

    // The CPU percentage for the given CPU seconds over the given wall seconds, truncated and clamped
    // to the 16-bit range; 0 over a zero or negative interval.
    static int16_t cpuPercent(double cpuSeconds, double wallSeconds);
    // vsize, the 23rd field of a /proc/<pid>/stat line, counted after the process name so a name with
    // blanks or parentheses cannot shift the fields; false if the text does not have it.
    static bool parseVsize(const std::string& statLine, unsigned long& vsize);

    int16_t cpu = 0;
    unsigned long memory = 0;
    long startTime;
    timeval last_uTime;
    timeval last_sTime;
    time_t lastTime;  // whole seconds on the monotonic clock

private:
    ResourceMonitor();
};
