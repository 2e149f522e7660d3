#pragma once

#include <cstdint>

// The cooperative scheduler: registered functions are called on the thread that runs `run`, each at
// its own rate in calls per second.
typedef void (*mainLoopFunction)();

struct mainLoopFunctionStruct {
    mainLoopFunction func;
    float updateFps;
    int64_t nextUpdate;  // monotonic ms after which the entry is due; 0 at registration
};

class Helpers {
public:
    // Appends an entry, due at the first pass of run. A rate that gives no finite positive period
    // is refused with an error line.
    static void registerMainLoopFunction(mainLoopFunction func, float fps);
    // Runs the scheduler loop until stop. It never sleeps longer than the shortest registered period,
    // whatever the clocks do; a registered function may register another while it runs.
    static void run();
    // Asks run to leave at the end of its current pass. Safe from any thread.
    static void stop();

    // The period of a rate in whole milliseconds, truncated: 33 at 30, 1000 at 1.
    static int64_t periodOf(float fps);

    // Test seam: how run waits for the next due time (a real sleep unless replaced).
    using SleepFunction = void (*)(int64_t milliseconds);
    static void setSleepForTest(SleepFunction sleep);
};
