#pragma once

#include "Common/GameObjects/Transform.h"

class Ship;

// The game's entry point: creates the two mother ships at start-up. The scene graph owns them once
// attached; this object never deletes them.
class VemtraEntryPoint {
public:
    VemtraEntryPoint();

    // Creates the red mother ship at (500,0,0) and the blue one at (-500,0,0), both with id 0, and
    // attaches them to the scene graph root. Called once.
    void init();
    // Does nothing.
    void update(float dt);

    Ship* redMother;
    Ship* blueMother;

private:
    static Ship* createMotherShip(Team::Team team, float x);
};
