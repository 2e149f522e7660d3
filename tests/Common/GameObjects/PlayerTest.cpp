/*
 * Tests the player's owner-side behaviour. Booster bits turn into velocity in the ship's frame.
 * Firing spawns projectiles and announces them. Hits from projectiles kill the player, and a dead
 * player is handed to the coordinator once the client's endpoints and the coordinator link are all
 * there. The file also covers the replica timeout, respawn, construction and scoring. Each test
 * gets fresh send queues from the fixture, builds players through the scene object factory so they
 * sit in the scene graph, and then reads projectiles back from the scene and messages back from
 * the captured client and server queues.
 */
#include "Common/GameObjects/Player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Common/Collision/Sphere.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/Ship.h"
#include "Common/Gamelogic/General.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "support/TestSupport.h"

namespace {

using worldtest::clientQueues;
using worldtest::serverQueues;

// Compares each component within 1e-4 and prints the label and actual vector; rotations and
// normalisation leave rounding errors that exact equality would trip on.
void expectNear(const Vector3& actual, const Vector3& expected, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-4) << what << " " << actual.toString();
    EXPECT_NEAR(actual.y, expected.y, 1e-4) << what << " " << actual.toString();
    EXPECT_NEAR(actual.z, expected.z, 1e-4) << what << " " << actual.toString();
}

// The quarter turns show that thrust is applied in the ship's frame: under quarterTurnY forward
// maps to world +x, and under quarterTurnX up maps to world +z.
const Quaternion identity;
const Quaternion quarterTurnX = Quaternion::FromAxisAngle(static_cast<float>(M_PI / 2), Vector3(1, 0, 0));
const Quaternion quarterTurnY = Quaternion::FromAxisAngle(static_cast<float>(M_PI / 2), Vector3(0, 1, 0));

class PlayerTest : public ::testing::Test {
protected:
    // Installed before each test so that every message the code queues is captured and can be read
    // back by the helpers.
    void SetUp() override { worldtest::installSendQueues(); }

    // An owned player of the scene, alive, at rest at the origin.
    Player* newPlayer(uint64_t id = 0x500000001ULL, Team::Team team = Team::Red) {
        // Going through the factory attaches the player to the scene graph, which the projectile
        // and remove-list checks read.
        Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(0, 0, 0), Quaternion(), 100,
                                                                             team, id);
        return p;
    }

    // The projectiles now in the scene.
    std::vector<Projectile*> shots() {
        // An empty vector comes back when the scene has no projectile list; the static_cast relies
        // on every entry of that list being a Projectile.
        std::vector<Projectile*> result;
        if (std::list<Transform*>* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Projectile))
            for (Transform* t : *list)
                result.push_back(static_cast<Projectile*>(t));
        return result;
    }

    // Keeps only the queued TCP messages addressed to the coordinator endpoint, so messages to
    // other peers do not count.
    std::vector<peers::Received> toCoordinator() {
        return worldtest::messagesFor(serverQueues().tcpBuffer_, &Network::getInstance()->coordinator);
    }

    // An unopened connection counts as open for the hand-over; the test closes it explicitly where
    // a closed coordinator is wanted.
    void connectCoordinator() { Network::getInstance()->coordinator.setTcpSocket(worldtest::unopenedConnection()); }
};

// One row of the booster table: the bits set, the orientation, the velocity before, the time step,
// and the velocity expected after one applyBoosters.
struct BoosterCase {
    const char* name;
    uint32_t bits;
    Quaternion orientation;
    Vector3 v0;
    float dt;
    Vector3 v1;
};

// Worked examples from the table. Brake takes 10 per second off the speed along the current
// direction: (30,40,0) has speed 50 and after 0.5 s becomes speed 45, which is (27,36,0). In the
// first brake row, 0.5 minus 1 would pass zero, so it stops at 0. Brake runs before thrust: 10
// drops to 9, then R adds 1 back to 10. Forward added to (0,50,0) gives length sqrt(2501) ≈ 50.01,
// which is scaled back to 50.
TEST_F(PlayerTest, BoosterBitsSteerOnceInTheShipsFrame) {
    const uint32_t F = Player::THRUST_FORWARD, B = Player::THRUST_BACK, L = Player::THRUST_LEFT,
                   R = Player::THRUST_RIGHT, U = Player::THRUST_UP, D = Player::THRUST_DOWN, BRAKE = Player::BRAKE;
    const BoosterCase cases[] = {
        {"forward and right", F | R, identity, {0, 0, 0}, 0.1f, {1, 0, 1}},
        {"thrust is per update, not per second", F, identity, {0, 0, 0}, 1.0f, {0, 0, 1}},
        {"back", B, identity, {0, 0, 0}, 0.1f, {0, 0, -1}},
        {"left", L, identity, {0, 0, 0}, 0.1f, {-1, 0, 0}},
        {"down", D, identity, {0, 0, 0}, 0.1f, {0, -1, 0}},
        {"opposites cancel", F | B | L | R | U | D, identity, {3, 0, 0}, 0.1f, {3, 0, 0}},
        {"up in a ship turned about x", U, quarterTurnX, {0, 0, 0}, 0.1f, {0, 0, 1}},
        {"forward in a ship turned about y", F, quarterTurnY, {0, 0, 0}, 0.1f, {1, 0, 0}},
        {"orientation normalised before use", F, Quaternion(2, 0, 0, 0), {0, 0, 0}, 0.1f, {0, 0, 1}},
        {"unknown bits ignored", 0x40u | 0x80000000u | (1u << 28), identity, {1, 2, 3}, 0.1f, {1, 2, 3}},
        {"brake stops at 0, not beyond", BRAKE, identity, {0.5f, 0, 0}, 0.1f, {0, 0, 0}},
        {"brake keeps the direction", BRAKE, identity, {30, 40, 0}, 0.5f, {27, 36, 0}},
        {"brake at rest", BRAKE, identity, {0, 0, 0}, 0.5f, {0, 0, 0}},
        {"brake before thrust", BRAKE | R, identity, {10, 0, 0}, 0.1f, {10, 0, 0}},
        {"clamped to 50", R, identity, {50, 0, 0}, 0.1f, {50, 0, 0}},
        {"clamp keeps the direction", F, identity, {0, 50, 0}, 0.1f, Vector3(0, 50, 1) * (50 / std::sqrt(2501.0f))},
        {"under 50 not clamped", F, identity, {0, 40, 0}, 0.1f, {0, 40, 1}},
    };
    for (const BoosterCase& c : cases) {
        Player* p = newPlayer();
        p->orientation = c.orientation;
        p->velocity = c.v0;
        p->boostersOn = c.bits;
        // After this call the bits must be cleared and the velocity changed; the second call below
        // then proves that each set of bits acts for one update only.
        p->applyBoosters(c.dt);
        expectNear(p->velocity, c.v1, c.name);
        EXPECT_EQ(p->boostersOn, 0u) << c.name;
        p->applyBoosters(c.dt);
        expectNear(p->velocity, c.v1, std::string(c.name) + ", second update without bits");
    }
}

TEST_F(PlayerTest, ADeadPlayerKeepsItsBitsAndItsVelocity) {
    Player* p = newPlayer();
    // The fire cool-down is already past, so the missing shot is due to death alone.
    p->isDead = true;
    p->velocity = Vector3(1, 2, 3);
    p->boostersOn = Player::THRUST_FORWARD | Player::FIRE;
    p->timeSinceLastShoot = 10;
    p->applyBoosters(0.1f);
    EXPECT_EQ(p->velocity, Vector3(1, 2, 3));
    EXPECT_EQ(p->boostersOn, Player::THRUST_FORWARD | Player::FIRE);
    EXPECT_TRUE(shots().empty());
}

// Only the owner steers and fires a player: a replica's update leaves its booster bits, its velocity
// and its fire cool-down alone (the owner's updates bring its pose).
TEST_F(PlayerTest, OnlyAnOwnedPlayersUpdateAppliesItsBoosters) {
    // Players from the first pass stay in the scene and the shot count is read over the whole
    // scene. The replica pass adds no shot, so the owned pass still expects exactly one.
    for (bool replica : {true, false}) {
        SCOPED_TRACE(replica ? "replica" : "owned");
        // Separate ids keep the replica and the owned player apart while both are attached to the
        // scene.
        Player* p = newPlayer(replica ? 0x700000001ULL : 0x500000001ULL);
        p->setIsReplica(replica);
        p->velocity = Vector3(1, 0, 0);
        p->timeSinceLastShoot = 10;
        const uint32_t bits = Player::THRUST_FORWARD | Player::FIRE;
        p->boostersOn = bits;
        p->realUpdate(0.1f);
        EXPECT_EQ(p->boostersOn, replica ? bits : 0u);
        // Owned: forward thrust adds 1 along z in the unrotated frame. The cool-down goes back to
        // 0 because the shot was fired.
        expectNear(p->velocity, replica ? Vector3(1, 0, 0) : Vector3(1, 0, 1), "velocity");
        EXPECT_FLOAT_EQ(p->timeSinceLastShoot, replica ? 10 : 0);
        EXPECT_EQ(shots().size(), replica ? 0u : 1u);
    }
}

TEST_F(PlayerTest, FiresAtMostEveryHalfSecond) {
    // The ids asserted below, 5 in the high 32 bits and 2 and 3 in the low bits, depend on this
    // initialisation.
    SceneObjectFactory::getInstance()->init(5);
    Player* p = newPlayer(0x500000001ULL, Team::Blue);
    p->position = Vector3(1, 2, 3);
    p->orientation = quarterTurnY;  // shots leave along world +x
    p->velocity = Vector3(0, 10, 0);
    // Timer after each update: 0.25, 0.5 (not above 0.5), 0.75 shot, then again from 0.
    const bool shotExpected[] = {false, false, true, false, false, true};
    size_t shotsSoFar = 0;
    for (bool expected : shotExpected) {
        p->boostersOn = Player::FIRE;
        // Each update adds 0.25 to the shot timer.
        p->applyBoosters(0.25f);
        shotsSoFar += expected;
        EXPECT_EQ(shots().size(), shotsSoFar);
    }
    Projectile* first = shots().front();
    EXPECT_EQ(first->id, (5ULL << 32) | 2);
    EXPECT_EQ(shots().back()->id, (5ULL << 32) | 3);
    EXPECT_EQ(first->position, Vector3(1, 2, 3));
    EXPECT_EQ(first->orientation, p->orientation);
    EXPECT_NEAR(first->orientation.dotProduct(quarterTurnY), 1, 1e-6);
    // The shot carries the shooter's velocity (0,10,0) plus 100 along the facing direction, world
    // +x.
    expectNear(first->velocity, Vector3(100, 10, 0), "shot velocity");
    EXPECT_EQ(first->team, Team::Blue);
    EXPECT_EQ(first->shooterID, p->id);
    EXPECT_FALSE(first->isReplica());

    // One ObjectInfo broadcast per shot; the first matches the first projectile, with object type
    // 1 and the blue team flag set.
    std::vector<peers::Received> announced = worldtest::messagesIn(clientQueues().tcpBroadcastBuffer_);
    ASSERT_EQ(announced.size(), 2u);
    const Vemtra::ObjectInfo& info = announced[0].as<Vemtra::ObjectInfo>();
    EXPECT_EQ(info.id(), first->id);
    EXPECT_EQ(info.objecttype(), 1u);
    EXPECT_EQ(info.projectiledata().shooterid(), p->id);
    EXPECT_TRUE(info.projectiledata().blueteam());
}

TEST_F(PlayerTest, AShotNeverLeavesFasterThanDocumentedWhateverTheOrientationsLength) {
    Player* p = newPlayer();
    // The quaternion is scaled here, not renormalised, so its length is 3.
    p->orientation = quarterTurnY * 3.0f;  // a client sent a quaternion of length 3
    p->timeSinceLastShoot = 1;
    p->boostersOn = Player::FIRE;
    p->applyBoosters(0.1f);
    ASSERT_EQ(shots().size(), 1u);
    // Speed stays 100 whatever the length was, and the player's own orientation ends up normalised
    // in place.
    expectNear(shots()[0]->velocity, Vector3(100, 0, 0), "shot velocity");
    EXPECT_NEAR(p->orientation.length(), 1, 1e-6);
}

TEST_F(PlayerTest, ThreeForeignHitsKillAndNothingElseHurts) {
    Player* p = newPlayer(0x500000001ULL, Team::Red);
    Projectile own(0x500000010ULL), foreign(0x500000011ULL), friendly(0x500000012ULL);
    own.shooterID = p->id;
    own.team = Team::Red;
    foreign.shooterID = 0x500000002ULL;
    foreign.team = Team::Blue;
    friendly.shooterID = 0x500000003ULL;
    friendly.team = Team::Red;
    Ship ship(0LL, Team::Blue);

    // A shot fired by the player itself and a collision with a ship change nothing.
    p->collisionResponse(&own);
    p->collisionResponse(&ship);
    EXPECT_FLOAT_EQ(p->health, 100);

    // Each counted hit removes 42.42: 100 becomes 57.58, then 15.16, then -27.26. A shot from a
    // teammate with another shooter id counts as a hit.
    const float expected[] = {57.58f, 15.16f, -27.26f};
    CollisionObject* hits[] = {&foreign, &friendly, &foreign};
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(p->isDead) << i;
        p->collisionResponse(hits[i]);
        EXPECT_NEAR(p->health, expected[i], 1e-3) << i;
    }
    EXPECT_TRUE(p->isDead);
    // Death stops the player; the hit that follows leaves health where it was.
    EXPECT_EQ(p->velocity, Vector3(0, 0, 0));
    p->collisionResponse(&foreign);
    EXPECT_NEAR(p->health, -27.26f, 1e-3);
    // Damage itself queues nothing.
    EXPECT_TRUE(clientQueues().tcpBroadcastBuffer_.empty());
    EXPECT_TRUE(clientQueues().udpBroadcastBuffer_.empty());
}

// Which parts of the hand-over are present at death: the client's UDP address, its connection,
// whether the coordinator has a socket, and whether that socket is open.
struct HandOverCase {
    const char* name;
    bool udp, tcp, coordinatorLinked, coordinatorOpen;
};

// The hand-over of a dead player to the coordinator needs the client's UDP address and connection
// and an open coordinator connection; whatever is missing at death, it happens once, in the first
// update after everything is there.
TEST_F(PlayerTest, ADeadPlayerIsHandedToTheCoordinatorOnceEverythingIsThere) {
    const HandOverCase cases[] = {
        {"everything there", true, true, true, true},
        {"no UDP address", false, true, true, true},
        {"no connection", true, false, true, true},
        {"neither", false, false, true, true},
        {"coordinator not linked", true, true, false, false},
        {"coordinator connection closed", true, true, true, false},
    };
    for (const HandOverCase& c : cases) {
        // Queues and the coordinator socket are cleared so each case starts with no coordinator
        // link and nothing queued.
        worldtest::dropQueued();
        Network::getInstance()->coordinator.tcpSocket.reset();
        Player* p = newPlayer();
        // The qport is echoed in the TransferControl's player info and is checked there.
        p->qport = 0x50007;
        if (c.udp)
            p->setUdpEndpoint(worldtest::clientAddress());
        if (c.tcp)
            p->setTcpSocket(worldtest::unopenedConnection());
        if (c.coordinatorLinked) {
            connectCoordinator();
            if (!c.coordinatorOpen)
                Network::getInstance()->coordinator.getTcpSocket()->close();
        }
        // An unlinked coordinator also has coordinatorOpen false, so this single flag covers both
        // coordinator cases.
        bool atOnce = c.udp && c.tcp && c.coordinatorOpen;

        testsupport::StdoutCapture deathOutput;
        p->justDied();
        std::string deathLines = worldtest::withoutPrefixes(deathOutput.text());
        EXPECT_TRUE(p->isDead) << c.name;
        EXPECT_EQ(p->hasSentOffRequestForRespawn, atOnce) << c.name;
        EXPECT_EQ(toCoordinator().size(), atOnce ? 1u : 0u) << c.name;
        EXPECT_EQ(deathLines.find("Sending transfer control from (id:500000001) to coordinator from just died\n") !=
                      std::string::npos,
                  atOnce)
            << c.name << ": " << deathLines;

        // One update with nothing new must not send a message or retry.
        p->realUpdate(0.1f);
        EXPECT_EQ(toCoordinator().size(), atOnce ? 1u : 0u) << c.name << ": nothing new is there yet";

        if (!c.udp)
            p->setUdpEndpoint(worldtest::clientAddress());
        if (!c.tcp)
            p->setTcpSocket(worldtest::unopenedConnection());
        if (!c.coordinatorOpen)
            connectCoordinator();
        testsupport::StdoutCapture updateOutput;
        // Three updates after everything is present; the single message found below shows the
        // hand-over is not repeated.
        for (int frame = 0; frame < 3; frame++)
            p->realUpdate(0.1f);
        std::string updateLines = worldtest::withoutPrefixes(updateOutput.text());
        EXPECT_EQ(updateLines.find("Sending transfer control of (id:500000001) to coordinator from realUpdate\n") !=
                      std::string::npos,
                  !atOnce)
            << c.name << ": " << updateLines;
        EXPECT_TRUE(p->hasSentOffRequestForRespawn) << c.name;

        std::vector<peers::Received> sent = toCoordinator();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        ASSERT_EQ(sent[0].type, peers::TransferControlFrame) << c.name;
        ASSERT_TRUE(sent[0].message) << c.name << ": the TransferControl must parse";
        const Vemtra::TransferControl& tc = sent[0].as<Vemtra::TransferControl>();
        EXPECT_EQ(tc.id(), p->id) << c.name;
        EXPECT_EQ(tc.playerinfo().qport(), 0x50007u) << c.name;
        EXPECT_EQ(tc.playerinfo().host(), "127.0.0.1") << c.name;
        // Object type 0 here, against 1 for the projectile announced earlier.
        EXPECT_EQ(tc.objectinfo().objecttype(), 0u) << c.name;
        // Removing the player keeps it from lingering beside the next case's new player with the
        // same id.
        SceneGraph::getInstance()->addToRemoveList(p);
        SceneGraph::getInstance()->applyRemoveList();
    }
}

TEST_F(PlayerTest, TheThirdHitHandsTheDeadPlayerOverWithItsHealth) {
    connectCoordinator();
    Player* p = newPlayer();
    p->setUdpEndpoint(worldtest::clientAddress());
    p->setTcpSocket(worldtest::unopenedConnection());
    Projectile foreign(0x500000011ULL);
    foreign.shooterID = 0x500000002ULL;
    // The third hit kills the player; the fourth, on a dead player, must not cause a second
    // hand-over.
    for (int i = 0; i < 4; i++)
        p->collisionResponse(&foreign);
    std::vector<peers::Received> sent = toCoordinator();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].as<Vemtra::TransferControl>().objectinfo().playerdata().health(), 0);
}

TEST_F(PlayerTest, AReplicaGoesAfterFifteenSilentSecondsAnOwnedPlayerNever) {
    SceneGraph* scene = SceneGraph::getInstance();
    Player* replica = newPlayer(0x700000001ULL);
    replica->setIsReplica(true);
    Player* owned = newPlayer(0x500000001ULL);
    testsupport::StdoutCapture output;
    // Steps of 0.5 s add up exactly: after 30 the timer is 15.0, not above the limit.
    for (int frame = 0; frame < 30; frame++) {
        replica->realUpdate(0.5f);
        owned->realUpdate(0.5f);
    }
    EXPECT_TRUE(scene->removeList2.empty());
    // The 31st step takes the replica's silence to 15.5 s, over the limit, so it is queued for
    // removal.
    replica->realUpdate(0.5f);
    // 200 updates of 0.5 s in all leave the owned player silent for 100 s, and it is still never
    // removed.
    for (int frame = 0; frame < 170; frame++)
        owned->realUpdate(0.5f);
    std::string lines = worldtest::withoutPrefixes(output.text());
    EXPECT_NE(lines.find("Removed PLAYER because we havn't heard from it in 15 sec (id:700000001)\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("(id:500000001)"), std::string::npos) << lines;
    EXPECT_EQ(scene->removeList2, (std::list<Transform*>{replica}));
}

TEST_F(PlayerTest, RespawnRestoresHealthAndRestAtTheRegionCentreButNotLife) {
    Player* p = newPlayer();
    p->isDead = true;
    p->health = -3;
    p->velocity = Vector3(5, 5, 5);
    p->orientation = quarterTurnX;
    p->position = Vector3(9, 9, 9);
    p->timeSinceLastShoot = 0.3f;
    p->respawn();
    EXPECT_FLOAT_EQ(p->health, 100);
    EXPECT_EQ(p->velocity, Vector3(0, 0, 0));
    EXPECT_EQ(p->orientation, Quaternion());
    // Respawn resets health, velocity, orientation, position and the shot timer, but isDead stays
    // true.
    EXPECT_EQ(p->position, Vector3(0, 0, 0));  // no own region: the centre is the origin
    EXPECT_EQ(p->timeSinceLastShoot, 0);
    EXPECT_TRUE(p->isDead);
}

TEST_F(PlayerTest, ANewPlayerIsAClientPeerAliveAtFullHealth) {
    Player p(3, 4, Team::Blue, 20);
    // The first two constructor arguments form the id, high and low 32 bits.
    EXPECT_EQ(p.id, (3ULL << 32) | 4);
    EXPECT_EQ(p.endpointType, CommEndpointTypes::ClientEndpoint);
    EXPECT_EQ(p.type, SceneGraphType::Player);
    EXPECT_EQ(p.team, Team::Blue);
    EXPECT_FLOAT_EQ(p.health, 100);
    EXPECT_EQ(p.collisionType, CollisionType::Sphere);
    EXPECT_FLOAT_EQ(p.sphereCollider->radius, 4);
    EXPECT_FALSE(p.isDead || p.hasSentOffRequestForRespawn || p.shouldBeDeletedWhenBecommingWatcher);
    EXPECT_EQ(p.score, 0);
    EXPECT_TRUE(p.name.empty());
    // Casting back through the CommEndpoint base gives the same address, so a Player can be
    // recovered from its endpoint pointer.
    Player* asPlayer = static_cast<Player*>(static_cast<CommEndpoint*>(&p));
    EXPECT_EQ(asPlayer, &p);
}

TEST_F(PlayerTest, ScoresCountForThePlayersSide) {
    Player blue(1ULL, Team::Blue, 100), red(2ULL, Team::Red, 100), none(3ULL, Team::None, 100);
    blue.addScore();
    blue.addScore();
    red.addScore();
    none.addScore();
    red.subScore();
    // Each player's score counts its own adds and subtractions: red adds one and loses one, ending
    // at 0.
    EXPECT_EQ(blue.score, 2);
    EXPECT_EQ(red.score, 0);
    EXPECT_EQ(General::getInstance()->blueTeamScore, 2);
    EXPECT_EQ(General::getInstance()->redTeamScore, 2);
}

}  // namespace
