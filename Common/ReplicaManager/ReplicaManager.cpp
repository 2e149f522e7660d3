#include "Common/ReplicaManager/ReplicaManager.h"

#include <algorithm>
#include <string>

#include "Common/Debug/LogLimiter.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/NetworkObject.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

namespace {

// A player without a client connection inside a linked neighbour's box is tried again every frame;
// its client can stay like that (a Watcher logout leaves it so) for as long as it likes.
LogLimiter& noClientConnectionLog = *new LogLimiter;
LogLimiter& noClientAddressLog = *new LogLimiter;

bool contains(const std::list<Region*>& list, Region* r) {
    return std::find(list.begin(), list.end(), r) != list.end();
}

// The object as a player, or NULL when it is another kind.
Player* asPlayer(NetworkObject* obj) {
    return obj->type == SceneGraphType::Player ? static_cast<Player*>(obj) : nullptr;
}

// Puts the position back into the box, one component at a time; the velocity is left alone.
void clampInto(Vector3& p, const Vector3& min, const Vector3& max) {
    p.x = std::max(p.x, min.x);
    p.y = std::max(p.y, min.y);
    p.z = std::max(p.z, min.z);
    p.x = std::min(p.x, max.x);
    p.y = std::min(p.y, max.y);
    p.z = std::min(p.z, max.z);
}

}  // namespace

ReplicaManager::ReplicaManager() : ReplicaManager(false) {}

ReplicaManager::ReplicaManager(bool isReplica)
    : isReplica(isReplica), firstBroadcast(false), timeSinceTransfer(0), timeSinceUpdate(0) {}

void ReplicaManager::Init() {
    isReplica = false;
    firstBroadcast = false;
    timeSinceTransfer = 0;
    timeSinceUpdate = 0;
}

void ReplicaManager::setIsReplica(bool replica) {
    if (!replica) {
        regionsToUpdate.clear();
        regionsIsConnectedTo.clear();
    }
    isReplica = replica;
}

void ReplicaManager::update(NetworkObject* obj, float dt) {
    RegionHandler* regions = RegionHandler::getInstance();
    Region* myself = regions->myself;
    // Start-up refuses to run without an own region; without one there is no box to keep to.
    if (myself == nullptr)
        return;
    if (isReplica) {
        // Peers are not told: the owner decides about the object.
        if (!RegionHandler::pointInBox(obj->position, myself->min, myself->max, REPLICA_KEEP_MARGIN))
            SceneGraph::getInstance()->addToRemoveList(obj);
        return;
    }
    Player* player = asPlayer(obj);
    if (player != nullptr && player->isDead)
        return;

    Region* within = regions->pointNearMyself(obj->position, 0);
    timeSinceTransfer += dt;
    // Control goes only over a usable link; a neighbour that is down, not linked yet, has not taken
    // the link (it may have refused the login), or whose link has just closed is treated as the edge
    // of the world, and the hand-over is tried again in the next frame. A TransferControl that the
    // neighbour never takes would lose the object: it is a replica here from then on.
    if (within != nullptr && !within->linkIsUsable())
        within = nullptr;
    if (within == nullptr)
        clampInto(obj->position, myself->min, myself->max);
    else if (timeSinceTransfer > MIN_TIME_BETWEEN_TRANSFERS)
        handOver(obj, within);

    updateNeighbourReplicas(obj);
    if (player != nullptr)
        updateWatchedRegions(obj);
    if (player != nullptr && obj->id != 0)
        broadcastPoseIfNeeded(obj, dt);
}

void ReplicaManager::handOver(NetworkObject* obj, Region* within) {
    Sender* sender = Network::getInstance()->networkSender;
    Player* player = asPlayer(obj);
    if (player != nullptr) {
        if (!player->getTcpSocket()) {
            // The client could not be told where its player went; the timer keeps running, so the
            // next frame tries again.
            noClientConnectionLog.log(LogType::Error,
                                      "Cannot transfer now as we lack tcpsocket to player to send change region "
                                      "to (id:%llx)\n",
                                      static_cast<unsigned long long>(obj->id));
            return;
        }
        std::string host;
        if (!Sender::clientHostText(player, host)) {
            // The new owner finds the client's connection by this address; without it the player
            // would be lost there. A connected client always has one, so this is not expected.
            noClientAddressLog.log(LogType::Error,
                                   "Cannot transfer now as we lack the address of the client of (id:%llx)\n",
                                   static_cast<unsigned long long>(obj->id));
            return;
        }
        // The player stays owned until its connection has become a watcher at the end of the frame.
        Network::getInstance()->watcherManager->playerToWatcher(player, within);
    } else {
        // The replica left behind flies on from where the object is, as received replicas do,
        // until the replica rules drop it.
        obj->predictionManager.addSample(Timer::getCurSyncedTime(), obj->position, obj->orientation, true);
        obj->predictionManager.clientEstimatedVelocity = obj->velocity;
        isReplica = true;
    }
    if (!contains(regionsToUpdate, within))
        sender->sendCreateObject(obj, within);
    sender->sendTransferControl(obj, within, true);
    // Both lists are rebuilt from scratch in this same frame.
    regionsToUpdate.clear();
    regionsIsConnectedTo.clear();
    timeSinceTransfer = 0;
}

void ReplicaManager::updateNeighbourReplicas(NetworkObject* obj) {
    RegionHandler* regions = RegionHandler::getInstance();
    Sender* sender = Network::getInstance()->networkSender;
    for (Region* r : regions->pointInRegions(obj->position, REPLICA_ADD_MARGIN, true)) {
        if (!contains(regionsToUpdate, r)) {
            regionsToUpdate.push_back(r);
            sender->sendCreateObject(obj, r);
        }
    }
    // A region whose link is no longer usable is forgotten without a word: its next link starts
    // with the ObjectInfo again.
    std::list<Region*> keep = regions->pointInRegions(obj->position, REPLICA_DROP_MARGIN, true);
    for (auto it = regionsToUpdate.begin(); it != regionsToUpdate.end();) {
        if (contains(keep, *it)) {
            ++it;
        } else {
            if ((*it)->linkIsUsable())
                sender->sendObjectDestroy(obj, *it);
            it = regionsToUpdate.erase(it);
        }
    }
}

void ReplicaManager::updateWatchedRegions(NetworkObject* obj) {
    Player* player = static_cast<Player*>(obj);
    // A client without a connection cannot be told; announcing to it anyway would mark the region
    // as announced for good, and the client would never hear of it once connected.
    if (!player->getTcpSocket())
        return;
    RegionHandler* regions = RegionHandler::getInstance();
    Sender* sender = Network::getInstance()->networkSender;
    for (Region* r : regions->pointInRegions(obj->position, WATCH_ADD_MARGIN, true)) {
        if (!contains(regionsIsConnectedTo, r)) {
            sender->sendConnectToAsWatcher(r, player);
            regionsIsConnectedTo.push_back(r);
        }
    }
    // Regions the player has moved far from are forgotten silently; only announced ones are kept.
    std::list<Region*> keep = regions->pointInRegions(obj->position, WATCH_DROP_MARGIN, true);
    regionsIsConnectedTo.remove_if([&keep](Region* r) { return !contains(keep, r); });
}

void ReplicaManager::broadcastPoseIfNeeded(NetworkObject* obj, float dt) {
    timeSinceUpdate += dt;
    PredictionManager& predictor = obj->predictionManager;
    bool predictionOff = predictor.clientEstimatedPosition.distance(obj->position) > MAX_PREDICTION_ERROR;
    if (!predictionOff && timeSinceUpdate <= MAX_TIME_BETWEEN_UPDATES)
        return;
    Sender* sender = Network::getInstance()->networkSender;
    sender->broadcastUpdateObject(obj);
    // The owner's predictor takes the same samples as the receivers' replicas, so it knows what
    // they predict.
    predictor.addSample(Timer::getCurSyncedTime(), obj->position, obj->orientation, firstBroadcast);
    firstBroadcast = false;
    for (Region* r : regionsToUpdate)
        sender->sendUpdateObject(obj, r);
    timeSinceUpdate = 0;
}
