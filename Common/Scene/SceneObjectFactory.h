#pragma once

#include <cstdint>
#include <string>

#include "Common/GameObjects/Transform.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

class Player;
class Projectile;

// Creates every player and projectile of the world: hands out their ids and new players' teams and
// attaches each new object to the scene graph. A process-wide singleton, initialised by start-up
// with the server id; main thread only.
//
// An object id of 0 asks for a new id, (serverId << 32) | counter, with one counter for players and
// projectiles that is incremented before use; any other id is kept (replicas and transferred
// objects). A team of None asks for a team: Blue, Red, Blue, ...
class SceneObjectFactory {
public:
    static SceneObjectFactory* getInstance();

    void init(uint32_t sid);

    // The player starts alive with full health (whatever `health` says) at the given pose. Nothing
    // is sent.
    Player* createAndAttachPlayer(std::string name, Vector3 pos, Quaternion ori, float health, Team::Team team,
                                  uint64_t objId);
    // The projectile is announced to every player and watcher, replicas included.
    Projectile* createAndAttachProjectile(Vector3 pos, Quaternion ori, Vector3 vel, Team::Team team, uint64_t objId,
                                          uint64_t shooter_id);
    // The next team of the alternation, recorded in lastTeam.
    Team::Team getNextTeam();

    uint32_t serverId;
    uint32_t lastId;  // the low half of the id handed out last
    Team::Team lastTeam;

private:
    SceneObjectFactory();

    // The id asked for, or a new one when that is 0. A new id never has low half 0 and is never
    // held by an object of the scene.
    uint64_t idFor(uint64_t objId);
    bool counterHasWrapped;
};
