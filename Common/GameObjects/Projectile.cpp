#include "Common/GameObjects/Projectile.h"

#include "Common/GameObjects/Ship.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"

Projectile::Projectile(uint32_t serverid, uint32_t objectid)
    : CollisionObject(serverid, objectid), team(Team::None), shooterID(0) {
    init();
}

Projectile::Projectile(uint64_t id) : CollisionObject(id), team(Team::None), shooterID(0) { init(); }

void Projectile::init() {
    life = LIFETIME;
    setSphere(RADIUS);
    type = SceneGraphType::Projectile;
}

void Projectile::realUpdate(float dt) {
    NetworkObject::realUpdate(dt);
    life -= dt;
    if (life < 0)
        SceneGraph::getInstance()->addToRemoveList(this);
}

void Projectile::collisionResponse(CollisionObject* other) {
    if (isHitBy(other))
        destroy();
}

bool Projectile::isHitBy(CollisionObject* other) {
    // Both mother ships have id 0, so a shooter id of 0 (a replica that arrived without one) names
    // no shooter; otherwise such a shot would pass through the enemy mother ship.
    if (shooterID != 0 && other->id == shooterID)
        return false;
    if (other->type == SceneGraphType::Player)
        return true;
    if (other->type == SceneGraphType::MotherShip)
        return static_cast<Ship*>(other)->team != team;
    return false;
}

void Projectile::destroy() {
    Network::getInstance()->networkSender->broadcastObjectDestroy(this);
    SceneGraph::getInstance()->addToRemoveList(this);
}
