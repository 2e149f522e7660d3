/*
 * Builds a mother ship: both constructors set its kind, team and a collision sphere of RADIUS, and
 * its update does nothing.
 */
#include "Common/GameObjects/Ship.h"

Ship::Ship(int serverid, int objectid, Team::Team team)
    : CollisionObject(static_cast<uint32_t>(serverid), static_cast<uint32_t>(objectid)) {
    init(team);
}

Ship::Ship(long long id, Team::Team team) : CollisionObject(static_cast<uint64_t>(id)) { init(team); }

void Ship::init(Team::Team t) {
    type = SceneGraphType::MotherShip;
    team = t;
    setSphere(RADIUS);
}

void Ship::realUpdate(float) {}
