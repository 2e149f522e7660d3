#pragma once

#include "Common/Collision/CollisionObject.h"
#include "Common/GameObjects/Transform.h"

// A team's mother ship: a large static target. It never moves, predicts, replicates or takes
// damage, and is never sent to peers. The two of them have id 0, so they are never removed.
class Ship : public CollisionObject {
public:
    Ship(int serverid, int objectid, Team::Team team);
    Ship(long long id, Team::Team team);

    void init(Team::Team team);
    // Does nothing: the ship stays where it was put.
    void realUpdate(float dt) override;

    static constexpr float RADIUS = 40.0f;

    Team::Team team;
};
