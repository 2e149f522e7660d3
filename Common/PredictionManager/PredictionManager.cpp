#include "Common/PredictionManager/PredictionManager.h"

#include <algorithm>

#include "Common/GameObjects/Transform.h"
#include "Common/Scene/SceneGraph.h"

namespace {

// The number of whole sample intervals in a frame of dt seconds, which is how far ahead the
// orientation is extrapolated. 0 when the two newest samples share their timestamp (after a first
// sample or a snap). In double, where 0.1 s over 100 ms gives 1 and not 0.99999; capped instead of
// overflowing the int for an absurdly long frame.
int32_t wholeIntervals(float dt, uint32_t intervalMs) {
    if (intervalMs == 0)
        return 0;
    double intervals = dt / (intervalMs * 0.001);
    if (!(intervals < 2147483647.0))
        return INT32_MAX;
    if (intervals <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(intervals);
}

}  // namespace

PredictionManager::PredictionManager()
    : timeSinceLastUpdateRecieved(0), timeSinceEstimation(0), lastTimestamp{0, 0, 0} {}

void PredictionManager::restartHistory(uint32_t timestamp, const Vector3& position, const Quaternion& orientation) {
    for (int i = 0; i < 3; i++) {
        lastTimestamp[i] = timestamp;
        lastPosition[i] = position;
        lastOrientation[i] = orientation;
    }
}

void PredictionManager::pushSample(uint32_t timestamp, const Vector3& position, const Quaternion& orientation) {
    for (int i = 2; i > 0; i--) {
        lastTimestamp[i] = lastTimestamp[i - 1];
        lastPosition[i] = lastPosition[i - 1];
        lastOrientation[i] = lastOrientation[i - 1];
    }
    lastTimestamp[0] = timestamp;
    lastPosition[0] = position;
    lastOrientation[0] = orientation;
}

void PredictionManager::addSample(uint32_t timestamp, Vector3 position, Quaternion orientation, bool first) {
    Vector3* measured = clientEstimatedVelocityAtEstimation;
    timeSinceLastUpdateRecieved = 0;
    if (first) {
        restartHistory(timestamp, position, orientation);
        clientEstimatedPosition = position;
        measured[1] = measured[0];
    } else {
        uint32_t previousNewest = lastTimestamp[0];
        pushSample(timestamp, position, orientation);
        measured[1] = measured[0];
        // The unsigned difference survives the clock's wrap-around; the division is in float, so
        // 300 ms give 3.333 per second and not 3.
        uint32_t intervalMs = timestamp - previousNewest;
        measured[0] = intervalMs == 0 ? Vector3(0, 0, 0)
                                      : (lastPosition[0] - lastPosition[1]) * (1000.0f / static_cast<float>(intervalMs));
    }
    clientEstimatedAcceleration[0] = measured[0] - measured[1];
    clientEstimatedPositionDiff = lastPosition[0] - clientEstimatedPosition;

    if (clientEstimatedPositionDiff.length() > SNAP_DISTANCE) {
        // Too far off to blend: jump to the sample. The acceleration stays.
        restartHistory(timestamp, position, orientation);
        clientEstimatedPosition = position;
        measured[0] = measured[1] = Vector3(0, 0, 0);
        clientEstimatedPositionDiff = Vector3(0, 0, 0);
    }

    clientEstimatedVelocity = measured[0];
    clientEstimatedPositionAtEstimation = clientEstimatedPosition;
    timeSinceEstimation = 0;

    diffOrientation = clientEstimatedOrientation.negation() * lastOrientation[0];
    diffOrientation.normalise();
}

void PredictionManager::updatePrediction(float dt) {
    timeSinceEstimation += dt;
    clientEstimatedVelocity += clientEstimatedAcceleration[0] * dt;

    if (timeSinceEstimation <= BLEND_TIME) {
        // Slide from where the prediction stood when the sample came to the sample's position
        // carried BLEND_TIME ahead, absorbing the error instead of jumping.
        Vector3 target = clientEstimatedPositionAtEstimation + clientEstimatedPositionDiff +
                         clientEstimatedVelocity * BLEND_TIME;
        clientEstimatedPosition =
            Vector3::lerp(clientEstimatedPositionAtEstimation, target, timeSinceEstimation / BLEND_TIME);
    } else {
        clientEstimatedPosition += clientEstimatedVelocity * dt;
    }

    int32_t n = wholeIntervals(dt, lastTimestamp[0] - lastTimestamp[1]);
    Quaternion future = diffOrientation.exponentiation(n) * lastOrientation[0];
    // At most the whole way: a long frame (start-up, a stalled connect) must land on the target,
    // not swing past it.
    float factor = std::min(ORIENTATION_RATE * dt, 1.0f);
    clientEstimatedOrientation = Quaternion::Slerp(clientEstimatedOrientation, future, factor);
}

void PredictionManager::realUpdate(Transform* obj, float dt) {
    obj->position = clientEstimatedPosition;
    obj->orientation = clientEstimatedOrientation;
    timeSinceLastUpdateRecieved += dt;
    if (timeSinceLastUpdateRecieved > SILENCE_LIMIT && obj->id != 0)
        SceneGraph::getInstance()->addToRemoveList(obj);
}
