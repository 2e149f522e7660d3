#pragma once

#include <cstdint>
#include <string>

#include "Common/Collision/CollisionObject.h"
#include "Common/GameObjects/Transform.h"
#include "Common/Network/CommEndpoint.h"

// A player's ship and, at the same time, the peer of its game client. Each update an owned player
// turns the booster bits of its client's last ClientUpdate into thrust, braking and shots; it takes
// damage from projectiles and, once dead, is handed to the coordinator, which later gives control
// back to some region server.
//
// CommEndpoint is not polymorphic and is the second base: a Player* and its CommEndpoint* differ in
// address. Convert between them only with static_cast, and only after checking the type (the
// endpoint's ClientEndpoint, or the object's SceneGraphType::Player).
class Player : public CollisionObject, public CommEndpoint {
public:
    // Booster bits of ClientUpdate.boostersOn, in the ship's own frame. Other bits are ignored and
    // opposite directions cancel.
    enum BoosterBits : uint32_t {
        THRUST_FORWARD = 0x1,  // +z, the direction in which shots leave
        THRUST_BACK = 0x2,     // -z
        THRUST_LEFT = 0x4,     // -x
        THRUST_RIGHT = 0x8,    // +x
        THRUST_UP = 0x10,      // +y
        THRUST_DOWN = 0x20,    // -y
        BRAKE = 1u << 29,
        FIRE = 1u << 30
    };

    static constexpr float RADIUS = 4.0f;
    static constexpr float FULL_HEALTH = 100.0f;
    static constexpr float DAMAGE_PER_HIT = 42.42f;
    static constexpr float MAX_SPEED = 50.0f;              // units per second
    static constexpr float BRAKE_DECELERATION = 10.0f;     // units per second, per second
    static constexpr float FIRE_INTERVAL = 0.5f;           // a shot needs strictly more than this since the last
    static constexpr float SHOT_SPEED = 100.0f;            // relative to the ship
    static constexpr float SILENCE_LIMIT = 15.0f;          // seconds without news before a replica goes

    // The health argument is overridden by respawn(); the replica handler sets a received health
    // afterwards.
    Player(uint32_t serverid, uint32_t objectid, Team::Team team, float health);
    Player(uint64_t id, Team::Team team, float health);
    // Leaves the client's connection open: a watcher made from this peer may still use it.
    ~Player() override = default;

    void init();
    // Full health, at rest at the centre of the own region, facing the default way. Neither
    // revives a dead player nor sends anything.
    void respawn();
    // Steering, braking and firing from boostersOn, which is then cleared: the bits of one
    // ClientUpdate act in one update. A dead player ignores (and keeps) its bits.
    void applyBoosters(float dt);
    // A projectile of anyone else hurts a living player; the third hit from full health kills.
    void collisionResponse(CollisionObject* other) override;
    // Marks the player dead (once) and hands it to the coordinator if that can be done now.
    void justDied();
    // Boosters (owned only), the pending hand-over of a dead player, the silence timeout of a
    // replica, then the network object's prediction, replication and move.
    void realUpdate(float dt) override;

    // Nothing calls these; the scores stay 0.
    void addScore();
    void subScore();

    std::string name;
    Team::Team team;
    int32_t score;
    float health;
    // The latency serial of the client's last ClientUpdate, echoed in ObjectUpdates about it.
    uint32_t last_latency_serial_number;
    uint32_t boostersOn;
    float timeSinceLastShoot;
    // The player is to be removed once its connection has become a watcher.
    bool shouldBeDeletedWhenBecommingWatcher;
    // The dead player has been handed to the coordinator.
    bool hasSentOffRequestForRespawn;
    bool isDead;
    float timeSinceLastHeardFromPlayer;

private:
    static Vector3 thrustOf(uint32_t bits);
    void brake(float dt);
    void fire();
    // The coordinator takes a dead player only while its connection is open, and the hand-over
    // names the client by its UDP address and connection, so all three must exist.
    bool canBeHandedToCoordinator();
    // Queues the hand-over; true once it is queued.
    bool handToCoordinator();
};
