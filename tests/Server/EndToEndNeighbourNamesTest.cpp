// Two region servers whose configuration names a neighbour's host by a name that resolves only after
// both have started (a name service that was down). The servers' resolver answers from a hosts file
// that the test writes (the test-only setting VEMTRA_TEST_HOSTS_FILE); the name is not in it at
// first. Once it is, the link comes up without a restart, whichever side must resolve the name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "peers/ScriptedCoordinator.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using peers::ServerProcess;

const char* const kName = "neighbour.test";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Region 0 (the lower id, which connects) and region 1 (which accepts), with the host of `named`
// given as the name. `unresolved` is the line by which the server that must resolve the name shows
// that it has no answer yet; the hosts file gets the name only after that line.
void linkComesUpOnceTheNameResolves(int named, const std::string& unresolved) {
    const std::string dir = testsupport::makeTempDir();
    const std::string hosts = dir + "/hosts";
    testsupport::writeFile(hosts, "# the name is added later\n");
    testsupport::ServerSetting hostsFile("VEMTRA_TEST_HOSTS_FILE", hosts);

    std::vector<peers::RegionEntry> regions = peers::regionsInARow(2, 100);
    regions[static_cast<size_t>(named)].host = kName;
    const std::string config = dir + "/regions.cfg";
    peers::writeRegionConfig(config, regions);

    peers::ScriptedCoordinator coordinator;
    ServerProcess lower(REGION_SERVER_BINARY, dir, config, regions[0], coordinator.port());
    ServerProcess higher(REGION_SERVER_BINARY, dir, config, regions[1], coordinator.port());
    ASSERT_TRUE(coordinator.waitForServer(0, 15));
    ASSERT_TRUE(coordinator.waitForServer(1, 15));
    ServerProcess& resolving = named == 0 ? higher : lower;
    ASSERT_TRUE(resolving.waitForLine(unresolved, 10)) << resolving.output();
    higher.drainOutput();
    lower.drainOutput();
    EXPECT_FALSE(lower.waitForLine("\\] Server connected \\(id:1\\)$", 0)) << lower.output();

    testsupport::writeFile(hosts, "127.0.0.1 " + std::string(kName) + "\n");
    const auto resolved = std::chrono::steady_clock::now();
    // The accepting side may have refused a login just before its answer came: that connection is
    // closed by the idle rule (10 s) before the neighbour tries again, a second later at most.
    ASSERT_TRUE(lower.waitForLine("\\] Server connected \\(id:1\\)$", 25)) << lower.output();
    const double took = secondsSince(resolved);
    EXPECT_TRUE(higher.waitForLine("\\] Server 0 has connected to us$", 2)) << higher.output();
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(took, 13.0);
    }
    std::printf("link up %.1f s after the name resolved\n", took);
}

// The higher id accepts the link and takes the login only from the answer for region 0's name.
TEST(EndToEndNeighbourNames, TheAcceptingSideTakesTheNeighbourOnceItsNameResolves) {
    linkComesUpOnceTheNameResolves(
        0, "NearServer login for region 0 from 127\\.0\\.0\\.1, whose host neighbour\\.test has not resolved");
}

// The lower id connects to the answer for region 1's name.
TEST(EndToEndNeighbourNames, TheConnectingSideConnectsOnceTheNeighboursNameResolves) {
    linkComesUpOnceTheNameResolves(1, "\\] Could not connect to neighbour\\.test:");
}

}  // namespace
