#include "Common/Engine/Helpers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"

namespace {

// Heap objects that are never freed: the process may end from the I/O thread while the main thread
// is still walking the list.
std::vector<mainLoopFunctionStruct>& mainLoopFunctionsList() {
    static auto* list = new std::vector<mainLoopFunctionStruct>();
    return *list;
}

std::atomic<bool> done{false};

void sleepMilliseconds(int64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Helpers::SleepFunction sleepFunction = &sleepMilliseconds;

const int64_t kNotDue = std::numeric_limits<int64_t>::max();

// Due times and sleeps are on the monotonic clock: a step of the wall clock neither delays nor
// hurries an entry.
int64_t monotonicNow() { return static_cast<int64_t>(Timer::getMonotonicTime()); }

// Calls the entry at `index` if it is due and re-arms it one period after the reading taken before
// the call. The call may register another entry and so move the list: the entry is read before the
// call and written after it by index, never through a reference held across the call.
void runIfDue(size_t index) {
    auto& list = mainLoopFunctionsList();
    int64_t now = monotonicNow();
    int64_t period = Helpers::periodOf(list[index].updateFps);
    // Should the clock ever read earlier than before (a replaced clock source), the due time would
    // lie far ahead: bring it back.
    if (list[index].nextUpdate > now + period)
        list[index].nextUpdate = now + period;
    if (now <= list[index].nextUpdate)
        return;
    mainLoopFunction func = list[index].func;
    try {
        func();
    } catch (...) {
        DebugPrint("helper got an execption\n");
    }
    list[index].nextUpdate = now + period;
}

// The longest the loop may sleep: the shortest period of its entries. A due time computed before a
// backward step of the clock lies far ahead of the stepped clock; sleeping no longer than this lets
// the next pass bring it back (runIfDue) instead of sleeping for the whole step.
int64_t longestSleep(const std::vector<mainLoopFunctionStruct>& list) {
    int64_t shortest = kNotDue;
    for (const auto& entry : list)
        shortest = std::min(shortest, Helpers::periodOf(entry.updateFps));
    return shortest;
}

}  // namespace

int64_t Helpers::periodOf(float fps) {
    long double period = (1.0L / fps) * 1000.0L;
    if (!(fps > 0) || !std::isfinite(period) || period >= static_cast<long double>(kNotDue))
        return -1;
    return static_cast<int64_t>(period);
}

void Helpers::registerMainLoopFunction(mainLoopFunction func, float fps) {
    if (periodOf(fps) < 0) {
        DebugLog(LogType::Error, "Error invalid rate for main loop function\n");
        return;
    }
    mainLoopFunctionsList().push_back({func, fps, 0});
}

void Helpers::run() {
    done = false;
    auto& list = mainLoopFunctionsList();
    while (true) {
        if (!list.empty()) {
            int64_t earliest = kNotDue;
            // By index over the size at the start of the pass: a function may register another.
            for (size_t i = 0, n = list.size(); i < n; ++i) {
                runIfDue(i);
                earliest = std::min(earliest, list[i].nextUpdate);
            }
            int64_t now2 = monotonicNow();
            if (earliest != kNotDue && earliest > now2)
                sleepFunction(std::min(earliest - now2, longestSleep(list)));
        }
        if (done)
            break;
    }
    DebugPrint("Stopping main loop\n");
}

void Helpers::stop() { done = true; }

void Helpers::setSleepForTest(SleepFunction sleep) { sleepFunction = sleep; }
