#include "Common/Scene/SceneObjectFactory.h"

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"

SceneObjectFactory* SceneObjectFactory::getInstance() {
    // Created on first use, thread-safely, and never destroyed.
    static SceneObjectFactory* instance = new SceneObjectFactory();
    return instance;
}

SceneObjectFactory::SceneObjectFactory() { init(0); }

void SceneObjectFactory::init(uint32_t sid) {
    serverId = sid;
    lastId = 1;
    lastTeam = Team::Red;
    counterHasWrapped = false;
}

Team::Team SceneObjectFactory::getNextTeam() {
    lastTeam = lastTeam == Team::Red ? Team::Blue : Team::Red;
    return lastTeam;
}

uint64_t SceneObjectFactory::idFor(uint64_t objId) {
    if (objId != 0)
        return objId;
    SceneGraph* scene = SceneGraph::getInstance();
    for (;;) {
        if (++lastId == 0) {
            // Low half 0 would make id 0 for server 0: an object that could never be removed.
            if (!counterHasWrapped)
                DebugPrint("Object id counter wrapped around, skipping ids still in use\n");
            counterHasWrapped = true;
            continue;
        }
        uint64_t id = (static_cast<uint64_t>(serverId) << 32) | lastId;
        // An id still held by an object of the scene (after a wrap, or one of ours that came back
        // from a neighbour) must not take over that object's id map entry.
        if (scene->getOBjectById(static_cast<int64_t>(id)) == nullptr)
            return id;
    }
}

Player* SceneObjectFactory::createAndAttachPlayer(std::string name, Vector3 pos, Quaternion ori, float health,
                                                  Team::Team team, uint64_t objId) {
    if (team == Team::None)
        team = getNextTeam();
    Player* p = new Player(idFor(objId), team, health);
    // Set after construction: the player's own initialisation respawns it at the region centre.
    p->name = std::move(name);
    p->score = 0;
    p->boostersOn = 0;
    p->position = pos;
    p->orientation = ori;
    Game::getInstance()->getCurrentScenegraph()->attach(p);
    return p;
}

Projectile* SceneObjectFactory::createAndAttachProjectile(Vector3 pos, Quaternion ori, Vector3 vel, Team::Team team,
                                                          uint64_t objId, uint64_t shooter_id) {
    Projectile* p = new Projectile(idFor(objId));
    p->position = pos;
    p->velocity = vel;
    p->shooterID = shooter_id;
    p->orientation = ori;
    p->team = team;
    Game::getInstance()->getCurrentScenegraph()->attach(p);
    // Announced once every field is set: the message is built now.
    Network::getInstance()->networkSender->broadcastCreateObject(p);
    return p;
}
