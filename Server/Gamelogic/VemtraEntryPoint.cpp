/*
 * Builds the two mother ships at start-up, one per team on opposite sides of the x axis, and
 * attaches each to the scene graph singleton; update does nothing.
 */
#include "Server/Gamelogic/VemtraEntryPoint.h"

#include "Common/GameObjects/Ship.h"
#include "Common/Scene/SceneGraph.h"

VemtraEntryPoint::VemtraEntryPoint() : redMother(nullptr), blueMother(nullptr) {}

void VemtraEntryPoint::init() {
    redMother = createMotherShip(Team::Red, 500);
    blueMother = createMotherShip(Team::Blue, -500);
}

void VemtraEntryPoint::update(float) {}

Ship* VemtraEntryPoint::createMotherShip(Team::Team team, float x) {
    // Id 0 goes straight to Ship; the ship does not go through SceneObjectFactory.
    Ship* ship = new Ship(0LL, team);
    ship->position = Vector3(x, 0, 0);
    SceneGraph::getInstance()->attach(ship);
    return ship;
}
