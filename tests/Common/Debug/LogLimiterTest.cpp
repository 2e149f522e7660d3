/*
 * Tests LogLimiter, which lets ten lines through in each one-second window of a millisecond clock,
 * counts the lines it refuses, and hands that count back with the first line allowed in a later
 * window. log formats a line, prints it at the given level, and prints the held-back count ahead
 * of the next printed line.
 */
#include "Common/Debug/LogLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

struct Step {
    uint64_t nowMs;
    bool allowed;
    unsigned heldBack;  // reported with an allowed line
};

// Lines at 1000 to 1009 ms fill the window; 1500 and 1999 ms fall in it and are refused, so the
// line at 2000 ms opens a new window and reports 2. The 12345 start value would show a call that
// leaves the count unset.
TEST(LogLimiter, TenLinesASecondThenTheCountOfTheHeldBackOnesWithTheNextLine) {
    LogLimiter limiter;
    std::vector<Step> steps;
    for (int i = 0; i < 10; ++i)
        steps.push_back({1000 + static_cast<uint64_t>(i), true, 0});
    steps.push_back({1500, false, 0});
    steps.push_back({1999, false, 0});
    steps.push_back({2000, true, 2});   // a new second: the two held back are reported
    steps.push_back({2001, true, 0});
    steps.push_back({500, true, 0});    // the clock went back: a new window, not a blocked limiter
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        unsigned heldBack = 12345;
        EXPECT_EQ(limiter.allow(steps[i].nowMs, &heldBack), steps[i].allowed);
        if (steps[i].allowed) {
            EXPECT_EQ(heldBack, steps[i].heldBack);
        }
    }
}

TEST(LogLimiter, LogPrintsTheLineAndTheHeldBackCountAtItsLevel) {
    LogLimiter limiter;
    testsupport::StdoutCapture out;
    for (int i = 0; i < 25; ++i)
        limiter.log(LogType::Warnings, "bad input %d\n", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    limiter.log(LogType::Warnings, "bad input %d\n", 25);
    std::string text = out.text();
    EXPECT_NE(text.find("bad input 0\n"), std::string::npos);
    EXPECT_NE(text.find("bad input 9\n"), std::string::npos);
    EXPECT_EQ(text.find("bad input 10\n"), std::string::npos);
    EXPECT_NE(text.find("15 similar lines were held back\nid:"), std::string::npos) << text;
    EXPECT_NE(text.find("bad input 25\n"), std::string::npos);
}

TEST(LogLimiter, ALineTooLongIsCutAndStillEndsItsLine) {
    LogLimiter limiter;
    testsupport::StdoutCapture out;
    // The 3000-character line is cut well under 1200 bytes in all, yet still ends in a newline
    // before the next line's prefix.
    limiter.log(LogType::Error, "%s\n", std::string(3000, 'x').c_str());
    limiter.log(LogType::Error, "next\n");
    std::string text = out.text();
    EXPECT_LT(text.size(), 1200u);
    EXPECT_NE(text.find("x\nid:"), std::string::npos) << text.substr(text.size() - 60);
}

}  // namespace
