/*
 * Tests PredictionManager, which takes timestamped pose samples through addSample, advances its
 * estimate by one frame per updatePrediction, and through realUpdate writes the estimate into a
 * Transform while counting time without samples. Position cases replay a sequence of Steps and
 * compare the public estimate fields against worked numbers covering measured velocity, blending,
 * snapping and timestamp wrap-around. Orientation tests pin how far each frame turns toward the
 * sample and how whole sample intervals extrapolate it. A fixture attaches a Transform to the
 * SceneGraph singleton to check when a silent replica is queued for removal.
 */
#include "Common/PredictionManager/PredictionManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/GameObjects/Transform.h"
#include "Common/Scene/SceneGraph.h"
#include "support/TestSupport.h"

namespace {

const float pi = 3.14159265f;

void expectNear(const Vector3& actual, const Vector3& expected, const char* what) {
    // Position values are sums of products of floats such as 0.1f, so they are compared within a
    // tolerance rather than exactly.
    const float tolerance = 1e-4f;
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what << " " << actual.toString();
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what << " " << actual.toString();
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what << " " << actual.toString();
}

void expectNear(const Quaternion& actual, const Quaternion& expected) {
    const float tolerance = 1e-5f;
    EXPECT_NEAR(actual.w, expected.w, tolerance) << actual.toString() << " vs " << expected.toString();
    EXPECT_NEAR(actual.x, expected.x, tolerance) << actual.toString() << " vs " << expected.toString();
    EXPECT_NEAR(actual.y, expected.y, tolerance) << actual.toString() << " vs " << expected.toString();
    EXPECT_NEAR(actual.z, expected.z, tolerance) << actual.toString() << " vs " << expected.toString();
}

// The rotation angle from a to b, in radians.
float angleBetween(const Quaternion& a, const Quaternion& b) {
    // |dot| is the cosine of half the rotation angle, whichever sign the quaternions have, so q
    // and -q count as the same rotation. The min keeps acos from receiving a rounded value above
    // 1, which would give NaN.
    return 2 * std::acos(std::min(1.0f, std::fabs(a.dotProduct(b))));
}

Quaternion aboutZ(float degrees) { return Quaternion::FromAxisAngle(degrees * pi / 180, Vector3(0, 0, 1)); }

// One step of a sample sequence: a pose sample (first or not) or a frame of dt seconds.
struct Step {
    // First marks the sample as a first sample, through addSample's last argument.
    enum Kind { First, Sample, Frame } kind;
    uint32_t timestamp;
    Vector3 position;
    float dt;
};
Step first(uint32_t ts, Vector3 p) { return {Step::First, ts, p, 0}; }
Step sample(uint32_t ts, Vector3 p) { return {Step::Sample, ts, p, 0}; }
Step frame(float dt) { return {Step::Frame, 0, Vector3(), dt}; }

// Samples are added with the identity orientation, so the position cases vary only in position.
void run(PredictionManager& predictor, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        if (s.kind == Step::Frame)
            predictor.updatePrediction(s.dt);
        else
            predictor.addSample(s.timestamp, s.position, Quaternion(), s.kind == Step::First);
    }
}

// These are the expected public fields after the steps. The timestamps are lastTimestamp[0..2],
// newest first, as in {1200, 1100, 1000}.
struct PositionCase {
    const char* name;
    std::vector<Step> steps;
    Vector3 measured;  // clientEstimatedVelocityAtEstimation[0]
    Vector3 acceleration;
    Vector3 diff;
    Vector3 velocity;
    Vector3 position;
    std::array<uint32_t, 3> timestamps;
};

TEST(PredictionManager, PredictsPositionsFromSamples) {
    const Vector3 origin(0, 0, 0), one(1, 0, 0);
    // Worked measured velocities: 1 unit in 0.1 s gives 10. Across the wrap, 4294967290 to 10 is 6
    // + 10 = 16 ms in unsigned arithmetic, so 1 / 0.016 = 62.5. 1 in 0.3 s gives 3.333333. The two
    // newest samples give (3 - 1) / 0.1 = 20. (-1, 1, 2) over 0.25 s gives (-4, 4, 8). The cases
    // put the snap threshold between an error of 9.9 and one of 10.5.
    const std::vector<PositionCase> cases = {
        {"two samples 100 ms apart", {first(1000, origin), sample(1100, one)},
         {10, 0, 0}, {10, 0, 0}, {1, 0, 0}, {10, 0, 0}, {0, 0, 0}, {1100, 1000, 1000}},
        // The velocity grows by the acceleration first: 0 + 1 + 11 * 0.5 = 6.5, times 0.1 / 0.5.
        {"then a frame of 0.1 s", {first(1000, origin), sample(1100, one), frame(0.1f)},
         {10, 0, 0}, {10, 0, 0}, {1, 0, 0}, {11, 0, 0}, {1.3f, 0, 0}, {1100, 1000, 1000}},
        {"the blend ends after half a second",
         {first(1000, origin), sample(1100, one), frame(0.25f), frame(0.25f)},
         {10, 0, 0}, {10, 0, 0}, {1, 0, 0}, {15, 0, 0}, {8.5f, 0, 0}, {1100, 1000, 1000}},
        {"and then the velocity carries it",
         {first(1000, origin), sample(1100, one), frame(0.25f), frame(0.25f), frame(0.25f)},
         {10, 0, 0}, {10, 0, 0}, {1, 0, 0}, {17.5f, 0, 0}, {12.875f, 0, 0}, {1100, 1000, 1000}},
        {"a sample 10.5 off snaps and keeps its acceleration", {first(1000, origin), sample(1100, {10.5f, 0, 0})},
         {0, 0, 0}, {105, 0, 0}, {0, 0, 0}, {0, 0, 0}, {10.5f, 0, 0}, {1100, 1100, 1100}},
        {"after a snap the velocity grows again",
         {first(1000, origin), sample(1100, {10.5f, 0, 0}), frame(0.1f)},
         {0, 0, 0}, {105, 0, 0}, {0, 0, 0}, {10.5f, 0, 0}, {11.55f, 0, 0}, {1100, 1100, 1100}},
        {"a sample 9.9 off is blended in", {first(1000, origin), sample(1100, {9.9f, 0, 0}), frame(0.1f)},
         {99, 0, 0}, {99, 0, 0}, {9.9f, 0, 0}, {108.9f, 0, 0}, {12.87f, 0, 0}, {1100, 1000, 1000}},
        {"equal timestamps measure no velocity", {first(1000, origin), sample(1000, one), frame(0.1f)},
         {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0.2f, 0, 0}, {1000, 1000, 1000}},
        {"the interval survives the clock's wrap-around", {first(4294967290u, origin), sample(10, one)},
         {62.5f, 0, 0}, {62.5f, 0, 0}, {1, 0, 0}, {62.5f, 0, 0}, {0, 0, 0}, {10, 4294967290u, 4294967290u}},
        {"per second in float: 1 in 300 ms", {first(1000, origin), sample(1300, one)},
         {3.333333f, 0, 0}, {3.333333f, 0, 0}, {1, 0, 0}, {3.333333f, 0, 0}, {0, 0, 0}, {1300, 1000, 1000}},
        {"the velocity comes from the two newest samples",
         {first(1000, origin), sample(1100, one), sample(1200, {3, 0, 0})},
         {20, 0, 0}, {10, 0, 0}, {3, 0, 0}, {20, 0, 0}, {0, 0, 0}, {1200, 1100, 1000}},
        {"the error is taken against the prediction",
         {first(1000, origin), sample(1100, one), frame(0.1f), sample(1200, {2, 0, 0})},
         {10, 0, 0}, {0, 0, 0}, {0.7f, 0, 0}, {10, 0, 0}, {1.3f, 0, 0}, {1200, 1100, 1000}},
        {"a first sample keeps the measured velocity", {first(1000, origin), sample(1100, one), first(2000, one)},
         {10, 0, 0}, {0, 0, 0}, {0, 0, 0}, {10, 0, 0}, {1, 0, 0}, {2000, 2000, 2000}},
        {"in any direction", {first(1000, {5, 5, 5}), sample(1250, {4, 6, 7}), frame(0.2f)},
         {-4, 4, 8}, {-4, 4, 8}, {-1, 1, 2}, {-4.8f, 4.8f, 9.6f}, {3.64f, 6.36f, 7.72f}, {1250, 1000, 1000}},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.name);
        PredictionManager predictor;
        run(predictor, c.steps);
        expectNear(predictor.clientEstimatedVelocityAtEstimation[0], c.measured, "measured velocity");
        expectNear(predictor.clientEstimatedAcceleration[0], c.acceleration, "acceleration");
        expectNear(predictor.clientEstimatedPositionDiff, c.diff, "error");
        expectNear(predictor.clientEstimatedVelocity, c.velocity, "velocity");
        expectNear(predictor.clientEstimatedPosition, c.position, "position");
        // lastTimestamp is a raw array of three, copied into a vector so all three compare in one
        // assertion.
        EXPECT_EQ(std::vector<uint32_t>(predictor.lastTimestamp, predictor.lastTimestamp + 3),
                  std::vector<uint32_t>(c.timestamps.begin(), c.timestamps.end()));
    }
}

TEST(PredictionManager, StartsAtRestAtTheOrigin) {
    PredictionManager predictor;
    // updatePrediction alone does not advance timeSinceLastUpdateRecieved; realUpdate does, as the
    // replica tests show.
    predictor.updatePrediction(0.5f);
    expectNear(predictor.clientEstimatedPosition, Vector3(0, 0, 0), "position");
    expectNear(predictor.clientEstimatedOrientation, Quaternion());
    EXPECT_EQ(predictor.timeSinceLastUpdateRecieved, 0.0f);
}

// Identical samples with one timestamp (so no extrapolation): each frame of 1/30 s turns the
// prediction half of the remaining angle towards the sample, and it stays a unit quaternion.
TEST(PredictionManager, OrientationHalvesTheRemainingAngleEachFrame) {
    const Quaternion target = Quaternion::FromAxisAngle(pi / 2, Vector3(0, 1, 0));
    PredictionManager predictor;
    // Every sample uses timestamp 1000, so the measured interval is zero and no extrapolation
    // occurs. Each 1/30 s frame should then halve the angle still left: 90, 45, 22.5 degrees and
    // so on.
    predictor.addSample(1000, Vector3(), target, true);
    float expected = pi / 2;
    for (int i = 1; i <= 5; i++) {
        predictor.updatePrediction(1.0f / 30);
        expected /= 2;
        EXPECT_NEAR(angleBetween(predictor.clientEstimatedOrientation, target), expected, 1e-3f) << "frame " << i;
        EXPECT_NEAR(predictor.clientEstimatedOrientation.length(), 1.0f, 1e-5f);
        // Re-adding the same sample between frames keeps the target and the zero interval
        // unchanged.
        predictor.addSample(1000, Vector3(), target, false);
    }
    for (int i = 0; i < 60; i++) {
        predictor.updatePrediction(1.0f / 30);
        predictor.addSample(1000, Vector3(), target, false);
    }
    // After 60 more halvings the remaining angle is far below 1e-3 radians.
    EXPECT_LT(angleBetween(predictor.clientEstimatedOrientation, target), 1e-3f);
}

// A frame longer than 1/15 s turns the whole way and no further.
TEST(PredictionManager, ALongFrameLandsOnTheSampledOrientation) {
    const Quaternion target = Quaternion::FromAxisAngle(pi / 2, Vector3(0, 1, 0));
    PredictionManager predictor;
    predictor.addSample(1000, Vector3(), target, true);
    // A 2 s frame far exceeds 1/15 s, so the turn is capped at the target and does not overshoot.
    predictor.updatePrediction(2.0f);
    expectNear(predictor.clientEstimatedOrientation, target);
    EXPECT_NEAR(predictor.clientEstimatedOrientation.length(), 1.0f, 1e-6f);
}

// Samples 100 ms apart that turn 10 degrees about z: a frame of dt spans n whole intervals, and the
// target is the newest orientation turned n more times (reached at once, since 15 * dt >= 1).
TEST(PredictionManager, OrientationIsExtrapolatedByWholeSampleIntervals) {
    struct Case {
        float dt;
        float expectedDegrees;
    };
    const std::vector<Case> cases = {
        {0.07f, 10},  // n = 0
        {0.1f, 20},   // n = 1
        {0.2f, 30},   // n = 2
        {0.3f, 40},   // n = 3
        {0.35f, 40},
        {0.7f, 70},   // 0.7f is just under 0.7: n = 6, where a division in float rounds up to 7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dt " + std::to_string(c.dt));
        PredictionManager predictor;
        // Identity and then 10 degrees, 100 ms apart, so diffOrientation is the 10-degree turn for
        // one interval.
        predictor.addSample(1000, Vector3(), Quaternion(), true);
        predictor.addSample(1100, Vector3(), aboutZ(10), false);
        expectNear(predictor.diffOrientation, aboutZ(10));
        predictor.updatePrediction(c.dt);
        expectNear(predictor.clientEstimatedOrientation, aboutZ(c.expectedDegrees));
    }
}

TEST(PredictionManager, DiffOrientationIsFromThePredictionToTheSample) {
    PredictionManager predictor;
    // Because the estimate is set to 30 degrees before the sample, the 20-degree result shows the
    // difference is taken from the prediction, not from a previous sample.
    predictor.clientEstimatedOrientation = aboutZ(30);
    predictor.addSample(1000, Vector3(), aboutZ(50), true);
    expectNear(predictor.diffOrientation, aboutZ(20));
}

class PredictionManagerReplica : public ::testing::Test {
protected:
    // The replica is attached so that a removal by realUpdate shows up in the scene graph's
    // removeList2.
    void SetUp() override { SceneGraph::getInstance()->attach(replica); }

    bool queuedForRemoval(Transform* t) {
        const std::list<Transform*>& queued = SceneGraph::getInstance()->removeList2;
        return std::find(queued.begin(), queued.end(), t) != queued.end();
    }

    // A nonzero id, so the replica can be dropped. An object with id 0 is never dropped.
    Transform* replica = new Transform(static_cast<uint64_t>(42));
    PredictionManager predictor;
};

TEST_F(PredictionManagerReplica, TakesThePredictedPose) {
    predictor.addSample(1000, Vector3(1, 2, 3), aboutZ(90), true);
    predictor.updatePrediction(1.0f / 30);
    // One 1/30 s frame turns half of the sampled 90 degrees, which is pi/4, while the position
    // lands on the sample at once.
    predictor.realUpdate(replica, 1.0f / 30);
    expectNear(replica->position, Vector3(1, 2, 3), "position");
    EXPECT_TRUE(replica->orientation == predictor.clientEstimatedOrientation);
    EXPECT_NEAR(angleBetween(replica->orientation, Quaternion()), pi / 4, 1e-3f);
}

TEST_F(PredictionManagerReplica, IsDroppedAfterFifteenSecondsOfSilence) {
    predictor.addSample(1000, Vector3(), Quaternion(), true);
    // 30 steps of 0.5 s add up to exactly 15.0 in float. This does not drop the replica, but any
    // further time does, so the limit is passed only above 15 seconds.
    for (int i = 0; i < 30; i++)
        predictor.realUpdate(replica, 0.5f);
    EXPECT_EQ(predictor.timeSinceLastUpdateRecieved, 15.0f);
    EXPECT_FALSE(queuedForRemoval(replica));
    predictor.realUpdate(replica, 0.001f);
    EXPECT_TRUE(queuedForRemoval(replica));
}

TEST_F(PredictionManagerReplica, ASampleRestartsTheSilence) {
    for (int i = 0; i < 29; i++)
        predictor.realUpdate(replica, 0.5f);
    // After 14.5 s of silence the sample resets the count. The next 29 steps reach only 14.5 s
    // again, and the final 1.0 s takes it to 15.5 and drops the replica.
    predictor.addSample(1000, Vector3(), Quaternion(), false);
    for (int i = 0; i < 29; i++)
        predictor.realUpdate(replica, 0.5f);
    EXPECT_FALSE(queuedForRemoval(replica));
    predictor.realUpdate(replica, 1.0f);
    EXPECT_TRUE(queuedForRemoval(replica));
}

TEST_F(PredictionManagerReplica, ObjectsWithIdZeroAreNeverDropped) {
    // 40 steps of 0.5 s make 20 seconds of silence, yet an object with id 0 is not queued for
    // removal and nothing is printed.
    Transform ship(static_cast<uint64_t>(0));
    testsupport::StdoutCapture capture;
    for (int i = 0; i < 40; i++)
        predictor.realUpdate(&ship, 0.5f);
    EXPECT_FALSE(queuedForRemoval(&ship));
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
