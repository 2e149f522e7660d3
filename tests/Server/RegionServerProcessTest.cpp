// The region-server program as a whole: options, help, exit statuses and the time limit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::runProcess;

// Puts the binary path in front of the caller's arguments, so `runProcess` gets a full argv with
// the program first and the options after it in their given order.
std::vector<std::string> serverCommand(std::vector<std::string> args) {
    args.insert(args.begin(), REGION_SERVER_BINARY);
    return args;
}

// A server of region 0 of the one-region sample on a free port, with no console and the coordinator
// on a port where nothing listens: start-up runs up to its retries of the coordinator connection.
std::vector<std::string> startingServer(std::vector<std::string> args) {
    // Each call asks `freePort` twice, once for the game port and once for the coordinator port.
    // The base options are inserted before the caller's, so a test's own options always come after
    // them.
    std::vector<std::string> base = {"--configfile", VEMTRA_SOURCE_DIR "/config/one-region.cfg",
                                     "--port",       std::to_string(testsupport::freePort()),
                                     "--coord-port", std::to_string(testsupport::freePort()),
                                     "--enable-console", "0"};
    args.insert(args.begin(), base.begin(), base.end());
    return serverCommand(args);
}

// True for any path that `stat` can reach, file or directory. The tests use it to check whether
// the server created its log or statistics file in its working directory.
bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(RegionServerProcess, HelpPrintsTheOptionTableAndEndsWithStatus1) {
    // With an empty golden text, the equality check below would only prove that nothing was
    // printed, so an unread or empty file stops the test here.
    const std::string golden = testsupport::readFile(VEMTRA_SOURCE_DIR "/tests/Server/golden/help.txt");
    ASSERT_FALSE(golden.empty());
    // Each line mixes `--help` with stray words, unknown options or values out of range, and each
    // must give status 1 and the exact help text. So help is decided before unknown options or
    // range checks are reported.
    const std::vector<std::vector<std::string>> commandLines = {
        {"--help"},
        {"--help", "--bogus=3"},
        {"stray", "--port", "4000", "--help", "--unknown", "x"},
        // Help wins over every value that converts, in range or not.
        {"--help", "--port", "70000"},
        {"--port", "0", "--help"},
        {"--port", "-1", "--help"},
        {"--help", "--timelimit", "-5", "--log", "off"},
    };
    for (const auto& args : commandLines) {
        // A fresh working directory for each command line keeps a `log.csv` left by one run from
        // failing the next run's check.
        std::string dir = testsupport::makeTempDir();
        // The last argument bounds the wait. A server that went on into start-up would still be
        // retrying when it ran out, and the ASSERT would stop there.
        auto result = runProcess(serverCommand(args), dir, 20);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, golden) << ::testing::PrintToString(args);
        EXPECT_FALSE(fileExists(dir + "/log.csv")) << "nothing of the start-up happens after help";
    }
}

TEST(RegionServerProcess, BadOptionValuesEndWithStatus2AndTheLibraryText) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--port", "abc"}, "the argument ('abc') for option '--port' is invalid\n"},
        {{"--port", "abc", "--help"}, "the argument ('abc') for option '--port' is invalid\n"},
        {{"--help", "--log", "maybe"},
         "the argument ('maybe') for option '--log' is invalid. Valid choices are 'on|off', 'yes|no', '1|0' and "
         "'true|false'\n"},
        {{"--port", "70000"}, "the argument ('70000') for option '--port' is invalid\n"},
        {{"--port", "0"}, "the argument ('0') for option '--port' is invalid\n"},
        {{"--log", "maybe"},
         "the argument ('maybe') for option '--log' is invalid. Valid choices are 'on|off', 'yes|no', '1|0' and "
         "'true|false'\n"},
        {{"--log"}, "the required argument for option '--log' is missing\n"},
        {{"--port", "1", "--port", "2"}, "option '--port' cannot be specified more than once\n"},
        {{"--timelimit", "1.5"}, "the argument ('1.5') for option '--timelimit' is invalid\n"},
    };
    // A value that does not convert ('abc', 'maybe', '1.5') fails even beside `--help`. An
    // out-of-range port (70000, 0) fails only without it, as the help test shows.
    for (const auto& c : cases) {
        auto result = runProcess(serverCommand(c.args), testsupport::makeTempDir(), 20);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 2) << result.output;
        // The "]" closes the log line's prefix, so the library's message must follow exactly this
        // text on the same line.
        EXPECT_NE(result.output.find(std::string("] boost error in main ") + c.message), std::string::npos)
            << result.output;
        // No option table is printed after an error, even for the cases that also carry `--help`.
        EXPECT_EQ(result.output.find("Allowed options"), std::string::npos);
    }
}

TEST(RegionServerProcess, NoTimeLimitLineForZeroOrNegativeMinutes) {
    // Zero and negative minutes both mean no limit. The server reaches its coordinator retries, is
    // still running 0.2 s after the first failure and never prints the limit line.
    for (const char* minutes : {"0", "-5"}) {
        testsupport::ChildProcess server(startingServer({"--timelimit", minutes}), testsupport::makeTempDir());
        EXPECT_TRUE(server.waitForOutput("] Error in connecting to coordinator\n", 10)) << server.output();
        EXPECT_FALSE(server.waitForExit(0.2)) << "the server keeps running: " << server.output();
        EXPECT_EQ(server.output().find("Timelimit is"), std::string::npos) << server.output();
    }
}

// Logging is on by default: the first case gives no `--log` and still expects the file.
TEST(RegionServerProcess, MeasurementFileIsOpenedOnlyWithLoggingOn) {
    const struct {
        std::vector<std::string> args;
        bool fileExpected;
    } cases[] = {
        {{"--stats", "stats.csv"}, true},
        {{"--stats", "stats.csv", "--log", "off"}, false},
    };
    for (const auto& c : cases) {
        std::string dir = testsupport::makeTempDir();
        testsupport::ChildProcess server(startingServer(c.args), dir);
        // The first coordinator failure comes after start-up, so by then the statistics file would
        // already have been opened.
        EXPECT_TRUE(server.waitForOutput("] Error in connecting to coordinator\n", 10)) << server.output();
        EXPECT_EQ(fileExists(dir + "/stats.csv"), c.fileExpected);
    }
}

// Slow: the shortest time limit the option allows is one minute.
TEST(RegionServerProcess, SlowTimeLimitEndsTheProcessWithStatus0) {
    testsupport::ChildProcess server(startingServer({"--timelimit", "1"}), testsupport::makeTempDir());
    ASSERT_TRUE(server.waitForOutput("] Timelimit is 1 minute(s)\n", 10)) << server.output();
    // The process must not end within 55 s of the limit line and must end within the next 20 s.
    // This brackets the one minute at roughly 55 to 75 s.
    EXPECT_FALSE(server.waitForExit(55)) << "ended before its time: " << server.output();
    ASSERT_TRUE(server.waitForExit(20)) << server.output();
    EXPECT_EQ(server.status(), 0);
    EXPECT_NE(server.output().find("] Timeout expired\n"), std::string::npos) << server.output();
}

}  // namespace
