#include "Common/Debug/ResourceMonitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "Common/Engine/Timer.h"

namespace {

TEST(ResourceMonitor, CpuPercentOfOneProcessorTruncatedAndClamped) {
    const struct {
        double cpuSeconds;
        double wallSeconds;
        int16_t percent;
    } cases[] = {
        {0.75, 1, 75},     {0.75, 2, 37},    {0, 1, 0},        {1.5, 0, 0},        // no interval
        {2.5, 1, 250},     {-0.2, 1, -20},   {400, 1, 32767},  {-400, 1, -32768},  // clamped
        {1, -3, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResourceMonitor::cpuPercent(c.cpuSeconds, c.wallSeconds), c.percent)
            << c.cpuSeconds << " over " << c.wallSeconds;
}

TEST(ResourceMonitor, VsizeIsCountedAfterTheProcessName) {
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 123456789 42 rest";
    const struct {
        std::string line;
        bool ok;
        unsigned long vsize;
    } cases[] = {
        {"1234 (region-server)" + tail, true, 123456789},
        {"1234 (a name with blanks)" + tail, true, 123456789},
        {"1234 (odd) (name))" + tail, true, 123456789},
        {"1234 region-server" + tail, false, 0},                                  // no name
        {"1234 (x) S 1 2 3", false, 0},                                           // too short
        {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 -5", false, 0},
        {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 12ab", false, 0},
        {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        unsigned long vsize = 0;
        EXPECT_EQ(ResourceMonitor::parseVsize(c.line, vsize), c.ok) << c.line;
        EXPECT_EQ(vsize, c.vsize) << c.line;
    }
}

TEST(ResourceMonitor, MemoryIsTheProcessVsize) {
    unsigned long measured = ResourceMonitor::getInstance()->GetMemoryUsage();
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GT(words.size(), 20u);
    unsigned long now = std::stoul(words[20]);
    // The size may move a little between the two readings.
    EXPECT_GT(measured, 0u);
    EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(now), 64.0 * 1024 * 1024);
    EXPECT_EQ(ResourceMonitor::getInstance()->memory, measured);
}

TEST(ResourceMonitor, CpuOverTheSameSecondIsZeroAndTheLastPositiveValueIsKept) {
    ResourceMonitor* monitor = ResourceMonitor::getInstance();
    monitor->cpu = 12;
    const time_t now = static_cast<time_t>(Timer::getMonotonicTime() / 1000);
    monitor->lastTime = now + 5;  // the interval is not positive
    EXPECT_EQ(monitor->GetCPUusage(), 0);
    EXPECT_EQ(monitor->cpu, 12);
    // About 0.2 s of CPU over an interval of at least one whole second. On a busy machine that CPU
    // takes longer to get, so the interval the monitor divides by is read back, not assumed: the
    // share is the loop's CPU over it, less the kernel's 10 ms ticks, and at most 40 percent.
    monitor->lastTime = now - 1;
    volatile double sink = 0;
    const clock_t start = ::clock();
    while (::clock() - start < CLOCKS_PER_SEC / 5)
        sink = sink + 1.0;
    const double loopSeconds = static_cast<double>(::clock() - start) / CLOCKS_PER_SEC;
    int16_t percent = monitor->GetCPUusage();
    const double interval = difftime(monitor->lastTime, now - 1);
    ASSERT_GE(interval, 1.0);
    EXPECT_GE(percent, static_cast<int>((loopSeconds - 0.02) * 100 / interval)) << "over " << interval << " s";
    EXPECT_LE(percent, 40);
    EXPECT_EQ(monitor->cpu, percent);
}

}  // namespace
