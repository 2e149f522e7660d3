/*
 * Hands received pose samples to the predictor and runs the object's interest, replica and
 * prediction managers each frame.
 */
#include "Common/GameObjects/NetworkObject.h"

#include "Common/GameObjects/Player.h"

NetworkObject::NetworkObject(uint32_t serverid, uint32_t objectid) : Transform(serverid, objectid) {}

NetworkObject::NetworkObject(uint64_t id) : Transform(id) {}

NetworkObject::~NetworkObject() = default;

void NetworkObject::newUpdateMessage(uint32_t timestamp, Vector3 samplePosition, Quaternion sampleOrientation,
                                     bool first) {
    // The cast is valid only because type says Player.
    if (type == SceneGraphType::Player)
        static_cast<Player*>(this)->timeSinceLastHeardFromPlayer = 0;
    predictionManager.addSample(timestamp, samplePosition, sampleOrientation, first);
}

void NetworkObject::realUpdate(float dt) {
    predictionManager.updatePrediction(dt);
    replicaManager.update(this, dt);
    // Read after replicaManager.update, which may have changed ownership.
    if (isReplica())
        predictionManager.realUpdate(this, dt);
    else
        Transform::realUpdate(dt);
    interestManager.update(this);
}

void NetworkObject::init() {}
