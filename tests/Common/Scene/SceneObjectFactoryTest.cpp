/*
 * Tests the scene object factory, which creates players and projectiles, attaches them to the
 * scene graph singleton and gives each one an id. A generated id carries the value passed to init
 * in its upper 32 bits and the counter lastId in its lower 32 bits. A player asked for with no
 * team alternates teams through lastTeam. An id or team given by the caller leaves the counter and
 * lastTeam unchanged. SetUp installs the worldtest send queues, so projectile announcements can be
 * read back through clientQueues, and then seeds the factory with 7.
 */
#include "Common/Scene/SceneObjectFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "Common/Scene/SceneGraph.h"

namespace {

using worldtest::clientQueues;

class SceneObjectFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The queues are installed first so that any broadcast the factory makes lands where
        // clientQueues can read it.
        worldtest::installSendQueues();
        factory->init(7);
    }

    Player* player(Team::Team team, uint64_t id) {
        // Default pose and health 100; team None and id 0 let the factory choose.
        return factory->createAndAttachPlayer("x", Vector3(), Quaternion(), 100, team, id);
    }
    Projectile* projectile(uint64_t id) {
        // The shooter id is fixed, because these tests check only ids.
        return factory->createAndAttachProjectile(Vector3(), Quaternion(), Vector3(), Team::Red, id, 0x500000001ULL);
    }

    SceneObjectFactory* factory = SceneObjectFactory::getInstance();
    SceneGraph* scene = SceneGraph::getInstance();
};

// askedTeam and askedId are the inputs; id, team, lastId and lastTeam are what the test expects
// after the call.
struct Creation {
    const char* what;
    bool isPlayer;
    Team::Team askedTeam;
    uint64_t askedId;
    uint64_t id;
    Team::Team team;  // players only
    uint32_t lastId;
    Team::Team lastTeam;
};

TEST_F(SceneObjectFactoryTest, IdsAndTeamsFollowOneSharedSequence) {
    // The upper word is 7 because SetUp called init(7).
    const uint64_t base = 7ULL << 32;
    const uint64_t given = 0x900000042ULL;
    // Traced: the first player gets base+2 and Blue; the projectile advances the id to 3 but not
    // the team; the next teamless player gets Red. A player given both team and id leaves lastId
    // at 4 and lastTeam at Red. A player given only Blue still takes base+5 but leaves lastTeam at
    // Red, so the next teamless player is Blue.
    const Creation sequence[] = {
        {"new player", true, Team::None, 0, base + 2, Team::Blue, 2, Team::Blue},
        {"new projectile", false, Team::None, 0, base + 3, Team::None, 3, Team::Blue},
        {"new player", true, Team::None, 0, base + 4, Team::Red, 4, Team::Red},
        {"player with team and id", true, Team::Red, given, given, Team::Red, 4, Team::Red},
        {"player with a team", true, Team::Blue, 0, base + 5, Team::Blue, 5, Team::Red},
        {"new player", true, Team::None, 0, base + 6, Team::Blue, 6, Team::Blue},
        {"projectile with an id", false, Team::None, given + 1, given + 1, Team::None, 6, Team::Blue},
    };
    for (const Creation& c : sequence) {
        Transform* made = nullptr;
        if (c.isPlayer) {
            Player* p = player(c.askedTeam, c.askedId);
            EXPECT_EQ(p->team, c.team) << c.what;
            made = p;
        } else {
            made = projectile(c.askedId);
        }
        EXPECT_EQ(made->id, c.id) << c.what;
        EXPECT_EQ(scene->getOBjectById(static_cast<int64_t>(c.id)), made) << c.what;
        EXPECT_EQ(factory->lastId, c.lastId) << c.what;
        EXPECT_EQ(factory->lastTeam, c.lastTeam) << c.what;
    }
    // Each call flips lastTeam and returns the new team: from Blue it gives Red, then Blue.
    EXPECT_EQ(factory->getNextTeam(), Team::Red);
    EXPECT_EQ(factory->getNextTeam(), Team::Blue);
}

TEST_F(SceneObjectFactoryTest, APlayerStartsAliveAtTheGivenPoseWhateverHealthItWasGiven) {
    Quaternion ori(0, 0, 1, 0);
    // Health 50 is requested, yet the player starts at 100.
    Player* p = factory->createAndAttachPlayer("Ace", Vector3(3, -4, 5), ori, 50, Team::None, 0);
    EXPECT_EQ(p->name, "Ace");
    EXPECT_FLOAT_EQ(p->health, 100);
    EXPECT_EQ(p->position, Vector3(3, -4, 5));
    EXPECT_EQ(p->orientation, ori);
    EXPECT_EQ(p->score, 0);
    EXPECT_EQ(p->boostersOn, 0u);
    EXPECT_FALSE(p->isDead);
    EXPECT_FALSE(p->isReplica());
    EXPECT_EQ(p->parent, scene);
    EXPECT_EQ(scene->getListOfType(SceneGraphType::Player)->back(), p);
}

TEST_F(SceneObjectFactoryTest, EveryProjectileIsAnnouncedAndNoPlayerIs) {
    player(Team::None, 0);
    // An id of 0 lets the factory generate one.
    Projectile* shot = factory->createAndAttachProjectile(Vector3(1, 2, 3), Quaternion(), Vector3(0, 0, 100),
                                                          Team::Blue, 0, 0x500000001ULL);
    player(Team::None, 0);
    // A caller-given id with a different upper word is still announced.
    Projectile* replica = factory->createAndAttachProjectile(Vector3(), Quaternion(), Vector3(-5, 0, 0), Team::Red,
                                                             0x300000009ULL, 0x300000001ULL);
    EXPECT_EQ(shot->position, Vector3(1, 2, 3));
    EXPECT_EQ(shot->velocity, Vector3(0, 0, 100));
    EXPECT_EQ(shot->team, Team::Blue);
    EXPECT_EQ(shot->shooterID, 0x500000001ULL);
    EXPECT_FLOAT_EQ(shot->life, 20);

    std::vector<peers::Received> sent = worldtest::messagesIn(clientQueues().tcpBroadcastBuffer_);
    // Both projectiles go out as ObjectInfo frames on the TCP broadcast queue, in creation order;
    // the players produce none, and the UDP broadcast queue stays empty.
    ASSERT_EQ(worldtest::typesOf(sent), (std::vector<int>{peers::ObjectInfoFrame, peers::ObjectInfoFrame}));
    const Projectile* expected[] = {shot, replica};
    for (size_t i = 0; i < 2; i++) {
        ASSERT_TRUE(sent[i].message) << i;
        const Vemtra::ObjectInfo& info = sent[i].as<Vemtra::ObjectInfo>();
        EXPECT_EQ(info.id(), expected[i]->id);
        // Projectiles are announced with object type 1.
        EXPECT_EQ(info.objecttype(), 1u);
        EXPECT_EQ(info.projectiledata().shooterid(), expected[i]->shooterID);
        EXPECT_EQ(info.projectiledata().velocity().z(), expected[i]->velocity.z);
        EXPECT_EQ(info.projectiledata().velocity().x(), expected[i]->velocity.x);
        EXPECT_EQ(info.projectiledata().blueteam(), expected[i]->team == Team::Blue);
    }
    EXPECT_TRUE(clientQueues().udpBroadcastBuffer_.empty());
}

TEST_F(SceneObjectFactoryTest, TheCounterSkipsZeroAndIdsInUseWhenItWraps) {
    // With init(0) a generated id is just the counter, so the wrap shows directly in the id.
    factory->init(0);
    // A given id does not move the counter, but id 2 is now in use.
    Player* held = player(Team::Red, 2);  // an id the counter will reach after the wrap
    factory->lastId = 0xFFFFFFFE;
    // 0xFFFFFFFE advances to 0xFFFFFFFF, the last value before the counter wraps.
    EXPECT_EQ(projectile(0)->id, 0xFFFFFFFFULL);
    // Next: 0 would be id 0 (never removable), 1 is free, 2 is held.
    EXPECT_EQ(projectile(0)->id, 1u);
    EXPECT_EQ(projectile(0)->id, 3u);
    EXPECT_EQ(scene->getOBjectById(2), held);
}

}  // namespace
