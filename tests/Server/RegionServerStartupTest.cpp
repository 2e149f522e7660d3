// Start-up of the region-server program against its configuration file, its game port and a
// scripted coordinator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Object.pb.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using peers::RegionEntry;

// Members initialise in declaration order, so `dir`, `config` and `regions` are set before the
// constructor writes the two-region configuration file into the temporary directory.
struct Cluster {
    std::string dir = testsupport::makeTempDir();
    std::string config = dir + "/regions.cfg";
    std::vector<RegionEntry> regions = peers::regionsInARow(2, 100);
    int coordPort = testsupport::freePort();
    Cluster() { peers::writeRegionConfig(config, regions); }
};

// Uses `regex_search`, so a pattern matches anywhere in a line unless it anchors itself with ^ and
// $, as the callers' patterns do.
size_t countMatches(const std::vector<std::string>& lines, const std::string& pattern) {
    std::regex re(pattern);
    size_t n = 0;
    for (const auto& line : lines)
        if (std::regex_search(line, re))
            ++n;
    return n;
}

// A TCP listener on 127.0.0.1 that holds a port while the test runs.
struct HeldTcpPort {
    // The socket is created at member initialisation. The constructor binds it to every local
    // address on port 0 and listens, so the port stays taken until the destructor closes it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldTcpPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        // A zeroed address with port 0 lets the kernel choose the port. `getsockname` then reads
        // the chosen port back into `addr`, and `ntohs` turns it from network order.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 1);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~HeldTcpPort() { close(fd); }
};

TEST(RegionServerStartup, FailuresEndWithStatus2AndAClearMessage) {
    Cluster cluster;
    HeldTcpPort held;
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--configfile", "missing.cfg"}, "\\] Error could not open config file \"missing.cfg\"\n"},
        {{"--configfile", "missing.cfg"}, "\\] Argh myself is NULL\n"},
        {{"--server-id", "5"}, "\\] Argh myself is NULL\n"},
        {{"--server-id", "-1"}, "^id:ffffffffffffffff:\\[\\d+\\] Argh myself is NULL\n"},
        {{"--port", std::to_string(held.port)}, "\\] boost error in main bind: Address already in use\n"},
    };
    for (const auto& c : cases) {
        // Every case starts from working defaults, and its own pairs replace them by key. Because
        // `std::map` is ordered, the argv is built in option-name order and never repeats an
        // option.
        std::map<std::string, std::string> options = {
            {"--configfile", cluster.config}, {"--enable-console", "0"}, {"--log", "0"},
            {"--coord-port", std::to_string(cluster.coordPort)}, {"--port", std::to_string(testsupport::freePort())}};
        // Walks `args` two at a time as name and value. The `i + 1` bound drops a trailing name
        // without a value.
        for (size_t i = 0; i + 1 < c.args.size(); i += 2)
            options[c.args[i]] = c.args[i + 1];
        std::vector<std::string> args = {REGION_SERVER_BINARY};
        for (const auto& option : options)
            args.insert(args.end(), {option.first, option.second});
        // Running in the cluster directory makes the relative `missing.cfg` resolve there, where
        // no such file exists.
        auto result = testsupport::runProcess(args, cluster.dir, 20);
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.status, 2) << result.output;
        // Multiline mode lets ^ match at each line start in the whole output. The -1 case expects
        // the id in the prefix printed as sixteen hex f's, the all-ones 64-bit form.
        EXPECT_TRUE(std::regex_search(result.output, std::regex(c.message, std::regex::multiline))) << result.output;
        // Every failure here must come before the first coordinator attempt is logged.
        EXPECT_EQ(result.output.find("Attempting to connect the coordinator"), std::string::npos)
            << "start-up stops before the coordinator";
    }
}

TEST(RegionServerStartup, RetriesTheCoordinatorEverySecondThenLogsIn) {
    Cluster cluster;
    // Region 1 is used, so every line the server prints carries the "id:1:" prefix that the
    // patterns below anchor on.
    const RegionEntry& region = cluster.regions[1];
    peers::ServerProcess server(REGION_SERVER_BINARY, cluster.dir, cluster.config, region, cluster.coordPort);
    ASSERT_TRUE(server.waitForLine("Listening on port " + std::to_string(region.port) + "$", 10));
    const std::string attempt = "^id:1:\\[\\d+\\] Attempting to connect the coordinator at 127\\.0\\.0\\.1:" +
                                std::to_string(cluster.coordPort) + "$";
    const std::string failure = "^id:1:\\[\\d+\\] Error in connecting to coordinator$";
    // A second attempt follows about a second after the first.
    for (int i = 0; i < 25 && countMatches(server.lines(), failure) < 2; ++i)
        server.waitForLine("^never printed$", 0.2);
    // The loop above uses a pattern that is never printed as a 0.2 s pause that still gathers
    // output. It runs at most 25 times, about 5 s, and stops once two failures are seen.
    EXPECT_GE(countMatches(server.lines(), attempt), 2u);
    EXPECT_GE(countMatches(server.lines(), failure), 2u);

    // The coordinator starts listening only after the failures, so the server's next retry is what
    // reaches it.
    peers::ScriptedCoordinator coordinator(cluster.coordPort);
    ASSERT_TRUE(coordinator.waitForServer(1, 3)) << "the login arrives with the first frames";
    // The loop keeps overwriting `login`, so if several records of that type arrive, the last one
    // is checked.
    const peers::Record* login = nullptr;
    for (const auto& record : coordinator.received())
        if (record.type == 48)
            login = &record;
    ASSERT_NE(login, nullptr);
    const auto& message = login->as<Vemtra::Login>();
    EXPECT_EQ(message.logintype(), 2u);
    EXPECT_EQ(message.serverid(), 1u);
    EXPECT_EQ(message.qport(), 0x10001u) << "the server's own qport is the first one it draws";
    EXPECT_TRUE(server.waitForLine("^id:1:\\[\\d+\\] Connected!$", 2));
}

// Started with a soft descriptor limit below its hard one (a login shell's 1,024, say), the server
// raises it to the hard limit before it accepts anything, and says so in one line.
TEST(RegionServerStartup, RaisesItsDescriptorLimitToTheHardLimitAndSaysIt) {
    rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // With no hard limit or one below 512, lowering the soft limit to 256 would not reliably leave
    // it below the hard limit.
    if (own.rlim_max == RLIM_INFINITY || own.rlim_max < 512)
        GTEST_SKIP() << "needs a finite hard limit of at least 512 descriptors";
    Cluster cluster;
    const RegionEntry& region = cluster.regions[1];
    rlimit lowered = own;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The child inherits the lowered soft limit when it is spawned. The test restores its own
    // limit straight after, so only the server starts low.
    peers::ServerProcess server(REGION_SERVER_BINARY, cluster.dir, cluster.config, region, cluster.coordPort);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(server.waitForLine("Listening on port " + std::to_string(region.port) + "$", 10));

    const std::string line = "^id:1:\\[\\d+\\] Descriptor limit: " + std::to_string(own.rlim_max) + "$";
    // Exactly one line, naming the hard limit the test process itself has.
    EXPECT_EQ(countMatches(server.lines(), line), 1u) << server.output();
    rlimit serverLimit;
    // `prlimit` with a null new value only reads the running server's limit by pid, without
    // changing it.
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &serverLimit), 0);
    EXPECT_EQ(serverLimit.rlim_cur, own.rlim_max);
}

}  // namespace
