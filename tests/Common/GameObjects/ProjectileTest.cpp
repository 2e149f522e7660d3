/*
 * Exercises Projectile: its construction defaults, how it ages and expires without a message,
 * which partners destroy it on collision, a double hit in one step, its removal, and how a mother
 * ship behaves beside it. Each fixture method works on the SceneGraph singleton. newShot attaches
 * a red shot. destroyed() reads the ObjectDestroy frames from the UDP broadcast queue.
 * queuedForRemoval scans the scene's pending remove list, so it only tells something before
 * applyRemoveList runs.
 */
#include "Common/GameObjects/Projectile.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Common/Collision/Sphere.h"
#include "Common/Collision/CollisionHandler.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Ship.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "Common/Scene/SceneGraph.h"
#include "support/TestSupport.h"

namespace {

using worldtest::clientQueues;

class ProjectileTest : public ::testing::Test {
protected:
    // Installs the send queues that clientQueues() exposes, which the broadcast checks below read.
    void SetUp() override { worldtest::installSendQueues(); }

    // A red shot of player 0x500000001, attached to the scene, without announcement.
    Projectile* newShot(uint64_t id) {
        Projectile* shot = new Projectile(id);
        shot->team = Team::Red;
        shot->shooterID = shooter;
        // Attaching registers the shot by id with the scene, so tests take it away through the
        // remove list rather than deleting it themselves.
        scene->attach(shot);
        return shot;
    }

    // The ids of the ObjectDestroy frames broadcast by UDP.
    std::vector<uint64_t> destroyed() {
        std::vector<uint64_t> ids;
        // Every broadcast UDP frame is expected to be an ObjectDestroy; any other type fails the
        // test.
        for (const peers::Received& m : worldtest::messagesIn(clientQueues().udpBroadcastBuffer_)) {
            EXPECT_EQ(m.type, peers::ObjectDestroyFrame);
            ids.push_back(m.as<Vemtra::ObjectDestroy>().id());
        }
        return ids;
    }

    bool queuedForRemoval(Transform* t) {
        for (Transform* r : scene->removeList2)
            if (r == t)
                return true;
        return false;
    }

    const uint64_t shooter = 0x500000001ULL;
    SceneGraph* scene = SceneGraph::getInstance();
};

TEST_F(ProjectileTest, ANewShotLivesTwentySecondsWithASphereOfRadiusOne) {
    // The two-argument form puts the first value in the high 32 bits: 2 << 32 | 9 gives
    // 0x200000009, the same id as the single-argument form.
    Projectile a(2, 9), b(0x200000009ULL);
    EXPECT_EQ(a.id, 0x200000009ULL);
    EXPECT_EQ(b.id, 0x200000009ULL);
    EXPECT_EQ(a.type, SceneGraphType::Projectile);
    EXPECT_FLOAT_EQ(a.life, 20);
    EXPECT_EQ(a.collisionType, CollisionType::Sphere);
    EXPECT_FLOAT_EQ(a.sphereCollider->radius, 1);
    EXPECT_EQ(a.team, Team::None);
    EXPECT_EQ(a.shooterID, 0u);
    EXPECT_FALSE(a.isReplica());
}

TEST_F(ProjectileTest, ExpiresOnlyOnceItsLifeIsBelowZeroAndSilently) {
    Projectile* shot = newShot(0x500000002ULL);
    shot->life = 0.5f;
    shot->velocity = Vector3(4, 0, 0);
    // Two steps of 0.25 take life from 0.5 to exactly 0, which does not yet expire the shot.
    shot->update(0.25f);
    shot->update(0.25f);
    EXPECT_EQ(shot->life, 0);
    EXPECT_FALSE(queuedForRemoval(shot));
    // Life drops to -0.25 and the shot is queued; it has still moved 3 × 0.25 × 4 = 3 along x.
    shot->update(0.25f);  // still moves in its last frame
    EXPECT_TRUE(queuedForRemoval(shot));
    EXPECT_EQ(shot->position, Vector3(3, 0, 0));
    scene->applyRemoveList();
    EXPECT_EQ(scene->getOBjectById(0x500000002LL), nullptr);
    // Expiry is silent: nothing is broadcast over UDP or TCP.
    EXPECT_TRUE(clientQueues().udpBroadcastBuffer_.empty());
    EXPECT_TRUE(clientQueues().tcpBroadcastBuffer_.empty());
}

TEST_F(ProjectileTest, AReplicaShotAgesToo) {
    Projectile* shot = newShot(0x700000002ULL);
    shot->setIsReplica(true);
    shot->life = 0.25f;
    // One step of 0.5 takes a replica's life from 0.25 to -0.25, so replicas expire like any other
    // shot.
    shot->update(0.5f);
    EXPECT_TRUE(queuedForRemoval(shot));
}

// One collision partner per row. The destroyed field means both that the shot is queued for
// removal and that exactly one ObjectDestroy with its id is broadcast.
struct ResponseCase {
    const char* name;
    SceneGraphType::SceneGraphType otherKind;
    Team::Team otherTeam;
    bool otherIsShooter;
    bool otherIsDeadOrReplica;
    uint64_t shooterID;  // 0 marks a replica that arrived without one; else the usual shooter
    bool destroyed;
};

// The table shows that any player except the shooter destroys the shot, teammates and dead or
// replica players included. Only the enemy mother ship does so among ships, and other shots never
// do. A shooter id of 0 changes none of this.
TEST_F(ProjectileTest, WhatAShotHits) {
    const uint64_t usual = 0x500000001ULL;
    const ResponseCase cases[] = {
        {"its own shooter", SceneGraphType::Player, Team::Red, true, false, usual, false},
        {"a player of its team", SceneGraphType::Player, Team::Red, false, false, usual, true},
        {"an enemy player", SceneGraphType::Player, Team::Blue, false, false, usual, true},
        {"a dead or replica player", SceneGraphType::Player, Team::Blue, false, true, usual, true},
        {"its own mother ship", SceneGraphType::MotherShip, Team::Red, false, false, usual, false},
        {"the enemy mother ship", SceneGraphType::MotherShip, Team::Blue, false, false, usual, true},
        {"another shot", SceneGraphType::Projectile, Team::Blue, false, false, usual, false},
        {"no shooter id, enemy mother ship", SceneGraphType::MotherShip, Team::Blue, false, false, 0, true},
        {"no shooter id, own mother ship", SceneGraphType::MotherShip, Team::Red, false, false, 0, false},
        {"no shooter id, a player", SceneGraphType::Player, Team::Red, false, false, 0, true},
    };
    uint64_t nextId = 0x500000100ULL;
    for (const ResponseCase& c : cases) {
        // Clears frames left by the previous row, so destroyed() sees only this row's broadcast.
        worldtest::dropQueued();
        Projectile* shot = newShot(nextId++);
        shot->shooterID = c.shooterID;
        // For the shooter row, the other player's id equals the shot's shooterID.
        uint64_t otherId = c.otherIsShooter ? shot->shooterID : 0x600000001ULL;
        CollisionObject* other = nullptr;
        if (c.otherKind == SceneGraphType::Player) {
            Player* p = new Player(otherId, c.otherTeam, 100);
            p->isDead = c.otherIsDeadOrReplica;
            p->setIsReplica(c.otherIsDeadOrReplica);
            other = p;
        } else if (c.otherKind == SceneGraphType::MotherShip) {
            other = new Ship(0LL, c.otherTeam);
        } else {
            Projectile* o = new Projectile(otherId);
            o->team = c.otherTeam;
            other = o;
        }
        // Only the shot's side of the response runs. The partner is never attached, which is why
        // the test deletes it itself.
        shot->collisionResponse(other);
        EXPECT_EQ(queuedForRemoval(shot), c.destroyed) << c.name;
        EXPECT_EQ(destroyed(), c.destroyed ? std::vector<uint64_t>{shot->id} : std::vector<uint64_t>{}) << c.name;
        EXPECT_TRUE(clientQueues().tcpBroadcastBuffer_.empty()) << c.name;
        delete other;
        // Takes away the shots this row destroyed. Surviving shots stay attached, and nextId keeps
        // their ids distinct.
        scene->applyRemoveList();
    }
}

TEST_F(ProjectileTest, HittingTwoPlayersInOneStepTellsTwiceAndRemovesOnce) {
    Player* a = new Player(0x600000001ULL, Team::Blue, 100);
    Player* b = new Player(0x600000002ULL, Team::Blue, 100);
    scene->attach(a);
    scene->attach(b);
    Projectile* shot = newShot(0x500000002ULL);
    // The players are not placed, so both overlap the shot and each player–shot pair is handled.
    CollisionHandler::handleCollissionsBetween(scene->getListOfType(SceneGraphType::Player),
                                               scene->getListOfType(SceneGraphType::Projectile));
    // Each hit broadcasts its own ObjectDestroy, while each player loses 100 − 57.58 = 42.42
    // health.
    EXPECT_EQ(destroyed(), (std::vector<uint64_t>{shot->id, shot->id}));
    EXPECT_NEAR(a->health, 57.58f, 1e-3);
    EXPECT_NEAR(b->health, 57.58f, 1e-3);
    // The shot is queued twice yet removed once, and both players remain.
    scene->applyRemoveList();
    EXPECT_EQ(scene->getOBjectById(0x500000002LL), nullptr);
    EXPECT_TRUE(scene->getListOfType(SceneGraphType::Projectile)->empty());
    EXPECT_EQ(scene->getListOfType(SceneGraphType::Player)->size(), 2u);
}

// The removal step releases a player's peer before deleting the player. A shot is no peer: taken
// for a player, the bytes of the shot where a player's peer part would lie would be handed to the
// networking layer as a peer, and whatever is queued under that address dropped. (The sanitizer
// build also reports such a cast itself.)
TEST_F(ProjectileTest, RemovingAShotReleasesNoPeer) {
    Player probe(0x600000009ULL, Team::Blue, 100);
    // Byte offset of the CommEndpoint part within a Player, measured from its Transform part.
    std::ptrdiff_t peerPart = reinterpret_cast<char*>(static_cast<CommEndpoint*>(&probe)) -
                              reinterpret_cast<char*>(static_cast<Transform*>(&probe));
    Projectile* shot = newShot(0x500000002ULL);
    // The address the removal step would take as the shot's peer if it treated the shot as a
    // player.
    CommEndpoint* shotAsPeer =
        reinterpret_cast<CommEndpoint*>(reinterpret_cast<char*>(static_cast<Transform*>(shot)) + peerPart);
    clientQueues().tcpBuffer_[shotAsPeer].push_back(std::make_unique<std::string>("queued"));
    scene->addToRemoveList(shot);
    scene->applyRemoveList();
    EXPECT_EQ(scene->getOBjectById(0x500000002LL), nullptr);
    // The planted entry survives removal, so nothing was released under that address. It is then
    // erased by hand.
    EXPECT_EQ(clientQueues().tcpBuffer_.count(shotAsPeer), 1u);
    clientQueues().tcpBuffer_.erase(shotAsPeer);
}

TEST_F(ProjectileTest, AMotherShipNeverMovesIsNeverRemovedAndTakesNoHarm) {
    Ship* ship = new Ship(0LL, Team::Blue);
    ship->position = Vector3(-500, 0, 0);
    ship->velocity = Vector3(10, 10, 10);
    scene->attach(ship);
    Projectile* shot = newShot(0x500000002ULL);
    // Placed on the ship's centre so the two spheres overlap. After ten updates of 0.1, the shot's
    // life is still well above zero.
    shot->position = ship->position;
    for (int frame = 0; frame < 10; frame++)
        scene->update(0.1f);
    EXPECT_EQ(ship->position, Vector3(-500, 0, 0));
    EXPECT_EQ(ship->type, SceneGraphType::MotherShip);
    EXPECT_FLOAT_EQ(ship->sphereCollider->radius, 40);

    CollisionHandler::handleCollissionsBetween(scene->getListOfType(SceneGraphType::MotherShip),
                                               scene->getListOfType(SceneGraphType::Projectile));
    EXPECT_TRUE(queuedForRemoval(shot));
    testsupport::StdoutCapture output;
    scene->addToRemoveList(ship);
    // Removing the mother ship, whose id is 0, is refused with this message, and the ship stays in
    // its type list.
    EXPECT_EQ(worldtest::withoutPrefixes(output.text()), "trying to remove element with id 0\n");
    scene->applyRemoveList();
    EXPECT_EQ(scene->getListOfType(SceneGraphType::MotherShip)->size(), 1u);

    Ship composed(3, 4, Team::Red);
    // The three-argument form builds the id as (3 << 32) | 4.
    EXPECT_EQ(composed.id, (3ULL << 32) | 4);
    EXPECT_EQ(composed.team, Team::Red);
}

}  // namespace
