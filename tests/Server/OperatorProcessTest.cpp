// What an operator sees of a running server: console answers and the measurement rows.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "peers/ScriptedClient.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

// One region server with a scripted coordinator, started with the given extra options.
struct RunningServer {
    std::string dir = testsupport::makeTempDir();
    std::vector<peers::RegionEntry> regions = peers::regionsInARow(1, 200);
    peers::ScriptedCoordinator coordinator;
    std::unique_ptr<testsupport::ChildProcess> process;

    explicit RunningServer(const std::vector<std::string>& extra) {
        peers::writeRegionConfig(dir + "/regions.cfg", regions);
        std::vector<std::string> args = {REGION_SERVER_BINARY, "--configfile", dir + "/regions.cfg", "--port",
                                         std::to_string(regions[0].port), "--coord-port",
                                         std::to_string(coordinator.port()), "--timelimit", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        process.reset(new testsupport::ChildProcess(args, dir, true));
        coordinator.waitForServer(0, 10);
    }
    int port() const { return regions[0].port; }

    // The plain lines (no diagnostic prefix) the server has written so far.
    std::vector<std::string> plainLines() {
        process->waitForOutput("\n#never#", 0.05);
        std::vector<std::string> lines;
        std::istringstream in(process->output());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("id:", 0) != 0)
                lines.push_back(line);
        return lines;
    }
    // Types a command and waits until `expected` more plain lines have come.
    std::vector<std::string> type(const std::string& command, size_t expected) {
        size_t before = plainLines().size();
        process->writeInput(command + "\n");
        std::vector<std::string> lines;
        for (int i = 0; i < 40 && (lines = plainLines()).size() < before + expected; ++i)
            coordinator.pump(0.05);
        return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end());
    }
};

TEST(OperatorConsole, AnswersEachCommandOnTheMainThread) {
    RunningServer server({"--log", "0"});
    ASSERT_TRUE(server.coordinator.hasServer(0)) << server.process->output();
    peers::ScriptedClient client;
    ASSERT_TRUE(client.loginFirst(server.port(), 5));
    ASSERT_TRUE(client.waitForWelcome(5));

    const struct {
        const char* command;
        std::vector<std::string> answer;
    } cases[] = {
        {"players", {"1"}},   {"pl", {"1"}},      {"score", {"0 - 0"}},   {"sc", {"0 - 0"}},
        {"shots", {"0"}},     {"sh", {"0"}},      {"watchers", {"0"}},    {"wt", {"0"}},
        {"Players", {"unknown command"}},         {"players ", {"unknown command"}},
        {"", {"unknown command"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server.type(c.command, c.answer.size()), c.answer) << "command '" << c.command << "'";
    // A respawn answers nothing; the next command's answer is the next line.
    EXPECT_EQ(server.type("ra", 0), std::vector<std::string>{});
    EXPECT_EQ(server.type("reset all", 0), std::vector<std::string>{});
    EXPECT_EQ(server.type("pl", 1), std::vector<std::string>{"1"});

    // At the end of its input the console stops: no stream of "unknown command" answers.
    server.process->closeInput();
    server.coordinator.pumpFor(0.5);
    size_t after = server.plainLines().size();
    server.coordinator.pumpFor(0.5);
    EXPECT_EQ(server.plainLines().size(), after);
    EXPECT_LT(after, 40u);
}

// A respawn answers nothing but shows in the game: a player that the coordinator returned hurt and
// away from the centre is, for a client that logs in after "reset all", at full health at the
// centre of the region.
TEST(OperatorConsole, ResetAllRespawnsThePlayersOfTheRunningServer) {
    RunningServer server({"--log", "0"});
    ASSERT_TRUE(server.coordinator.hasServer(0)) << server.process->output();
    server.coordinator.spawnPosition = peers::Vec3{150, 40, -30};
    server.coordinator.reviveHealth = 40;
    const peers::Vec3 centre{100, 0, 0};  // of the region (0, -100, -100) - (200, 100, 100)

    peers::ScriptedClient alice("alice");
    ASSERT_TRUE(alice.loginFirst(server.port(), 5));
    ASSERT_TRUE(alice.waitForWelcome(5));
    alice.sendClientUpdate();  // with its UDP address known, the new player goes to the coordinator
    auto hurt = [&] {
        auto own = alice.objects.find(alice.id);
        return own != alice.objects.end() && own->second.playerdata().health() == 40 &&
               peers::distance(own->second.position(), server.coordinator.spawnPosition) < 0.5;
    };
    for (int i = 0; i < 100 && !hurt(); ++i) {
        server.coordinator.pump(0.01);
        alice.pump(0.01);
    }
    ASSERT_TRUE(hurt()) << "alice never came back from the coordinator";

    EXPECT_EQ(server.type("reset all", 0), std::vector<std::string>{});
    // Typed later, so answered in the frame of the respawn or after it.
    EXPECT_EQ(server.type("pl", 1), std::vector<std::string>{"1"});

    peers::ScriptedClient bob("bob");
    ASSERT_TRUE(bob.loginFirst(server.port(), 5));
    ASSERT_TRUE(bob.pumpUntil([&] { return bob.objects.count(alice.id) != 0; }, 5));
    const Vemtra::ObjectInfo& seen = bob.objects.at(alice.id);
    EXPECT_EQ(seen.playerdata().health(), 100);
    EXPECT_LT(peers::distance(seen.position(), centre), 0.01);
}

std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> out;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, ',');)
        out.push_back(field);
    return out;
}

TEST(OperatorMeasurements, OneRowASecondWithTrafficAndFrameRate) {
    RunningServer server({"--stats", "stats.csv", "--enable-console", "0"});
    ASSERT_TRUE(server.coordinator.hasServer(0)) << server.process->output();
    peers::ScriptedClient client;
    ASSERT_TRUE(client.loginFirst(server.port(), 5));
    ASSERT_TRUE(client.waitForWelcome(5));
    // 20 datagrams a second for four seconds.
    for (int i = 0; i < 80; ++i) {
        client.sendClientUpdate();
        client.pump(0.05);
    }
    std::string text = testsupport::readFile(server.dir + "/stats.csv");
    std::istringstream in(text);
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);)
        rows.push_back(line);
    ASSERT_GE(rows.size(), 4u) << text;
    EXPECT_EQ(rows[0].substr(0, 16), "Timestamp      ,");
    EXPECT_EQ(fields(rows[0]).size(), 40u);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(fields(rows[i]).size(), 42u) << rows[i];
    // The last complete row covers a second in which the client was sending all the time.
    auto last = fields(rows[rows.size() - 1]);
    double udpReceived = std::stod(last[4]);
    double fps = std::stod(last[30]);
    EXPECT_GE(udpReceived, 20 * 0.7) << rows.back();
    EXPECT_LE(udpReceived, 20 * 1.3) << rows.back();
    EXPECT_GE(fps, 25) << rows.back();
    EXPECT_LE(fps, 30) << rows.back();
    EXPECT_EQ(std::stoi(last[25]), 1) << "one player";
}

}  // namespace
