// The load generator against a real region server and the coordinator program.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tools/LocalGame.h"

namespace {

using toolstest::LocalGame;

const double kWait = 30.0;

// The numbers of the first line that matches the pattern's groups; empty when no line matches.
std::vector<double> numbersOf(const std::vector<std::string>& lines, const std::string& pattern) {
    std::regex re(pattern);
    std::smatch match;
    for (const std::string& line : lines) {
        if (!std::regex_search(line, match, re))
            continue;
        std::vector<double> numbers;
        for (size_t i = 1; i < match.size(); ++i)
            numbers.push_back(std::stod(match[i].str()));
        return numbers;
    }
    return {};
}

size_t linesMatching(const std::vector<std::string>& lines, const std::string& pattern) {
    std::regex re(pattern);
    size_t count = 0;
    for (const std::string& line : lines)
        count += std::regex_search(line, re);
    return count;
}

// The sockets of this machine connected to 127.0.0.1:port, by their own address, from the
// kernel's table ("/proc/net/tcp" or "/proc/net/udp"): how many each address has.
std::map<std::string, int> connectedFrom(const char* table, int port) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the titles
    char server[16];
    std::snprintf(server, sizeof server, "0100007F:%04X", port);  // 127.0.0.1 as it lies in memory
    std::map<std::string, int> byAddress;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote != server || state != "01")  // 01: established (TCP), connected (UDP)
            continue;
        in_addr own{};
        own.s_addr = static_cast<in_addr_t>(std::stoul(local.substr(0, 8), nullptr, 16));  // as it lies in memory
        ++byAddress[inet_ntoa(own)];
    }
    return byAddress;
}

// Five clients on one region server, two from each address from 127.0.0.5 on: each logs in, the
// coordinator brings its player to life, it hears its own player's updates, gets an answer to every
// ping and fires shots that the server announces; after the measuring time the generator prints
// its summary and ends with status 0.
TEST(LoadgenTool, FiveClientsLiveFireAndArePonged) {
    LocalGame game(peers::regionsInARow(1, 800));
    game.startCoordinator({});
    ASSERT_TRUE(game.coordinator->waitForLine("^Coordinator listening on", kWait)) << game.output();
    game.startServers();
    ASSERT_TRUE(game.waitForLinks(kWait)) << game.output();

    peers::ServerProcess loadgen({toolstest::toolBinary("loadgen"), "--port=" + std::to_string(game.port(0)),
                                  "--clients=5", "--threads=2", "--warmup=20", "--seconds=10", "--from=127.0.0.5",
                                  "--per-address=2"},
                                 game.dir);
    ASSERT_TRUE(loadgen.waitForLine("^Measuring for 10 s: 5 of 5 clients alive$", kWait))
        << testing::PrintToString(loadgen.lines()) << game.output();
    // Each client's TCP and UDP sockets come from its address.
    const std::map<std::string, int> spread{{"127.0.0.5", 2}, {"127.0.0.6", 2}, {"127.0.0.7", 1}};
    EXPECT_EQ(connectedFrom("/proc/net/tcp", game.port(0)), spread) << "TCP connections by address";
    EXPECT_EQ(connectedFrom("/proc/net/udp", game.port(0)), spread) << "UDP sockets by address";
    ASSERT_EQ(loadgen.waitForExit(kWait), 0) << testing::PrintToString(loadgen.lines());

    std::vector<double> summary = numbersOf(
        loadgen.lines(),
        "^Loadgen summary: clients 5, measured ([0-9.]+) s, logged in 5, alive 5 \\(fewest 5\\), "
        "pings sent ([0-9]+), answered ([0-9]+), rtt median ([0-9.]+) ms, p99 [0-9.]+ ms, max [0-9.]+ ms, "
        "shots ([0-9]+), silences 0, updates sent ([0-9]+)/s, pings [0-9]+/s, send failures 0, "
        "datagrams in ([0-9]+)/s, bytes in [0-9]+/s, dropped by full socket buffers 0, cpu [0-9.]+ %$");
    ASSERT_EQ(summary.size(), 7u) << testing::PrintToString(loadgen.lines());
    double seconds = summary[0], pingsSent = summary[1], answered = summary[2], median = summary[3],
           shots = summary[4], updatesPerSecond = summary[5], datagramsIn = summary[6];
    EXPECT_GE(seconds, 10.0);
    // One ping a second each; a ping still in flight at the end may go unanswered.
    EXPECT_GE(pingsSent, 5 * 9.0);
    EXPECT_GE(answered, pingsSent - 5);
    EXPECT_GT(median, 0.0);
    EXPECT_LT(median, 100.0);
    // Every client fires about every two seconds once it is 120 units away from the spawn point,
    // four to five seconds after it came alive: two or three shots each in the ten seconds, fewer
    // when a loaded machine slows the frames, so at least one each on average.
    EXPECT_GE(shots, 5 * 1.0);
    // A ClientUpdate every frame from each client.
    EXPECT_GT(updatesPerSecond, 5 * 25.0);
    EXPECT_LT(updatesPerSecond, 5 * 35.0);
    EXPECT_GT(datagramsIn, 0.0);

    // The server saw five logins, the coordinator brought each player to life once, and the
    // clients' courses kept them out of each other's line of fire.
    std::vector<std::string> server = LocalGame::readRest(*game.servers[0]);
    EXPECT_EQ(linesMatching(server, "Player connected qport:"), 5u) << game.output();
    EXPECT_EQ(linesMatching(server, "got control over player"), 5u) << game.output();
    EXPECT_EQ(linesMatching(server, "just died"), 0u) << game.output();
}

// The raw sendto measurement sends and counts what arrives.
TEST(LoadgenTool, RawSendtoMeasuresARate) {
    testsupport::ProcessResult result = testsupport::runProcess(
        {toolstest::toolBinary("loadgen"), "--raw-sendto=0.5", "--raw-recipients=20"}, testsupport::makeTempDir(),
        20);
    ASSERT_EQ(result.status, 0) << result.output;
    std::vector<double> numbers = numbersOf(
        {result.output.substr(0, result.output.find('\n'))},
        "^Raw sendto: ([0-9]+) datagrams/s of 1499 bytes from one thread to 20 loopback sockets, "
        "([0-9.]+) % delivered, 0 failed$");
    ASSERT_EQ(numbers.size(), 2u) << result.output;
    EXPECT_GT(numbers[0], 1000.0);
    EXPECT_GT(numbers[1], 50.0);
    EXPECT_LE(numbers[1], 100.0);
}

// Options that make no sense end the program at once with status 2 and say why.
TEST(LoadgenTool, BadOptionsEndWithStatus2) {
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"--clients=0"}, "bad --clients"},
        {{"--clients=5001"}, "bad --clients"},
        {{"--threads=0"}, "bad --threads"},
        {{"--port=70000"}, "bad --port"},
        {{"--seconds=0"}, "bad --seconds"},
        {{"--raw-recipients=0"}, "bad --raw-sendto or --raw-recipients"},
        {{"--host=localhost"}, "not a numeric IPv4 address: localhost"},
        {{"--clients=many"}, "loadgen: "},
        {{"--from=nowhere"}, "not a numeric IPv4 address: nowhere"},
        {{"--per-address=0"}, "bad --per-address"},
        {{"--per-address=257"}, "bad --per-address"},
        {{"--from=127.255.255.254", "--clients=501"}, "too many clients to spread from 127.255.255.254"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {toolstest::toolBinary("loadgen")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        testsupport::ProcessResult result = testsupport::runProcess(argv, testsupport::makeTempDir(), 20);
        EXPECT_EQ(result.status, 2) << c.options[0] << "\n" << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.options[0] << "\n" << result.output;
    }
}

}  // namespace
