#pragma once

#include <cstdint>

#include "Common/Collision/CollisionObject.h"
#include "Common/GameObjects/Transform.h"

// A shot: flies in a straight line, expires after its life, and is destroyed when it hits a player
// or the other team's mother ship. Team, shooter, pose and velocity are set by the factory.
class Projectile : public CollisionObject {
public:
    Projectile(uint32_t serverid, uint32_t objectid);
    explicit Projectile(uint64_t id);

    void init();
    // Moves (or follows its predictor as a replica), then ages; queued for removal once its life
    // is below 0. Nothing is sent when it expires.
    void realUpdate(float dt) override;
    // Hitting a player (any team, alive or dead) or the enemy mother ship: clients are told to
    // destroy it and it is queued for removal. A shot never hits its own shooter.
    void collisionResponse(CollisionObject* other) override;

    static constexpr float LIFETIME = 20.0f;  // seconds
    static constexpr float RADIUS = 1.0f;

    float life;
    Team::Team team;
    // The player that fired it; 0 for a replica that arrived without one.
    uint64_t shooterID;

private:
    bool isHitBy(CollisionObject* other);
    void destroy();
};
