#include "Common/ReplicaManager/ReplicaManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Debug/LogLimiter.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Network/ServerMessageDispatcher.h"
#include "Server/RegionHandler.h"
#include "support/TestSupport.h"

// The grid of config/four-regions.cfg, x and y split at 0, z from -1000 to 1000 (upper faces
// inside a box, lower faces outside):
//
//        y
//        ^   region 2 | region 3
//        |   ---------+---------
//        |   region 0 | region 1
//        +-------------------------> x
//
// Every region is every other's neighbour. The tests take each region in turn as the own one; the
// others are linked unless a test unlinks one.

namespace {

using worldtest::clientQueues;
using worldtest::serverQueues;

const int Info = peers::ObjectInfoFrame;
const int Transfer = peers::TransferControlFrame;
const int Destroy = peers::ObjectDestroyFrame;
const int Update = peers::ObjectUpdateFrame;
const int ConnectTo = peers::ConnectToNearByFrame;
const uint32_t kClock = 777000;

uint64_t fixedClock() { return kClock; }

// A clock that the test moves on frame by frame.
uint64_t steppedMs = kClock;
uint64_t steppedClock() { return steppedMs; }

// The log limiters' clock, moved by the test alone; far from any time they saw before.
uint64_t limiterMs = 1ULL << 40;
uint64_t limiterClock() { return limiterMs; }

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class ReplicaManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        worldtest::installSendQueues();
        // A still clock: every sample carries the same timestamp, so the owner's predictor measures
        // no velocity and predicts exactly.
        Timer::setTimeSourceForTest(fixedClock);
        regions->loadRegions(std::string(VEMTRA_SOURCE_DIR) + "/config/four-regions.cfg");
        ASSERT_EQ(regions->totalRegions, 4);
        setOwnRegion(0);
    }

    Region* region(int id) { return regions->getRegion(id); }

    // That region becomes the own one (which has no link), every other one is linked.
    void setOwnRegion(int id) {
        regions->myself = region(id);
        for (int r = 0; r < 4; r++) {
            if (r == id)
                region(r)->tcpSocket.reset();
            else if (!region(r)->getTcpSocket())
                testsupport::linkRegion(region(r), worldtest::unopenedConnection());
        }
    }

    // An owned shot whose control last changed long ago.
    Projectile* ownedShot(Vector3 position, Vector3 velocity = Vector3()) {
        Projectile* shot = new Projectile(nextId++);
        shot->position = position;
        shot->velocity = velocity;
        shot->shooterID = 0x900000001ULL;
        shot->replicaManager.timeSinceTransfer = 1;
        scene->attach(shot);
        return shot;
    }

    // An owned player whose client has a connection and a UDP address (unless `connected` is false),
    // at rest, whose own predictor already knows where it is.
    Player* ownedPlayer(Vector3 position, bool connected = true) {
        Player* p = new Player(nextId++, Team::Red, 100);
        p->position = position;
        p->qport = 0x10009;
        if (connected) {
            p->setTcpSocket(worldtest::unopenedConnection());
            p->setUdpEndpoint(worldtest::clientAddress());
        }
        p->predictionManager.addSample(kClock, position, p->orientation, true);
        p->replicaManager.timeSinceTransfer = 1;
        scene->attach(p);
        return p;
    }

    void remove(Transform* t) {
        scene->addToRemoveList(t);
        scene->applyRemoveList();
    }

    // What a region was sent by TCP, and the object updates it was sent by UDP.
    std::vector<int> toRegion(int id) {
        return worldtest::typesOf(worldtest::messagesFor(serverQueues().tcpBuffer_, region(id)));
    }
    std::vector<int> updatesToRegion(int id) {
        return worldtest::typesOf(worldtest::messagesFor(serverQueues().udpBuffer_, region(id), true));
    }
    std::vector<peers::Received> toClient(Player* p) { return worldtest::messagesFor(clientQueues().tcpBuffer_, p); }
    // Every TransferControl queued for any region.
    int transfersQueued() {
        int n = 0;
        for (int r = 0; r < 4; r++)
            for (int t : toRegion(r))
                n += t == Transfer;
        return n;
    }
    int broadcastUpdates() {
        return static_cast<int>(worldtest::messagesIn(clientQueues().udpBroadcastBuffer_).size());
    }

    // The server's own message handlers, kept by the hub as at start-up.
    static MessageDispatcher* dispatcher() {
        Network* net = Network::getInstance();
        if (net->messageDispatcher == nullptr)
            net->messageDispatcher = new ServerMessageDispatcher(&worldtest::ioService());
        return net->messageDispatcher;
    }

    // Control of the object arrives through the server's own handler, from `from`, at that place.
    void controlArrives(NetworkObject* obj, CommEndpoint* from, Vector3 position, bool withPlayerInfo = false) {
        Vemtra::TransferControl o;
        o.set_id(obj->id);
        Vector3 still;
        ProtobufConversion::position(o.mutable_data()->mutable_position(), &position);
        ProtobufConversion::position(o.mutable_data()->mutable_velocity(), &still);
        if (withPlayerInfo) {
            o.mutable_playerinfo()->set_qport(0x10009);
            o.mutable_playerinfo()->set_host("127.0.0.1");
        }
        testsupport::StdoutCapture quiet;
        ASSERT_TRUE(dispatcher()->dispatchTransferControl(from, &o));
        ASSERT_FALSE(obj->isReplica());
    }

    RegionHandler* regions = RegionHandler::getInstance();
    SceneGraph* scene = SceneGraph::getInstance();
    uint64_t nextId = 0x100000001ULL;
};

struct BorderCase {
    int own;
    Vector3 position;
    int newOwner;    // -1: no hand-over
    Vector3 kept;    // the position after the frame when there is no hand-over
};

// An owned shot that has crossed a border of its region is handed to the region it is in now, or,
// at the edge of the world, put back into its own box component by component.
TEST_F(ReplicaManagerTest, EveryBorderAndCornerOfTheGrid) {
    const BorderCase cases[] = {
        // Region 0: x and y in (-1000, 0].
        {0, {3, -500, 0}, 1, {}},
        {0, {-500, 3, 0}, 2, {}},
        {0, {3, 3, 0}, 3, {}},
        {0, {0.5f, 0, 0}, 1, {}},
        {0, {0, 0.5f, 0}, 2, {}},
        {0, {0, 0, 0}, -1, {0, 0, 0}},  // upper faces are inside
        {0, {-1003, -500, 0}, -1, {-1000, -500, 0}},
        {0, {-500, -1003, 0}, -1, {-500, -1000, 0}},
        {0, {-500, -500, 1003}, -1, {-500, -500, 1000}},
        {0, {-500, -500, -1003}, -1, {-500, -500, -1000}},
        {0, {3, -500, 1003}, -1, {0, -500, 1000}},
        {0, {3, -1003, 0}, -1, {0, -1000, 0}},
        {0, {-1003, 3, 0}, -1, {-1000, 0, 0}},
        {0, {-1003, -1003, -1003}, -1, {-1000, -1000, -1000}},
        // Region 1: x in (0, 1000], y in (-1000, 0].
        {1, {-3, -500, 0}, 0, {}},
        {1, {500, 3, 0}, 3, {}},
        {1, {-3, 3, 0}, 2, {}},
        {1, {0, -500, 0}, 0, {}},  // a shared face belongs to the lower box
        {1, {1003, -500, 0}, -1, {1000, -500, 0}},
        {1, {500, -1003, 0}, -1, {500, -1000, 0}},
        {1, {1003, 3, 0}, -1, {1000, 0, 0}},
        // Region 2: x in (-1000, 0], y in (0, 1000].
        {2, {3, 500, 0}, 3, {}},
        {2, {-500, -3, 0}, 0, {}},
        {2, {3, -3, 0}, 1, {}},
        {2, {-500, 0, 0}, 0, {}},
        {2, {-500, 1003, 0}, -1, {-500, 1000, 0}},
        {2, {-1003, 500, 0}, -1, {-1000, 500, 0}},
        // Region 3: x and y in (0, 1000].
        {3, {-3, 500, 0}, 2, {}},
        {3, {500, -3, 0}, 1, {}},
        {3, {-3, -3, 0}, 0, {}},
        {3, {0, 0, 0}, 0, {}},
        {3, {0, 500, 0}, 2, {}},
        {3, {1003, 1003, 0}, -1, {1000, 1000, 0}},
        {3, {500, 500, -1003}, -1, {500, 500, -1000}},
    };
    for (const BorderCase& c : cases) {
        std::string name = "own " + std::to_string(c.own) + " at " + c.position.toString();
        setOwnRegion(c.own);
        worldtest::dropQueued();
        Projectile* shot = ownedShot(c.position, Vector3(7, 7, 7));
        shot->replicaManager.update(shot, 0.1f);
        if (c.newOwner >= 0) {
            EXPECT_TRUE(shot->isReplica()) << name;
            EXPECT_EQ(shot->position, c.position) << name;
            // Its replica first, then control, then (the list being rebuilt) its replica again.
            EXPECT_EQ(toRegion(c.newOwner), (std::vector<int>{Info, Transfer, Info})) << name;
            EXPECT_EQ(transfersQueued(), 1) << name;
        } else {
            EXPECT_FALSE(shot->isReplica()) << name;
            EXPECT_EQ(shot->position, c.kept) << name;
            EXPECT_EQ(transfersQueued(), 0) << name;
        }
        EXPECT_EQ(shot->velocity, Vector3(7, 7, 7)) << name;
        remove(shot);
    }
}

TEST_F(ReplicaManagerTest, HandOverOnlyAfterHalfASecondUnderTheSameControl) {
    Projectile* shot = ownedShot(Vector3(3, -500, 0));
    shot->replicaManager.timeSinceTransfer = 0;
    shot->replicaManager.update(shot, 0.3f);
    EXPECT_FALSE(shot->isReplica());
    EXPECT_EQ(shot->position, Vector3(3, -500, 0));  // not held back: it goes on into the neighbour's box
    EXPECT_EQ(toRegion(1), (std::vector<int>{Info}));
    shot->replicaManager.update(shot, 0.3f);
    EXPECT_TRUE(shot->isReplica());
    EXPECT_EQ(toRegion(1), (std::vector<int>{Info, Transfer, Info}));  // no second replica before control
    EXPECT_EQ(shot->replicaManager.timeSinceTransfer, 0);
}

TEST_F(ReplicaManagerTest, WithoutALinkTheNeighboursBorderIsTheEdgeOfTheWorld) {
    region(1)->tcpSocket.reset();
    Projectile* shot = ownedShot(Vector3(3, -500, 0));
    Player* player = ownedPlayer(Vector3(2, -400, 0));
    for (int frame = 0; frame < 3; frame++) {
        shot->replicaManager.update(shot, 0.1f);
        player->replicaManager.update(player, 0.1f);
        EXPECT_EQ(shot->position, Vector3(0, -500, 0));
        EXPECT_EQ(player->position, Vector3(0, -400, 0));
        shot->position.x = 3;
        player->position.x = 2;
    }
    EXPECT_FALSE(shot->isReplica());
    EXPECT_TRUE(toRegion(1).empty());
    EXPECT_TRUE(Network::getInstance()->watcherManager->convert_to_watchers.empty());

    testsupport::linkRegion(region(1), worldtest::unopenedConnection());
    shot->replicaManager.update(shot, 0.1f);
    EXPECT_TRUE(shot->isReplica());
    EXPECT_EQ(shot->position, Vector3(3, -500, 0));
}

TEST_F(ReplicaManagerTest, AHandedOverShotFliesOnFromWhereItWas) {
    Projectile* shot = ownedShot(Vector3(3, -500, 0), Vector3(30, 0, 0));
    shot->update(0.1f);
    // Handed over in this frame's replication step, it took its pose from its predictor at once:
    // where it was, not the origin.
    ASSERT_TRUE(shot->isReplica());
    EXPECT_EQ(shot->position, Vector3(3, -500, 0));
    for (int frame = 1; frame <= 6; frame++) {
        shot->update(0.1f);
        EXPECT_NEAR(shot->position.x, 3 + 3 * frame, 1e-3) << frame;
        EXPECT_NEAR(shot->position.y, -500, 1e-3) << frame;
    }
    EXPECT_TRUE(scene->removeList2.empty());
    // At 21 past the own box the replica goes, silently.
    shot->update(0.1f);
    EXPECT_EQ(scene->removeList2, (std::list<Transform*>{shot}));
    EXPECT_EQ(toRegion(1), (std::vector<int>{Info, Transfer, Info}));
}

TEST_F(ReplicaManagerTest, AReplicaStaysWithinTwentyOfTheOwnBox) {
    struct Row {
        Vector3 position;
        bool stays;
    };
    const Row rows[] = {
        {{19, -500, 0}, true},    {{21, -500, 0}, false},   {{20, -500, 0}, true},
        {{-500, 19, 0}, true},    {{-500, 21, 0}, false},   {{19, 19, 0}, true},
        {{-1019, -500, 0}, true}, {{-1020, -500, 0}, false}, {{-500, -500, 1021}, false},
        {{-500, -500, -1019}, true},
    };
    for (const Row& row : rows) {
        Projectile* replica = ownedShot(row.position);
        replica->setIsReplica(true);
        replica->replicaManager.update(replica, 0.1f);
        bool queued = !scene->removeList2.empty();
        EXPECT_EQ(queued, !row.stays) << row.position.toString();
        EXPECT_EQ(replica->position, row.position) << row.position.toString();
        remove(replica);
    }
    for (int r = 0; r < 4; r++)
        EXPECT_TRUE(toRegion(r).empty()) << r;
}

TEST_F(ReplicaManagerTest, LinkedNeighboursGetAReplicaWithinTenAndLoseItBeyondFifteen) {
    struct Step {
        float x;
        std::vector<int> sentToRegion1;
    };
    const Step steps[] = {
        {-12, {}}, {-9, {Info}}, {-14, {}}, {-9, {}}, {-16, {Destroy}}, {-14, {}}, {-10, {}}, {-9.5f, {Info}},
    };
    Projectile* shot = ownedShot(Vector3(-12, -500, 0));
    for (const Step& step : steps) {
        worldtest::dropQueued();
        shot->position.x = step.x;
        shot->replicaManager.update(shot, 0.1f);
        EXPECT_EQ(toRegion(1), step.sentToRegion1) << step.x;
        EXPECT_TRUE(toRegion(2).empty() && toRegion(3).empty()) << step.x;
    }
}

TEST_F(ReplicaManagerTest, NearACornerEveryLinkedNeighbourHoldsAReplicaInNeighbourOrder) {
    region(2)->tcpSocket.reset();
    Projectile* shot = ownedShot(Vector3(-5, -5, 0));
    shot->replicaManager.update(shot, 0.1f);
    EXPECT_EQ(shot->replicaManager.regionsToUpdate, (std::list<Region*>{region(1), region(3)}));
    EXPECT_TRUE(toRegion(2).empty());

    testsupport::linkRegion(region(2), worldtest::unopenedConnection());
    shot->replicaManager.update(shot, 0.1f);
    EXPECT_EQ(shot->replicaManager.regionsToUpdate, (std::list<Region*>{region(1), region(3), region(2)}));
    // Moving away along -x drops 1 and 3, keeping the list's own order for the rest.
    worldtest::dropQueued();
    shot->position = Vector3(-20, -5, 0);
    shot->replicaManager.update(shot, 0.1f);
    EXPECT_EQ(shot->replicaManager.regionsToUpdate, (std::list<Region*>{region(2)}));
    EXPECT_EQ(toRegion(1), (std::vector<int>{Destroy}));
    EXPECT_EQ(toRegion(3), (std::vector<int>{Destroy}));
    EXPECT_TRUE(toRegion(2).empty());
    EXPECT_FALSE(shot->isReplica());
}

// A shot near the corner of all four regions goes to region 1 and comes back. Meanwhile region 1
// carried it away from regions 2 and 3, which dropped their replicas. When control is back here,
// every neighbour in range is given the shot again, those two included.
TEST_F(ReplicaManagerTest, ControlComingBackGivesEveryNeighbourInRangeTheObjectAgain) {
    Projectile* shot = ownedShot(Vector3(-1, -5, 0));
    shot->update(0.1f);
    for (int r = 1; r <= 3; r++)
        EXPECT_EQ(toRegion(r), (std::vector<int>{Info})) << r;

    shot->position = Vector3(1, -5, 0);
    shot->update(0.1f);
    ASSERT_TRUE(shot->isReplica());
    ASSERT_EQ(toRegion(1), (std::vector<int>{Info, Transfer, Info}));
    // Region 1 flies it to (5,-30,0) and tells regions 2 and 3 to drop it; here the replica is
    // within 20 of the own box and stays.
    for (int frame = 0; frame < 5; frame++)
        shot->update(0.1f);
    ASSERT_TRUE(scene->removeList2.empty());

    worldtest::dropQueued();
    controlArrives(shot, region(1), Vector3(-1, -5, 0));
    shot->update(0.1f);
    for (int r = 1; r <= 3; r++)
        EXPECT_EQ(toRegion(r), (std::vector<int>{Info})) << r;
    EXPECT_EQ(shot->replicaManager.regionsToUpdate, (std::list<Region*>{region(1), region(2), region(3)}));
}

// A player that died here stayed owned but did nothing while dead; the neighbours' replicas of it
// timed out meanwhile. When the coordinator gives it back, the neighbours get it again and its
// client is told again of every region near it.
TEST_F(ReplicaManagerTest, ControlOfAPlayerComingBackStartsBothRegionListsAfresh) {
    Player* p = ownedPlayer(Vector3(-1, -5, 0));
    p->replicaManager.update(p, 0.1f);
    EXPECT_EQ(worldtest::typesOf(toClient(p)), (std::vector<int>{ConnectTo, ConnectTo, ConnectTo}));
    p->isDead = true;
    p->replicaManager.update(p, 0.1f);

    worldtest::dropQueued();
    controlArrives(p, &Network::getInstance()->coordinator, Vector3(-1, -5, 0), true);
    EXPECT_TRUE(p->replicaManager.regionsToUpdate.empty());
    EXPECT_TRUE(p->replicaManager.regionsIsConnectedTo.empty());
    p->replicaManager.update(p, 0.1f);
    for (int r = 1; r <= 3; r++)
        EXPECT_EQ(toRegion(r), (std::vector<int>{Info})) << r;
    EXPECT_EQ(worldtest::typesOf(toClient(p)), (std::vector<int>{ConnectTo, ConnectTo, ConnectTo}));
}

TEST_F(ReplicaManagerTest, AClientIsToldToWatchRegionsWithinAHundred) {
    struct Step {
        float x;
        bool announced;
        size_t watched;
    };
    const Step steps[] = {
        {-101, false, 0}, {-99, true, 1}, {-105, false, 1}, {-99, false, 1}, {-111, false, 0}, {-100.5f, false, 0},
        {-98, true, 1},
    };
    Player* p = ownedPlayer(Vector3(-101, -500, 0));
    for (const Step& step : steps) {
        worldtest::dropQueued();
        p->position.x = step.x;
        p->replicaManager.update(p, 0.1f);
        std::vector<peers::Received> sent = toClient(p);
        ASSERT_EQ(sent.size(), step.announced ? 1u : 0u) << step.x;
        EXPECT_EQ(p->replicaManager.regionsIsConnectedTo.size(), step.watched) << step.x;
        if (step.announced) {
            ASSERT_EQ(sent[0].type, ConnectTo);
            const Vemtra::ConnectToNearBy& c = sent[0].as<Vemtra::ConnectToNearBy>();
            EXPECT_FALSE(c.isyournewmaster());
            EXPECT_EQ(c.port(), "21043");
            EXPECT_EQ(c.host(), "127.0.0.1");
            EXPECT_EQ(c.min().x(), 0);
            EXPECT_EQ(c.max().x(), 1000);
        }
    }
}

TEST_F(ReplicaManagerTest, AClientWithoutAConnectionIsNotToldAndHearsLaterOnceConnected) {
    Player* p = ownedPlayer(Vector3(-50, -500, 0), false);
    p->replicaManager.update(p, 0.1f);
    EXPECT_TRUE(p->replicaManager.regionsIsConnectedTo.empty());
    EXPECT_TRUE(toClient(p).empty());
    p->setTcpSocket(worldtest::unopenedConnection());
    p->replicaManager.update(p, 0.1f);
    EXPECT_EQ(worldtest::typesOf(toClient(p)), (std::vector<int>{ConnectTo}));
}

TEST_F(ReplicaManagerTest, APlayerIsHandedOverThroughItsWatcherConversion) {
    Player* p = ownedPlayer(Vector3(-5, -500, 0));
    p->replicaManager.update(p, 0.1f);  // region 1 gets a replica now
    worldtest::dropQueued();
    p->position.x = 3;
    p->replicaManager.update(p, 0.1f);
    // Still owned until the end-of-frame conversion makes it a replica.
    EXPECT_FALSE(p->isReplica());
    const std::list<convert_to_watcher>& requests = Network::getInstance()->watcherManager->convert_to_watchers;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().p, p);
    EXPECT_EQ(requests.front().to_region, region(1));
    // Region 1 held a replica already: control, then the rebuilt list's replica.
    std::vector<peers::Received> sent = worldtest::messagesFor(serverQueues().tcpBuffer_, region(1));
    ASSERT_EQ(worldtest::typesOf(sent), (std::vector<int>{Transfer, Info}));
    const Vemtra::TransferControl& tc = sent[0].as<Vemtra::TransferControl>();
    EXPECT_EQ(tc.id(), p->id);
    EXPECT_EQ(tc.playerinfo().qport(), 0x10009u);
    EXPECT_EQ(tc.playerinfo().host(), "127.0.0.1");
    EXPECT_EQ(tc.data().position().x(), 3);
    // The client is told (again) to watch the region that is about to become its master.
    EXPECT_EQ(worldtest::typesOf(toClient(p)), (std::vector<int>{ConnectTo}));
}

// A client can leave its player without a connection inside a neighbour's box (a Watcher logout
// does) for as long as it likes. The hand-over is tried again in every frame, but the line saying
// why it cannot be done is printed at most ten times a second, with the count of the rest.
TEST_F(ReplicaManagerTest, APlayerWithoutAConnectionIsNotHandedOverAndSaysSoAtMostTenTimesASecond) {
    LogLimiter::setTimeSourceForTest(limiterClock);
    Player* p = ownedPlayer(Vector3(3, -500, 0), false);
    testsupport::StdoutCapture output;
    // 90 frames 33 ms apart: three seconds of frames.
    for (int frame = 0; frame < 90; frame++) {
        p->replicaManager.update(p, 0.033f);
        limiterMs += 33;
    }
    std::string lines = worldtest::withoutPrefixes(output.text());
    const std::string line =
        "Cannot transfer now as we lack tcpsocket to player to send change region to (id:100000001)\n";
    EXPECT_EQ(occurrences(lines, line), 3u * LogLimiter::LINES_PER_SECOND) << lines;
    // Each second's first line tells of the 21 frames of the second before that printed nothing.
    EXPECT_EQ(occurrences(lines, "21 similar lines were held back\n"), 2u) << lines;
    EXPECT_FALSE(p->isReplica());
    EXPECT_NEAR(p->replicaManager.timeSinceTransfer, 1 + 90 * 0.033f, 1e-3);
    EXPECT_EQ(transfersQueued(), 0);
    EXPECT_TRUE(Network::getInstance()->watcherManager->convert_to_watchers.empty());
}

// The I/O thread may close a neighbour's link after the frame's receive step; the region holds the
// closed connection until the next receive step drains the close. A TransferControl queued over it
// would reach nobody and the object would be lost. Until the link is open again the neighbour's
// border is the edge of the world, and control goes over the next link once one is adopted.
TEST_F(ReplicaManagerTest, AHandOverWaitsWhileTheLinkIsClosedAndGoesOverTheNextOne) {
    Projectile* shot = ownedShot(Vector3(3, -500, 0));
    Player* player = ownedPlayer(Vector3(2, -400, 0));
    const std::list<convert_to_watcher>& conversions = Network::getInstance()->watcherManager->convert_to_watchers;
    auto frameInNeighboursBox = [&] {
        shot->position.x = 3;
        player->position.x = 2;
        shot->replicaManager.update(shot, 0.1f);
        player->replicaManager.update(player, 0.1f);
    };
    auto expectHeldAtTheBorder = [&](const char* when) {
        EXPECT_FALSE(shot->isReplica()) << when;
        EXPECT_EQ(shot->position, Vector3(0, -500, 0)) << when;
        EXPECT_EQ(player->position, Vector3(0, -400, 0)) << when;
        EXPECT_EQ(transfersQueued(), 0) << when;
        EXPECT_TRUE(conversions.empty()) << when;
    };

    region(1)->endpointType = CommEndpointTypes::ServerEndpoint;
    region(1)->getTcpSocket()->close();
    frameInNeighboursBox();
    expectHeldAtTheBorder("closed, not drained yet");

    // The next receive step drains the close.
    {
        testsupport::StdoutCapture quiet;
        dispatcher()->dispatchClosedConnection(region(1));
    }
    ASSERT_FALSE(region(1)->getTcpSocket());
    frameInNeighboursBox();
    expectHeldAtTheBorder("released");

    // The neighbour check adopts a new link, and the neighbour takes it.
    testsupport::linkRegion(region(1), worldtest::unopenedConnection());
    worldtest::dropQueued();
    frameInNeighboursBox();
    std::vector<uint64_t> handedOver;
    for (const peers::Received& m : worldtest::messagesFor(serverQueues().tcpBuffer_, region(1)))
        if (m.type == Transfer)
            handedOver.push_back(m.as<Vemtra::TransferControl>().id());
    EXPECT_EQ(handedOver, (std::vector<uint64_t>{shot->id, player->id}));
    EXPECT_TRUE(shot->isReplica());
    ASSERT_EQ(conversions.size(), 1u);
    EXPECT_EQ(conversions.front().p, player);
    EXPECT_EQ(conversions.front().to_region, region(1));
}

// The neighbour check adopts a link before the neighbour has answered the login sent on it, and the
// neighbour may refuse that login (an address it does not expect); it then ignores whatever comes
// over the link, and an object handed over on it is lost. So until the neighbour's ServerWelcome
// the link carries no game state: no hand-over (the border is the edge of the world), no replica
// and no region for a client to watch. Every link the check adopts again starts the same way.
TEST_F(ReplicaManagerTest, NothingGoesOverALinkUntilTheNeighbourHasWelcomedIt) {
    Player* player = ownedPlayer(Vector3(-5, -400, 0));  // 5 from region 1's box: a replica, a watch
    Projectile* shot = nullptr;
    // Two frames, the second with the player's pose broadcast, for a new shot inside region 1's box.
    auto frames = [&] {
        worldtest::dropQueued();
        shot = ownedShot(Vector3(3, -500, 0));
        for (int frame = 0; frame < 2; frame++) {
            shot->replicaManager.update(shot, 0.6f);
            player->replicaManager.update(player, 0.6f);
        }
    };
    auto expectNothingSent = [&](const char* when) {
        EXPECT_FALSE(shot->isReplica()) << when;
        EXPECT_EQ(shot->position, Vector3(0, -500, 0)) << "held at the border, " << when;
        EXPECT_TRUE(toRegion(1).empty()) << when;
        EXPECT_TRUE(updatesToRegion(1).empty()) << when;
        EXPECT_TRUE(toClient(player).empty()) << "no region to watch, " << when;
        EXPECT_TRUE(player->replicaManager.regionsToUpdate.empty()) << when;
    };
    auto welcome = [&] {
        Vemtra::ServerWelcome w;
        w.set_qport(0x10001);
        testsupport::StdoutCapture quiet;
        dispatcher()->dispatchServerWelcome(region(1), &w);
    };
    auto expectEverythingSent = [&](const char* when) {
        EXPECT_TRUE(shot->isReplica()) << when;
        EXPECT_EQ(toRegion(1), (std::vector<int>{Info, Transfer, Info, Info})) << "shot's, then player's, " << when;
        EXPECT_EQ(updatesToRegion(1), (std::vector<int>{Update})) << when;
        EXPECT_EQ(worldtest::typesOf(toClient(player)), (std::vector<int>{ConnectTo})) << when;
    };

    // The check adopts the link; the neighbour has not answered.
    region(1)->deleteTcpSocket();
    region(1)->setTcpSocket(worldtest::unopenedConnection());
    frames();
    expectNothingSent("adopted, not welcomed");
    welcome();
    frames();
    expectEverythingSent("welcomed");

    // The link drops. Until the drain lets go of it the region is not linked, and its replica is
    // forgotten without an ObjectDestroy that would go nowhere.
    region(1)->getTcpSocket()->close();
    worldtest::dropQueued();
    player->replicaManager.update(player, 0.1f);
    EXPECT_TRUE(toRegion(1).empty());
    EXPECT_TRUE(player->replicaManager.regionsToUpdate.empty());
    // The drain, and the check adopts a new link.
    {
        testsupport::StdoutCapture quiet;
        dispatcher()->dispatchClosedConnection(region(1));
    }
    region(1)->setTcpSocket(worldtest::unopenedConnection());
    frames();
    expectNothingSent("adopted again, not welcomed");
    welcome();
    frames();
    expectEverythingSent("welcomed again");
}

TEST_F(ReplicaManagerTest, ADeadPlayerDoesNothingHere) {
    Player* p = ownedPlayer(Vector3(3, -500, 1500));
    p->isDead = true;
    for (int frame = 0; frame < 50; frame++)
        p->replicaManager.update(p, 0.1f);
    EXPECT_EQ(p->position, Vector3(3, -500, 1500));
    EXPECT_FALSE(p->isReplica());
    EXPECT_TRUE(serverQueues().tcpBuffer_.empty());
    EXPECT_TRUE(serverQueues().udpBuffer_.empty());
    EXPECT_TRUE(clientQueues().tcpBuffer_.empty());
    EXPECT_EQ(broadcastUpdates(), 0);
}

TEST_F(ReplicaManagerTest, AStillPlayerBroadcastsItsPoseAfterEverySecondAndALittle) {
    Player* p = ownedPlayer(Vector3(-5, -500, 0));  // region 1 holds a replica
    std::vector<int> broadcastsAfterFrame;
    for (int frame = 1; frame <= 10; frame++) {
        p->update(0.25f);
        broadcastsAfterFrame.push_back(broadcastUpdates());
    }
    // timeSinceUpdate reaches 1.0 after 4 frames, which is not above the limit.
    EXPECT_EQ(broadcastsAfterFrame, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(updatesToRegion(1), (std::vector<int>{Update, Update}));
    EXPECT_TRUE(updatesToRegion(2).empty());
    std::vector<peers::Received> sent = worldtest::messagesIn(clientQueues().udpBroadcastBuffer_);
    const Vemtra::ObjectUpdate& u = sent[0].as<Vemtra::ObjectUpdate>();
    EXPECT_EQ(u.id(), p->id);
    EXPECT_EQ(u.position().x(), -5);
}

TEST_F(ReplicaManagerTest, AMoveOfMoreThanOneFromThePredictionBroadcastsAtOnce) {
    Player* p = ownedPlayer(Vector3(-500, -500, 0));
    p->update(0.1f);
    EXPECT_EQ(broadcastUpdates(), 0);
    p->position.x += 1.0f;  // exactly 1.0 off: not above
    p->update(0.1f);
    EXPECT_EQ(broadcastUpdates(), 0);
    p->position.x += 0.5f;
    p->update(0.1f);
    EXPECT_EQ(broadcastUpdates(), 1);
    EXPECT_EQ(p->replicaManager.timeSinceUpdate, 0);
}

// The owner feeds each broadcast pose to its own predictor, as the receivers feed theirs, so it
// knows what they predict. Once the predictor has learnt a steady motion, nothing is sent until the
// second has passed; without the owner's samples its prediction would stay where it started and
// the player would be broadcast in every frame.
TEST_F(ReplicaManagerTest, AMovingPlayerIsBroadcastOnlyWhenItsPredictionWouldBeOff) {
    Timer::setTimeSourceForTest(steppedClock);
    Player* p = ownedPlayer(Vector3(-500, -500, 0));
    p->velocity = Vector3(20, 0, 0);
    std::vector<int> broadcastFrames;
    for (int frame = 1; frame <= 120; frame++) {
        steppedMs += 33;
        p->update(0.033f);
        if (broadcastUpdates() > static_cast<int>(broadcastFrames.size()))
            broadcastFrames.push_back(frame);
    }
    ASSERT_FALSE(broadcastFrames.empty());
    // While the blend of its first samples catches up, a few frames in a row within the first
    // second; then once a second.
    EXPECT_LE(broadcastFrames.size(), 12u) << ::testing::PrintToString(broadcastFrames);
    int tooSoonAfterTheFirstSecond = 0;
    for (size_t i = 1; i < broadcastFrames.size(); i++)
        tooSoonAfterTheFirstSecond += broadcastFrames[i] > 30 && broadcastFrames[i] - broadcastFrames[i - 1] <= 30;
    EXPECT_EQ(tooSoonAfterTheFirstSecond, 0) << ::testing::PrintToString(broadcastFrames);
    EXPECT_LT(p->predictionManager.clientEstimatedPosition.distance(p->position), 1.0f);
}

TEST_F(ReplicaManagerTest, APlayerWithIdZeroNeverBroadcasts) {
    Player* p = ownedPlayer(Vector3(-500, -500, 0));
    p->id = 0;
    for (int frame = 0; frame < 20; frame++)
        p->replicaManager.update(p, 0.25f);
    EXPECT_EQ(broadcastUpdates(), 0);
}

}  // namespace
