#include "Common/Debug/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "Common/Scene/SceneGraph.h"
#include "support/TestSupport.h"

namespace {

// The two clocks read far apart, as in a running server: the wall clock a date (milliseconds since
// the epoch), the monotonic clock the time since the machine booted. A test may step the wall clock,
// as a correction of the date would, apart from the monotonic one.
std::atomic<uint64_t> wallMs{1786000000000ull};
std::atomic<uint64_t> monotonicMs{7200000};
uint64_t fakeWall() { return wallMs; }
uint64_t fakeMonotonic() { return monotonicMs; }
const uint64_t kHourMs = 3600000;

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Timer::setTimeSourceForTest(&fakeWall);
        Timer::setMonotonicSourceForTest(&fakeMonotonic);
        Timer::sync_clock(777);
        logger = Logger::getInstance();
    }
    Logger* logger = nullptr;
};

std::vector<std::string> split(const std::string& row) {
    std::vector<std::string> fields;
    std::istringstream in(row.substr(0, row.size() - 1));
    for (std::string field; std::getline(in, field, ',');)
        fields.push_back(field);
    return fields;
}

TEST_F(LoggerTest, HeaderHasFortyPaddedTitles) {
    std::string golden = testsupport::readFile(VEMTRA_SOURCE_DIR "/tests/Common/Debug/golden/csv-header.txt");
    EXPECT_EQ(Logger::headerLine(), golden);
    EXPECT_EQ(Logger::headerLine().size(), 40u * 16 + 1);
}

TEST_F(LoggerTest, RowBeforeTheFirstRateComputation) {
    GameCounts counts;
    counts.players = 3;
    counts.watchers = 2;
    counts.projectiles = 11;
    counts.replicas = 1;
    logger->packageDropped();
    logger->packageDropped();
    logger->gotControlOverProjectile();
    logger->gotControlOverPlayer();
    logger->gotControlOverPlayer();
    logger->gotControlOverPlayer();
    std::string row = logger->formatRow(counts, -3, 123456789ul);
    ASSERT_EQ(row.back(), '\n');
    auto fields = split(row);
    ASSERT_EQ(fields.size(), 42u) << row;
    EXPECT_EQ(fields[0], "            777");
    for (int i = 1; i <= 24; ++i)
        EXPECT_EQ(fields[i], "              0") << "field " << i + 1;
    EXPECT_EQ(fields[25], "              3");
    EXPECT_EQ(fields[26], "              2");
    EXPECT_EQ(fields[27], "             11");
    EXPECT_EQ(fields[28], "             -3");
    EXPECT_EQ(fields[29], "      123456789");
    EXPECT_EQ(fields[30], "-1.0000000000");
    EXPECT_EQ(fields[31], "               ");
    for (int i = 32; i <= 36; ++i)
        EXPECT_EQ(fields[i], "    0.0000") << "field " << i + 1;
    EXPECT_EQ(fields[37], "               ");
    EXPECT_EQ(fields[38], "              1");
    EXPECT_EQ(fields[39], "              2");
    EXPECT_EQ(fields[40], "              1");
    EXPECT_EQ(fields[41], "              3");
    // The drop and take-over counts start again from zero with every row.
    auto next = split(logger->formatRow(counts, 0, 0));
    EXPECT_EQ(next[39], "              0");
    EXPECT_EQ(next[40], "              0");
    EXPECT_EQ(next[41], "              0");
}

// Rates are per second of the monotonic clock: the wall clock stepped an hour back, then two hours
// forward, within the interval neither hurries the computation nor changes the interval's length.
TEST_F(LoggerTest, RatesAreComputedOnceMoreThanASecondHasPassed) {
    wallMs += 1001;
    monotonicMs += 1001;
    logger->calcPrS();  // an interval starts here, whichever clock it is timed by
    const uint64_t start = monotonicMs;
    for (int frame = 0; frame < 30; ++frame)
        logger->frameDone(0.034f);
    logger->add_packages(1, CS_UDP_RCVD);
    logger->add_bandwidth(600, CS_UDP_RCVD);
    logger->add_packages(3, SS_TCP_SENT);
    logger->add_bandwidth(3000, SS_TCP_SENT);
    wallMs -= kHourMs;
    monotonicMs = start + 1000;
    logger->calcPrS();
    EXPECT_EQ(logger->numberOfFramesSinceLast, 30u) << "1000 ms is not yet more than a second";
    wallMs += 2 * kHourMs;
    monotonicMs = start + 1020;
    logger->calcPrS();
    EXPECT_NEAR(logger->fps, 30 * 1000.0 / 1020, 1e-4);
    EXPECT_EQ(logger->numberOfFramesSinceLast, 0u);
    EXPECT_NEAR(logger->packagesPrS[CS_UDP_RCVD], 1000.0 / 1020, 1e-4);
    EXPECT_NEAR(logger->bandwidthPrS[SS_TCP_SENT], 3000 * 1000.0 / 1020, 1e-2);
    auto fields = split(logger->formatRow(GameCounts(), 0, 0));
    EXPECT_EQ(fields[4], "              1");   // UDP pkg rcvd CS
    EXPECT_EQ(fields[9], "              3");   // TCP pkg sent SS
    EXPECT_EQ(fields[17], "              3");  // TCP pkg sent, both senders
    EXPECT_EQ(fields[20], "              1");  // UDP pkg rcvd, both senders
    EXPECT_EQ(fields[24], "            588");  // UDP bw rcvd, both senders
    // The next interval counts only what came after.
    monotonicMs = start + 2021;
    logger->calcPrS();
    EXPECT_EQ(logger->packagesPrS[SS_TCP_SENT], 0.0f);
}

TEST_F(LoggerTest, FileGetsOneHeaderPerProcessAndAppends) {
    std::string dir = testsupport::makeTempDir();
    testsupport::writeFile(dir + "/log.csv", "earlier run\n");
    logger->writeRow(GameCounts());  // no file yet: nothing happens
    EXPECT_EQ(logger->linesWritten, 0u);
    logger->setFileToWriteTo(dir + "/log.csv");
    logger->writeRow(GameCounts());
    logger->writeRow(GameCounts());
    std::string text = testsupport::readFile(dir + "/log.csv");
    ASSERT_EQ(text.substr(0, 12), "earlier run\n");
    EXPECT_EQ(text.substr(12, Logger::headerLine().size()), Logger::headerLine());
    EXPECT_EQ(logger->linesWritten, 2u);
    // A second file gets the rows only: the header was written once in this process.
    logger->setFileToWriteTo(dir + "/second.csv");
    logger->writeRow(GameCounts());
    std::string second = testsupport::readFile(dir + "/second.csv");
    EXPECT_EQ(second.find("Timestamp"), std::string::npos);
    EXPECT_EQ(split(second).size(), 42u);
    logger->cleanup();
    logger->cleanup();
    logger->writeRow(GameCounts());
    EXPECT_EQ(testsupport::readFile(dir + "/second.csv"), second);
}

// The game figures of a row come from the scene and the watcher list as they are at that second.
TEST_F(LoggerTest, RowsCountThePlayersWatchersShotsAndReplicasOfTheScene) {
    worldtest::installSendQueues();
    SceneGraph* scene = SceneGraph::getInstance();
    std::string dir = testsupport::makeTempDir();
    logger->setFileToWriteTo(dir + "/log.csv");
    logger->writeMeasurementToFile();  // nothing in the scene, not even a list of shots

    for (uint64_t id : {0x100000001ULL, 0x100000002ULL, 0x200000001ULL})
        scene->attach(new Player(id, Team::Red, 100));
    static_cast<Player*>(scene->getOBjectById(0x200000001LL))->setIsReplica(true);
    std::vector<Projectile*> shots;
    for (uint64_t id = 0x100000010ULL; id < 0x100000015ULL; id++) {
        shots.push_back(new Projectile(id));
        scene->attach(shots.back());
    }
    shots.back()->setIsReplica(true);  // a replica shot counts like any other
    Network::getInstance()->watcherManager->watchers.push_back(new CommEndpoint(CommEndpointTypes::WatcherEndpoint));
    logger->writeMeasurementToFile();

    for (Projectile* shot : shots)
        scene->addToRemoveList(shot);
    scene->applyRemoveList();
    logger->writeMeasurementToFile();
    logger->cleanup();

    std::istringstream file(testsupport::readFile(dir + "/log.csv"));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(file, line);)
        if (line.find("Timestamp") == std::string::npos)
            rows.push_back(split(line + "\n"));
    ASSERT_EQ(rows.size(), 3u);
    struct Expected {
        const char* players;
        const char* watchers;
        const char* projectiles;
        const char* replicas;
    };
    const Expected expected[] = {
        {"              0", "              0", "              0", "              0"},
        {"              2", "              1", "              5", "              1"},
        {"              2", "              1", "              0", "              1"},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].size(), 42u) << "row " << i;
        EXPECT_EQ(rows[i][25], expected[i].players) << "row " << i;
        EXPECT_EQ(rows[i][26], expected[i].watchers) << "row " << i;
        EXPECT_EQ(rows[i][27], expected[i].projectiles) << "row " << i;
        EXPECT_EQ(rows[i][38], expected[i].replicas) << "row " << i;
    }
}

TEST_F(LoggerTest, UnopenableFileIsReported) {
    testsupport::StdoutCapture out;
    logger->setFileToWriteTo("/nonexistent-dir/log.csv");
    EXPECT_NE(out.text().find("] Error could not open log file\n"), std::string::npos);
    EXPECT_EQ(logger->pFile, nullptr);
}

TEST_F(LoggerTest, PingRingMeasuresTheLatencyOfTheLast300Pings) {
    const boost::asio::ip::address peer = boost::asio::ip::make_address("127.0.0.5");
    // Serial 0 names a slot never written: no effect.
    logger->received_latency_serial(0, peer);
    EXPECT_EQ(logger->lastLatency.load(), 0u);
    for (uint32_t i = 0; i < 400; ++i)
        logger->sending_latency_serial(logger->getPingSerialNum(), peer);
    // Round trips are on the monotonic clock, whatever steps the wall clock takes meanwhile.
    wallMs -= kHourMs;
    monotonicMs += 42;
    logger->received_latency_serial(350, peer);
    EXPECT_EQ(logger->lastLatency.load(), 42u);
    wallMs += 2 * kHourMs;
    monotonicMs += 8;
    logger->received_latency_serial(50, peer);  // overwritten 300 pings later
    EXPECT_EQ(logger->lastLatency.load(), 42u);
    logger->received_latency_serial(100, peer);
    EXPECT_EQ(logger->lastLatency.load(), 50u);
}

TEST(LoggerThreads, CountsFromTheIoThreadAreNotLost) {
    Logger* logger = Logger::getInstance();
    std::thread io([logger] {
        for (int i = 0; i < 100000; ++i) {
            logger->add_packages(1, CS_UDP_RCVD);
            logger->add_bandwidth(10, CS_UDP_RCVD);
            logger->packageDropped();
        }
    });
    uint64_t dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        logger->calcPrS();
        dropped += logger->droppedPackages.exchange(0);
    }
    io.join();
    dropped += logger->droppedPackages.exchange(0);
    EXPECT_EQ(logger->packages[CS_UDP_RCVD].load(), 100000u);
    EXPECT_EQ(logger->bandwidth[CS_UDP_RCVD].load(), 1000000u);
    EXPECT_EQ(dropped, 100000u);
}

}  // namespace
