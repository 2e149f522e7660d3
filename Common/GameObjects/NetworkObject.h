#pragma once

#include <cstdint>

#include "Common/GameObjects/Transform.h"
#include "Common/InterestManager/InterestManager.h"
#include "Common/PredictionManager/PredictionManager.h"
#include "Common/ReplicaManager/ReplicaManager.h"

// A scene node shared between region servers: either this server owns and simulates it, or it is
// a replica of an object that a neighbouring server owns, moved by its predictor. Its managers run
// in a fixed order every frame (see realUpdate).
class NetworkObject : public Transform {
public:
    NetworkObject(uint32_t serverid, uint32_t objectid);
    explicit NetworkObject(uint64_t id);
    ~NetworkObject() override;

    bool isReplica() const { return replicaManager.isReplica; }
    // Becoming owned is control arriving; see ReplicaManager::setIsReplica.
    void setIsReplica(bool replica) { replicaManager.setIsReplica(replica); }

    // Feeds one received pose sample, stamped with the sender's synchronised milliseconds. Hearing
    // about a player counts as hearing from it.
    void newUpdateMessage(uint32_t timestamp, Vector3 samplePosition, Quaternion sampleOrientation, bool first);

    // Prediction, then replication, then the move: an owned object moves by its velocity, a replica
    // takes its pose from the predictor. Ownership is read after replication, which may have handed
    // the object over in this very frame.
    void realUpdate(float dt) override;

    void init();

    InterestManager interestManager;
    ReplicaManager replicaManager;
    PredictionManager predictionManager;
};
