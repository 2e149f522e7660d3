// A small world flown frame by frame: mother ships, players firing, projectiles hitting players and
// mother ships, a player dying and being handed to the coordinator, and the removals at the end of
// each frame.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "Common/Collision/CollisionHandler.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/Ship.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Server/Gamelogic/VemtraEntryPoint.h"
#include "Server/RegionHandler.h"

namespace {

using worldtest::clientQueues;
using worldtest::serverQueues;

const Quaternion facingX = Quaternion::FromAxisAngle(static_cast<float>(M_PI / 2), Vector3(0, 1, 0));

class WorldSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        worldtest::installSendQueues();
        RegionHandler* regions = RegionHandler::getInstance();
        regions->loadRegions(std::string(VEMTRA_SOURCE_DIR) + "/config/one-region.cfg");
        regions->myself = regions->getRegion(0);
        ASSERT_NE(regions->myself, nullptr);
        Network::getInstance()->coordinator.setTcpSocket(worldtest::unopenedConnection());
        SceneObjectFactory::getInstance()->init(0);
        game.init();
    }

    Player* player(const char* name, Vector3 at, Quaternion facing, Team::Team team) {
        return SceneObjectFactory::getInstance()->createAndAttachPlayer(name, at, facing, 100, team, 0);
    }

    // The frame's collision, update and removal steps; what the send step would send is counted
    // and dropped.
    void frame(float dt, bool collideAll = false) {
        std::list<Transform*>* players = scene->getListOfType(SceneGraphType::Player);
        std::list<Transform*>* shots = scene->getListOfType(SceneGraphType::Projectile);
        CollisionHandler::handleCollissionsBetween(players, shots);
        CollisionHandler::handleCollissionsBetween(scene->getListOfType(SceneGraphType::MotherShip), shots);
        if (collideAll) {
            CollisionHandler::handleCollissionsBetween(shots, shots);
            CollisionHandler::handleCollissionsBetween(players, players);
        }
        scene->update(dt);
        scene->applyRemoveList();
        countAndDropSent();
    }

    void countAndDropSent() {
        for (const peers::Received& m : worldtest::messagesIn(clientQueues().udpBroadcastBuffer_))
            if (m.type == peers::ObjectDestroyFrame)
                destroyedIds.push_back(m.as<Vemtra::ObjectDestroy>().id());
        for (const peers::Received& m : worldtest::messagesIn(clientQueues().tcpBroadcastBuffer_))
            if (m.type == peers::ObjectInfoFrame)
                announcedIds.push_back(m.as<Vemtra::ObjectInfo>().id());
        for (const peers::Received& m :
             worldtest::messagesFor(serverQueues().tcpBuffer_, &Network::getInstance()->coordinator))
            if (m.type == peers::TransferControlFrame)
                transfersToCoordinator.push_back(m.as<Vemtra::TransferControl>());
        worldtest::dropQueued();
    }

    // The shots in the scene fired by that player.
    std::vector<Projectile*> shotsOf(Player* shooter) {
        std::vector<Projectile*> result;
        if (std::list<Transform*>* shots = scene->getListOfType(SceneGraphType::Projectile))
            for (Transform* t : *shots)
                if (static_cast<Projectile*>(t)->shooterID == shooter->id)
                    result.push_back(static_cast<Projectile*>(t));
        return result;
    }

    SceneGraph* scene = SceneGraph::getInstance();
    VemtraEntryPoint game;
    std::vector<uint64_t> destroyedIds;
    std::vector<uint64_t> announcedIds;
    std::vector<Vemtra::TransferControl> transfersToCoordinator;
};

TEST_F(WorldSceneTest, ShipsPlayersAndShotsFlyCollideAndGo) {
    // A fires along +z at B, 20 ahead. C (blue) fires along +x at the red mother ship 100 ahead;
    // R (red) fires through its own mother ship, 10 off its centre.
    Player* a = player("A", Vector3(0, 0, 0), Quaternion(), Team::Red);
    Player* b = player("B", Vector3(0, 0, 20), Quaternion(), Team::Blue);
    Player* c = player("C", Vector3(400, 0, 0), facingX, Team::Blue);
    Player* r = player("R", Vector3(420, 0, 10), facingX, Team::Red);
    b->setUdpEndpoint(worldtest::clientAddress());
    b->setTcpSocket(worldtest::unopenedConnection());
    EXPECT_EQ(scene->numberOfPlayers(), 4u);
    EXPECT_EQ(scene->numberOfReplicas(), 0u);

    // Frames of 1/8 s: each shooter fires in every fifth frame (0.625 s > 0.5 s), and a shot flies
    // 12.5 per frame, starting in the frame it is fired.
    const float dt = 0.125f;
    uint64_t firstShotOfC = 0;
    for (int f = 1; f <= 25; f++) {
        for (Player* shooter : {a, c, r})
            shooter->boostersOn = Player::FIRE;
        frame(dt);
        if (f == 5)
            firstShotOfC = shotsOf(c).at(0)->id;
        std::string at = "frame " + std::to_string(f);

        // A's shot meets B two frames after it is fired (12.5, then 25 ahead: touching at 5).
        bool aShotAlive = f >= 5 && f % 5 < 2;
        EXPECT_EQ(shotsOf(a).size(), aShotAlive ? 1u : 0u) << at;
        float expectedHealth = f < 7 ? 100 : f < 12 ? 57.58f : f < 17 ? 15.16f : -27.26f;
        EXPECT_NEAR(b->health, expectedHealth, 1e-3) << at;
        EXPECT_EQ(b->isDead, f >= 17) << at;
        EXPECT_EQ(transfersToCoordinator.size(), f >= 17 ? 1u : 0u) << at;
        // C's shot reaches the red mother ship five frames after it is fired; one is always under way.
        EXPECT_EQ(shotsOf(c).size(), f >= 5 ? 1u : 0u) << at;
        // R's shots pass through their own mother ship and are all still flying.
        EXPECT_EQ(shotsOf(r).size(), static_cast<size_t>(f / 5)) << at;
        if (f == 9 || f == 10) {
            bool stillThere = scene->getOBjectById(static_cast<int64_t>(firstShotOfC)) != nullptr;
            EXPECT_EQ(stillThere, f == 9) << at;
        }
    }
    // Every shot was announced once; each hit (B four times, the last one dead, and the red ship
    // four times) told the clients once.
    EXPECT_EQ(announcedIds.size(), 15u);
    EXPECT_EQ(destroyedIds.size(), 8u);
    EXPECT_EQ(transfersToCoordinator.at(0).id(), b->id);
    EXPECT_LE(transfersToCoordinator.at(0).objectinfo().playerdata().health(), 0);
    // Nobody moved but the shots; the mother ships are untouched.
    EXPECT_EQ(a->position, Vector3(0, 0, 0));
    EXPECT_EQ(game.redMother->position, Vector3(500, 0, 0));
    EXPECT_EQ(game.blueMother->position, Vector3(-500, 0, 0));
    EXPECT_EQ(scene->getListOfType(SceneGraphType::MotherShip)->size(), 2u);
    EXPECT_FLOAT_EQ(a->health, 100);
    EXPECT_FLOAT_EQ(c->health, 100);
    EXPECT_FLOAT_EQ(r->health, 100);
}

TEST_F(WorldSceneTest, CollideAllAddsPairsThatChangeNothing) {
    Player* a = player("A", Vector3(0, 0, 0), Quaternion(), Team::Red);
    Player* b = player("B", Vector3(0, 0, 1), Quaternion(), Team::Blue);  // overlapping players
    SceneObjectFactory* factory = SceneObjectFactory::getInstance();
    // Two overlapping shots, far from the players.
    Projectile* s1 =
        factory->createAndAttachProjectile(Vector3(100, 0, 0), Quaternion(), Vector3(), Team::Red, 0, a->id);
    Projectile* s2 =
        factory->createAndAttachProjectile(Vector3(100, 0, 1), Quaternion(), Vector3(), Team::Blue, 0, b->id);
    countAndDropSent();
    for (bool collideAll : {false, true}) {
        frame(0.1f, collideAll);
        EXPECT_FLOAT_EQ(a->health, 100) << collideAll;
        EXPECT_FLOAT_EQ(b->health, 100) << collideAll;
        EXPECT_EQ(scene->getListOfType(SceneGraphType::Projectile)->size(), 2u) << collideAll;
        EXPECT_NEAR(s1->life + s2->life, 40 - 0.2f * (collideAll ? 2 : 1), 1e-4) << collideAll;
    }
    EXPECT_TRUE(destroyedIds.empty());
}

TEST_F(WorldSceneTest, PlayersAndReplicasAreCountedApart) {
    EXPECT_EQ(scene->numberOfPlayers(), 0u);
    EXPECT_EQ(scene->numberOfReplicas(), 0u);
    player("A", Vector3(), Quaternion(), Team::None);
    Player* replica = player("B", Vector3(), Quaternion(), Team::None);
    replica->setIsReplica(true);
    EXPECT_EQ(scene->numberOfPlayers(), 1u);
    EXPECT_EQ(scene->numberOfReplicas(), 1u);
    scene->addToRemoveList(replica);
    scene->applyRemoveList();
    EXPECT_EQ(scene->numberOfPlayers(), 1u);
    EXPECT_EQ(scene->numberOfReplicas(), 0u);
}

}  // namespace
