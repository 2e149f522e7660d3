// The bots program against real region servers and the coordinator program.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Tools/LocalGame.h"

namespace {

using toolstest::LocalGame;

const double kWait = 20.0;

// One bot on the two-by-two grid: it logs in to region 0, is brought to life by the coordinator and
// flies its course through the other three regions, each server handing it over to the next.
TEST(BotsTool, ABotCrossesAllFourRegions) {
    LocalGame game(toolstest::regionsTwoByTwo(300));
    game.startCoordinator({});
    ASSERT_TRUE(game.coordinator->waitForLine("^Coordinator listening on", kWait)) << game.output();
    game.startServers();
    ASSERT_TRUE(game.waitForLinks(kWait)) << game.output();

    peers::ServerProcess bots({toolstest::toolBinary("bots"), "--configfile=" + game.config, "--count=1",
                               "--seconds=100"},
                              game.dir);
    auto in = [&](int region) {
        return "127\\.0\\.0\\.1:" + std::to_string(game.port(region)) + " \\(region " + std::to_string(region) + "\\)";
    };
    ASSERT_TRUE(bots.waitForLine("^bot-0: logged in to " + in(0) + " as player 2 ", kWait))
        << testing::PrintToString(bots.lines()) << game.output();
    ASSERT_TRUE(bots.waitForLine("^bot-0: alive at \\(-150,-150,0\\) on " + in(0) + "$", kWait))
        << testing::PrintToString(bots.lines()) << game.output();
    // The course runs round the middle: region 0, then 1, 3 and 2.
    for (int region : {1, 3, 2})
        ASSERT_TRUE(bots.waitForLine("^bot-0: handed over to " + in(region) + "$", 40.0))
            << region << testing::PrintToString(bots.lines()) << game.output();

    // Each server it left handed its player on.
    for (int region : {0, 1, 3})
        EXPECT_TRUE(game.servers[static_cast<size_t>(region)]->waitForLine(
            "Chaning active region for player \\(id:2\\)", kWait))
            << region << game.output();
    // The summary lines count the hand-overs; it never died and it kept being answered.
    EXPECT_TRUE(bots.waitForLine(
        "^\\[ +[0-9]+ s\\] connected 1/1, alive 1, hand-overs [3-9], deaths 0, respawns 0, shots [0-9]+, "
        "pings answered 1, rtt avg [0-9.]+ ms, max [0-9.]+ ms$",
        kWait))
        << testing::PrintToString(bots.lines());
    EXPECT_FALSE(bots.waitForLine("died", 0.1)) << testing::PrintToString(bots.lines());
}

// Options that do not make sense end the program at once with status 2 and say why.
TEST(BotsTool, BadOptionsEndWithStatus2) {
    const std::string dir = testsupport::makeTempDir();
    testsupport::writeFile(dir + "/far.cfg",
                           "1x1x1\n(-10,-10,-10) (10,10,10)\n0 10.1.2.3 4000 (-10,-10,-10) (10,10,10) #\n");
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{}, "--configfile is required"},
        {{"--configfile=" + dir + "/missing.cfg"}, "missing.cfg: cannot read the region configuration"},
        {{"--configfile=" + dir + "/far.cfg"}, "region 0 is on 10.1.2.3; the bots play on 127.0.0.1 only"},
        {{"--configfile=" VEMTRA_SOURCE_DIR "/config/four-regions.cfg", "--count=0"}, "bad --count 0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {toolstest::toolBinary("bots")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        testsupport::ProcessResult result = testsupport::runProcess(argv, dir, 20);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

}  // namespace
