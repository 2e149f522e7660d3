#include "Common/GameObjects/Player.h"

#include <algorithm>

#include "Common/Debug/LogLimiter.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"

namespace {

// One line per player's life, and clients log in new players (each starts dead) at their own pace;
// a replica of each goes silent when the neighbour that owned it forgets it.
LogLimiter& diedHandOffLog = *new LogLimiter;
LogLimiter& waitingHandOffLog = *new LogLimiter;
LogLimiter& silentReplicaLog = *new LogLimiter;

}  // namespace

Player::Player(uint32_t serverid, uint32_t objectid, Team::Team team, float health)
    : Player((static_cast<uint64_t>(serverid) << 32) | objectid, team, health) {}

Player::Player(uint64_t id, Team::Team team, float health)
    : CollisionObject(id),
      CommEndpoint(CommEndpointTypes::ClientEndpoint),
      team(team),
      score(0),
      health(health),
      hasSentOffRequestForRespawn(false) {
    init();
}

void Player::init() {
    boostersOn = 0;
    timeSinceLastShoot = 0;
    setSphere(RADIUS);
    respawn();
    isDead = false;
    shouldBeDeletedWhenBecommingWatcher = false;
    type = SceneGraphType::Player;
    timeSinceLastHeardFromPlayer = 0;
    last_latency_serial_number = 0;
}

void Player::respawn() {
    health = FULL_HEALTH;
    velocity = Vector3(0, 0, 0);
    orientation = Quaternion();
    timeSinceLastShoot = 0;
    position = General::getInstance()->getCenterOfCurrentRegion();
}

Vector3 Player::thrustOf(uint32_t bits) {
    Vector3 thrust(0, 0, 0);
    if (bits & THRUST_FORWARD)
        thrust.z += 1;
    if (bits & THRUST_BACK)
        thrust.z -= 1;
    if (bits & THRUST_LEFT)
        thrust.x -= 1;
    if (bits & THRUST_RIGHT)
        thrust.x += 1;
    if (bits & THRUST_UP)
        thrust.y += 1;
    if (bits & THRUST_DOWN)
        thrust.y -= 1;
    return thrust;
}

void Player::brake(float dt) {
    float speed = std::max(velocity.length() - BRAKE_DECELERATION * dt, 0.0f);
    velocity.normalise();
    velocity *= speed;
}

void Player::applyBoosters(float dt) {
    if (isDead)
        return;
    // The orientation comes from the client; a rotation by a quaternion that is not of unit length
    // would also scale the thrust and the shot's speed.
    orientation.normalise();
    if (boostersOn & BRAKE)
        brake(dt);
    // The thrust is a change of velocity per update, not per second.
    velocity += orientation.rotate(thrustOf(boostersOn));
    if (velocity.length() > MAX_SPEED) {
        velocity.normalise();
        velocity *= MAX_SPEED;
    }
    timeSinceLastShoot += dt;
    if ((boostersOn & FIRE) && timeSinceLastShoot > FIRE_INTERVAL) {
        fire();
        timeSinceLastShoot = 0;
    }
    boostersOn = 0;
}

void Player::fire() {
    Vector3 shotVelocity = velocity + orientation.rotate(Vector3(0, 0, 1)) * SHOT_SPEED;
    SceneObjectFactory::getInstance()->createAndAttachProjectile(position, orientation, shotVelocity, team, 0, id);
}

void Player::collisionResponse(CollisionObject* other) {
    if (other->type != SceneGraphType::Projectile)
        return;
    if (static_cast<Projectile*>(other)->shooterID == id)
        return;
    if (isDead)
        return;
    health -= DAMAGE_PER_HIT;
    if (health <= 0)
        justDied();
    Network::getInstance()->networkSender->sendIWasKilled(this, this);
}

void Player::justDied() {
    if (isDead)
        return;
    isDead = true;
    velocity = Vector3(0, 0, 0);
    hasSentOffRequestForRespawn = false;
    if (canBeHandedToCoordinator()) {
        diedHandOffLog.log(LogType::Info, "Sending transfer control from (id:%llx) to coordinator from just died\n",
                           static_cast<unsigned long long>(id));
        hasSentOffRequestForRespawn = handToCoordinator();
    }
}

void Player::realUpdate(float dt) {
    if (!isReplica())
        applyBoosters(dt);
    // A player that died (or logged in dead) before its client had both connections, or while the
    // coordinator was away, is handed over as soon as that can be done.
    if (isDead && !hasSentOffRequestForRespawn && canBeHandedToCoordinator()) {
        waitingHandOffLog.log(LogType::Info, "Sending transfer control of (id:%llx) to coordinator from realUpdate\n",
                              static_cast<unsigned long long>(id));
        hasSentOffRequestForRespawn = handToCoordinator();
    }
    // An owned player's timer is reset by its client's updates and not advanced here.
    if (isReplica())
        timeSinceLastHeardFromPlayer += dt;
    if (timeSinceLastHeardFromPlayer > SILENCE_LIMIT && id != 0) {
        silentReplicaLog.log(LogType::Info, "Removed PLAYER because we havn't heard from it in 15 sec (id:%llx)\n",
                             static_cast<unsigned long long>(id));
        SceneGraph::getInstance()->addToRemoveList(this);
    }
    NetworkObject::realUpdate(dt);
}

bool Player::canBeHandedToCoordinator() {
    const tcpConnectionPtr& coordinatorLink = Network::getInstance()->coordinator.getTcpSocket();
    return getUdpEndpoint() != nullptr && getTcpSocket() && coordinatorLink && coordinatorLink->is_open();
}

bool Player::handToCoordinator() {
    return Network::getInstance()->networkSender->sendTransferControl(this, &Network::getInstance()->coordinator,
                                                                      true);
}

void Player::addScore() {
    score += 1;
    General* general = General::getInstance();
    if (team == Team::Blue)
        general->blueTeamScore += 1;
    else
        general->redTeamScore += 1;
}

void Player::subScore() { score -= 1; }
