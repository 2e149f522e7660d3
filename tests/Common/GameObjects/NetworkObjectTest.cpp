#include "Common/GameObjects/NetworkObject.h"

#include <gtest/gtest.h>

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/WorldTestSupport.h"

// Without an own region the replica manager has nothing to do, so these tests see the network
// object's own order of work: prediction, then the move of an owned object or the predicted pose of
// a replica.

namespace {

class NetworkObjectTest : public ::testing::Test {
protected:
    void SetUp() override { worldtest::installSendQueues(); }
};

TEST_F(NetworkObjectTest, AnOwnedObjectMovesByItsVelocity) {
    NetworkObject o(1ULL);
    o.velocity = Vector3(1, 0, 0);
    for (int frame = 1; frame <= 4; frame++) {
        o.update(0.25f);
        EXPECT_EQ(o.position, Vector3(0.25f * frame, 0, 0));
    }
    EXPECT_FALSE(o.isReplica());
}

TEST_F(NetworkObjectTest, AReplicaTakesItsPoseFromItsPredictor) {
    NetworkObject o(1ULL);
    o.setIsReplica(true);
    EXPECT_TRUE(o.isReplica());
    EXPECT_TRUE(o.replicaManager.isReplica);
    o.velocity = Vector3(100, 0, 0);  // ignored: a replica does not dead-reckon on its own
    Quaternion turned = Quaternion::FromAxisAngle(1.0f, Vector3(0, 0, 1));
    o.newUpdateMessage(1000, Vector3(5, 6, 7), turned, true);
    o.predictionManager.clientEstimatedVelocity = Vector3(0, 0, 2);
    o.update(0.5f);
    // Half a second of blending: the sample carried half a second ahead.
    EXPECT_EQ(o.position, Vector3(5, 6, 8));
    EXPECT_EQ(o.position, o.predictionManager.clientEstimatedPosition);
    EXPECT_EQ(o.orientation, o.predictionManager.clientEstimatedOrientation);
}

TEST_F(NetworkObjectTest, APoseSampleAboutAPlayerCountsAsHearingFromIt) {
    Player player(2ULL, Team::Red, 100);
    player.setIsReplica(true);
    player.timeSinceLastHeardFromPlayer = 9;
    player.newUpdateMessage(1000, Vector3(1, 2, 3), Quaternion(), true);
    EXPECT_EQ(player.timeSinceLastHeardFromPlayer, 0);
    EXPECT_EQ(player.predictionManager.lastPosition[0], Vector3(1, 2, 3));

    Projectile shot(3ULL);
    shot.setIsReplica(true);
    shot.newUpdateMessage(1000, Vector3(4, 5, 6), Quaternion(), true);
    EXPECT_EQ(shot.predictionManager.lastPosition[0], Vector3(4, 5, 6));
    EXPECT_EQ(shot.predictionManager.clientEstimatedPosition, Vector3(4, 5, 6));
    EXPECT_EQ(shot.position, Vector3(0, 0, 0));  // the pose changes only with the next update
}

}  // namespace
