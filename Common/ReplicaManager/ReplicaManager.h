#pragma once

#include <list>

class NetworkObject;
class Region;

// Whether this server owns a network object or mirrors it, and the per-frame replication work that
// owning it brings: holding it inside the region at the edge of the world, handing it over to the
// linked neighbour whose box it enters, keeping replicas at the neighbours near it and, for a
// player, announcing the regions its client should watch and broadcasting its pose whenever the
// others' prediction would be too far off. "Linked" means a usable link (Region::linkIsUsable):
// open, and taken by the neighbour. Held by value in its object; main thread only.
class ReplicaManager {
public:
    ReplicaManager();
    explicit ReplicaManager(bool isReplica);

    // Back to owned, with both timers at 0; the region lists stay.
    void Init();

    // Making the object owned means control of it has arrived here. Both region lists are emptied
    // then: while another server owned it, neighbours may have dropped their replicas and its
    // client may have stopped watching regions, and the next update() rebuilds both lists from
    // nothing, so every neighbour in range gets an ObjectInfo again and the client hears again of
    // every region near it.
    void setIsReplica(bool replica);

    // The frame's replication work for obj, the object that holds this manager. A replica only
    // checks that it is still near the own region; an owned object may be clamped, handed over,
    // replicated to neighbours, and (a player) announce regions and broadcast its pose. Everything
    // sent is only queued.
    void update(NetworkObject* obj, float dt);

    // Margins (units) around a region's box and limits of update().
    static constexpr float REPLICA_KEEP_MARGIN = 20.0f;   // a replica stays while this near the own box
    static constexpr float REPLICA_ADD_MARGIN = 10.0f;    // a linked neighbour this near gets a replica
    static constexpr float REPLICA_DROP_MARGIN = 15.0f;   // ... and keeps it while this near
    static constexpr float WATCH_ADD_MARGIN = 100.0f;     // a player's client is told to watch it
    static constexpr float WATCH_DROP_MARGIN = 110.0f;    // ... and it is forgotten beyond this
    static constexpr float MIN_TIME_BETWEEN_TRANSFERS = 0.5f;  // seconds
    static constexpr float MAX_PREDICTION_ERROR = 1.0f;   // units
    static constexpr float MAX_TIME_BETWEEN_UPDATES = 1.0f;  // seconds

    bool isReplica;
    // Passed as `first` with the owner's own samples; always false.
    bool firstBroadcast;
    // Seconds since control of the object last changed here or arrived.
    float timeSinceTransfer;
    // Linked neighbours holding a replica of the object, in the order they were given one.
    std::list<Region*> regionsToUpdate;
    // A player's: the regions its client was told to watch, in the order it was told.
    std::list<Region*> regionsIsConnectedTo;
    // A player's: seconds since its last update broadcast.
    float timeSinceUpdate;

private:
    void handOver(NetworkObject* obj, Region* within);
    void updateNeighbourReplicas(NetworkObject* obj);
    void updateWatchedRegions(NetworkObject* obj);
    void broadcastPoseIfNeeded(NetworkObject* obj, float dt);
};
