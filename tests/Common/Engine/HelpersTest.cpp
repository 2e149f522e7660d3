#include "Common/Engine/Helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/Engine/Timer.h"
#include "support/TestSupport.h"

namespace {

// A simulated monotonic clock in microseconds. Every reading moves it on a little, as a real clock
// does while the loop polls; the scheduler's sleep moves it on by the time slept. The wall clock
// reads it plus an offset that a test may step, as a clock correction would.
std::atomic<uint64_t> fakeMicros{1000000000};
const uint64_t kMicrosPerRead = 50;
std::atomic<int64_t> wallOffsetMs{0};

uint64_t fakeNow() { return (fakeMicros += kMicrosPerRead) / 1000; }
uint64_t fakeWall() { return static_cast<uint64_t>(static_cast<int64_t>(fakeNow()) + wallOffsetMs); }
void fakeSleep(int64_t milliseconds) { fakeMicros += static_cast<uint64_t>(milliseconds) * 1000; }
void advanceMs(uint64_t milliseconds) { fakeMicros += milliseconds * 1000; }

struct Call {
    char who;
    uint64_t at;
};
std::vector<Call> calls;
size_t stopAfter = 0;

void record(char who) {
    calls.push_back({who, Timer::getMonotonicTime()});
    if (calls.size() >= stopAfter)
        Helpers::stop();
}

void callA() { record('A'); }
void callB() { record('B'); }
void throwing() {
    record('T');
    throw std::runtime_error("boom");
}
void slowEveryThird() {
    record('S');
    if (calls.size() % 3 == 1)
        advanceMs(100);
}

class HelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        Timer::setMonotonicSourceForTest(&fakeNow);
        Timer::setTimeSourceForTest(&fakeWall);
        Helpers::setSleepForTest(&fakeSleep);
    }
    std::vector<uint64_t> timesOf(char who) {
        std::vector<uint64_t> times;
        for (const auto& c : calls)
            if (c.who == who)
                times.push_back(c.at);
        return times;
    }
};

TEST_F(HelpersTest, PeriodIsTruncatedMilliseconds) {
    const struct {
        float fps;
        int64_t period;
    } cases[] = {// 1/1000 is not exact: 0.999... ms truncates to 0
                 {30, 33}, {1, 1000}, {7, 142}, {0.5f, 2000}, {1000, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Helpers::periodOf(c.fps), c.period) << "fps " << c.fps;
}

TEST_F(HelpersTest, RefusesRatesWithoutAFinitePositivePeriod) {
    testsupport::StdoutCapture out;
    for (float fps : {0.0f, -30.0f, std::numeric_limits<float>::quiet_NaN(), 1e-30f})
        Helpers::registerMainLoopFunction(&callA, fps);
    std::string text = out.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("Error invalid rate for main loop function\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 4u);
    // None of them was added: a registered function with a valid rate is the only one called.
    stopAfter = 3;
    Helpers::registerMainLoopFunction(&callB, 30);
    Helpers::run();
    EXPECT_EQ(timesOf('A').size(), 0u);
    EXPECT_EQ(timesOf('B').size(), 3u);
}

TEST_F(HelpersTest, CallsAtLeast34msApartWithoutCatchUp) {
    stopAfter = 20;
    Helpers::registerMainLoopFunction(&callA, 30);
    uint64_t start = Timer::getMonotonicTime();
    Helpers::run();
    auto times = timesOf('A');
    ASSERT_EQ(times.size(), 20u);
    EXPECT_LE(times[0] - start, 1u) << "a newly registered function is due in the first pass";
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 34u) << "call " << i;
        EXPECT_LE(times[i] - times[i - 1], 35u) << "call " << i;
    }
}

TEST_F(HelpersTest, EntriesDueTogetherRunInRegistrationOrder) {
    stopAfter = 6;
    Helpers::registerMainLoopFunction(&callB, 1);
    Helpers::registerMainLoopFunction(&callA, 30);
    Helpers::run();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].who, 'B');
    EXPECT_EQ(calls[1].who, 'A');
    // The slow entry is not called again before its own second has passed.
    EXPECT_EQ(timesOf('B').size(), 1u);
}

TEST_F(HelpersTest, AThrowingFunctionKeepsItsRate) {
    stopAfter = 5;
    Helpers::registerMainLoopFunction(&throwing, 30);
    testsupport::StdoutCapture out;
    Helpers::run();
    std::string text = out.text();
    auto times = timesOf('T');
    ASSERT_EQ(times.size(), 5u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 34u);
    size_t reports = 0;
    for (size_t at = 0; (at = text.find("] helper got an execption\n", at)) != std::string::npos; ++at)
        ++reports;
    EXPECT_EQ(reports, 5u);
    EXPECT_NE(text.find("] Stopping main loop\n"), std::string::npos);
}

TEST_F(HelpersTest, ALongCallIsFollowedByOneCallNotABurst) {
    stopAfter = 7;
    Helpers::registerMainLoopFunction(&slowEveryThird, 30);
    Helpers::run();
    auto times = timesOf('S');
    ASSERT_EQ(times.size(), 7u);
    // Calls 1, 4 and 7 take 100 ms: the next call comes right after, then the normal spacing again.
    for (size_t i = 1; i < times.size(); ++i) {
        uint64_t gap = times[i] - times[i - 1];
        if (i % 3 == 1)
            EXPECT_GE(gap, 100u) << "call " << i;
        else
            EXPECT_GE(gap, 34u) << "call " << i;
        EXPECT_LE(gap, 101u) << "call " << i;
    }
}

// The server's entries: the frame at 30 a second, then two at 1 a second. The wall clock reads a
// realistic time (milliseconds since the epoch, about 1.8e12) and steps by one hour, back or
// forward, during the call of one entry. Whichever entry it lands in, no sleep lasts longer than one
// frame, and every entry keeps its spacing: frames 34 to 35 ms apart, the others a second apart.
// A backward step of the clock the scheduler reads itself (a replaced monotonic source) must not
// stall it either.
const int64_t kHourMs = 3600ll * 1000;
int64_t longestSleep = 0;
int64_t totalSleep = 0;
size_t stepDuringCall = 0;
struct ClockStep {
    const char* name;
    int64_t wallMs;
    int64_t monotonicMs;
};
ClockStep step;
uint64_t steppedAt = 0;
void recordingSleep(int64_t milliseconds) {
    longestSleep = std::max(longestSleep, milliseconds);
    totalSleep += milliseconds;
    fakeSleep(milliseconds);
}
void stepOnce() {
    if (calls.size() != stepDuringCall)
        return;
    wallOffsetMs += step.wallMs - step.monotonicMs;
    fakeMicros += static_cast<uint64_t>(step.monotonicMs * 1000);
    steppedAt = Timer::getMonotonicTime();
}
void frame() {
    record('F');
    stepOnce();
}
void writeRow() {
    record('L');
    stepOnce();
}
void checkNeighbours() {
    record('N');
    stepOnce();
}

TEST_F(HelpersTest, AClockStepNeverMakesTheLoopSleepLongerThanAFrameNorHurriesAnEntry) {
    Helpers::setSleepForTest(&recordingSleep);
    Helpers::registerMainLoopFunction(&frame, 30);
    Helpers::registerMainLoopFunction(&writeRow, 1);
    Helpers::registerMainLoopFunction(&checkNeighbours, 1);
    const ClockStep steps[] = {
        {"wall clock back", -kHourMs, 0}, {"wall clock forward", kHourMs, 0}, {"monotonic source back", 0, -kHourMs}};
    for (const ClockStep& s : steps) {
        step = s;
        // The first pass calls F, L, N (calls 1 to 3); the step lands in each of them in turn, and in
        // a later frame call. 70 calls span more than a second after the step.
        for (size_t landing : {1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(std::string(s.name) + " during call " + std::to_string(landing));
            fakeMicros = 10000000000000ull;  // 10^10 ms since boot: an hour back stays positive
            wallOffsetMs = 1800000000000ll - 10000000000ll;
            calls.clear();
            longestSleep = 0;
            stepDuringCall = landing;
            stopAfter = landing + 70;
            Helpers::run();
            EXPECT_LE(longestSleep, 33);
            auto frames = timesOf('F');
            ASSERT_GE(frames.size(), 40u);
            if (s.monotonicMs != 0) {
                // Intervals across a step of the clock the entries are timed by say nothing; the frame
                // comes back within two frames of the step (the rest of a sleep, then one period from
                // its due time brought back) and goes on at its rate.
                auto afterStep = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(landing), calls.end(),
                                              [](const Call& c) { return c.who == 'F'; });
                ASSERT_NE(afterStep, calls.end());
                EXPECT_LE(afterStep->at - steppedAt, 68u);
                EXPECT_LE(frames.back() - frames[frames.size() - 2], 35u);
                continue;
            }
            for (size_t i = 1; i < frames.size(); ++i) {
                EXPECT_GE(frames[i] - frames[i - 1], 34u) << "frame " << i;
                EXPECT_LE(frames[i] - frames[i - 1], 35u) << "frame " << i;
            }
            for (char slow : {'L', 'N'}) {
                auto times = timesOf(slow);
                ASSERT_GE(times.size(), 2u) << slow;
                for (size_t i = 1; i < times.size(); ++i) {
                    EXPECT_GE(times[i] - times[i - 1], 1001u) << slow << " call " << i;
                    EXPECT_LE(times[i] - times[i - 1], 1002u) << slow << " call " << i;
                }
            }
        }
    }
}

// The wall clock reads whatever the machine's date is, far from the monotonic clock the due times
// are on: about 1.8e12 ms (milliseconds since the epoch) beside a machine up for a quarter of an
// hour, or a few seconds after the epoch on one that booted without the date set, beside one up for
// days. Either way the loop sleeps between frames, for most of each frame and never longer than
// one: a sleep measured against the wall clock would be none at all in the first case (the loop
// would spin a core for good) and always the longest in the second (frames twice as far apart).
TEST_F(HelpersTest, TheLoopSleepsBetweenFramesWhereverTheWallClockIs) {
    Helpers::setSleepForTest(&recordingSleep);
    Helpers::registerMainLoopFunction(&callA, 30);
    const struct {
        const char* name;
        uint64_t monotonicMs;
        uint64_t wallMs;
    } clocks[] = {{"a date in 2027", 900000, 1800000000000ull}, {"the date not yet set", 300000000, 5000}};
    const size_t frames = 60;
    for (const auto& c : clocks) {
        SCOPED_TRACE(c.name);
        fakeMicros = c.monotonicMs * 1000;
        wallOffsetMs = static_cast<int64_t>(c.wallMs) - static_cast<int64_t>(c.monotonicMs);
        calls.clear();
        longestSleep = totalSleep = 0;
        stopAfter = frames;
        Helpers::run();
        auto times = timesOf('A');
        ASSERT_EQ(times.size(), frames);
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], 34u) << "frame " << i;
            EXPECT_LE(times[i] - times[i - 1], 35u) << "frame " << i;
        }
        const double run = static_cast<double>(times.back() - times.front());
        RecordProperty(std::string("slept_share_") + (c.wallMs > c.monotonicMs ? "wall_ahead" : "wall_behind"),
                       std::to_string(static_cast<double>(totalSleep) / run));
        EXPECT_GE(static_cast<double>(totalSleep), 0.9 * run) << "ms slept of the " << run << " ms run";
        EXPECT_LE(longestSleep, 33);
    }
}

// A registered function may register another while the scheduler runs: the list may move under the
// entry being called (AddressSanitizer reports a write through a stale reference).
void registersMany() {
    record('R');
    if (calls.size() == 1)
        for (int i = 0; i < 100; ++i)
            Helpers::registerMainLoopFunction(&callA, 1);
}

TEST_F(HelpersTest, AFunctionMayRegisterAnotherWhileTheLoopRuns) {
    stopAfter = 110;
    Helpers::registerMainLoopFunction(&registersMany, 30);
    Helpers::run();
    // The new entries are called from the next pass on, and the registering one keeps its rate.
    EXPECT_EQ(timesOf('A').size(), 100u);
    auto own = timesOf('R');
    ASSERT_GE(own.size(), 2u);
    EXPECT_GE(own[1] - own[0], 34u);
}

TEST(HelpersThreads, StopFromAnotherThreadEndsAnEmptyLoop) {
    std::atomic<bool> returned{false};
    // Stop is asked for until run has returned: a stop that lands before run starts has no effect.
    std::thread stopper([&returned] {
        for (int i = 0; i < 500 && !returned; ++i) {
            Helpers::stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    testsupport::StdoutCapture out;
    Helpers::run();
    returned = true;
    stopper.join();
    EXPECT_NE(out.text().find("Stopping main loop\n"), std::string::npos);
}

}  // namespace
