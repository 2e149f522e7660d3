#pragma once

#include <cstdint>

#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

class Transform;

// Dead reckoning of one network object's pose between the pose samples its owner sends. A replica
// is moved by it; the owner runs the same predictor on the samples it sends, to know what the
// receivers predict and so when to send the next one. Held by value in its object; main thread only.
class PredictionManager {
public:
    PredictionManager();

    // Takes in one pose sample, stamped with the sender's synchronised clock in milliseconds. A
    // first sample (or one too far from the prediction) restarts the history from this sample alone.
    void addSample(uint32_t timestamp, Vector3 position, Quaternion orientation, bool first);
    // Advances the prediction by one frame of dt seconds.
    void updatePrediction(float dt);
    // For a replica: puts the predicted pose into obj (the predictor's own object) and queues obj for
    // removal once no sample has come for longer than the silence limit. Objects with id 0 stay.
    void realUpdate(Transform* obj, float dt);

    // The prediction slides from where it stood to the new sample over this many seconds.
    static constexpr float BLEND_TIME = 0.5f;
    // A sample farther than this from the prediction replaces it instead of being blended in.
    static constexpr float SNAP_DISTANCE = 10.0f;
    // Seconds without a sample after which a replica is dropped.
    static constexpr float SILENCE_LIMIT = 15.0f;
    // Per second, the share of the remaining angle the orientation turns towards its target.
    static constexpr float ORIENTATION_RATE = 15.0f;

    float timeSinceLastUpdateRecieved;
    // Velocities measured from the samples: [0] from the two newest, [1] the one measured before.
    Vector3 clientEstimatedVelocityAtEstimation[2];
    Vector3 clientEstimatedVelocity;  // the extrapolation velocity, changed by the acceleration
    Vector3 clientEstimatedAcceleration[1];  // change of the measured velocity at the last sample
    Vector3 clientEstimatedPosition;
    Vector3 clientEstimatedPositionDiff;          // newest sample minus the prediction when it came
    Vector3 clientEstimatedPositionAtEstimation;  // the prediction when the newest sample came
    float timeSinceEstimation;                    // seconds since the newest sample came
    Quaternion clientEstimatedOrientation;
    Quaternion diffOrientation;  // from the predicted orientation to the newest sampled one
    // The three newest samples, [0] newest.
    uint32_t lastTimestamp[3];
    Vector3 lastPosition[3];
    Quaternion lastOrientation[3];

private:
    void restartHistory(uint32_t timestamp, const Vector3& position, const Quaternion& orientation);
    void pushSample(uint32_t timestamp, const Vector3& position, const Quaternion& orientation);
};
