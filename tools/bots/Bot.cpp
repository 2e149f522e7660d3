#include "tools/bots/Bot.h"

#include <chrono>
#include <cstdio>

namespace tools {

namespace {

const double UpdateInterval = 1.0 / 30;   // a ClientUpdate acts for one frame of about 34 ms
const double KeepAliveInterval = 0.5;     // while dead: only keep the server's idea of our address
const double SilenceOfTheDead = 2.0;      // a living player is updated at least once a second
const double PingInterval = 1.0;
const double LoginRetry = 1.0;
const double ShotCoolDown = 0.6;          // the server fires at most every half second
const double HoldFire = 3.0;              // no shots this long after a spawn: no spawn camping
const float EnemyReach = 150;             // only enemies this close, and in front, are aimed at
const double TrackAge = 1.5;              // nor those not heard of for longer
const float ShotFlight = 1.5f;            // nor those a shot would take longer to reach
const float FrontCosine = 0.5;            // in front: within 60 degrees of the flight direction
const float ArrivalDistance = 30;         // a waypoint this close counts as reached
const double MinVelocitySpan = 0.1;       // seconds between the samples a velocity is taken from
const float TeleportDistance = 100;       // a jump this far is a respawn, not a movement

const uint32_t ThrustForward = 0x1;
const uint32_t Fire = 1u << 30;

const uint32_t PlayerObject = 0;  // the objectType of an ObjectInfo
const uint32_t ProjectileObject = 1;

Vec3 vecOf(const Vemtra::Position& p) { return Vec3{p.x(), p.y(), p.z()}; }

std::string pointText(const Vec3& p) {
    char text[96];
    std::snprintf(text, sizeof text, "(%.0f,%.0f,%.0f)", p.x, p.y, p.z);
    return text;
}

std::string hexId(uint64_t id) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
    return text;
}

}  // namespace

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Bot::Bot(int index, const std::string& name, const std::string& from, const RegionInfo& home,
         const std::vector<RegionInfo>& regions, const Course& course, std::ostream& log)
    : ScriptedClient(name, from),
      home_(home),
      regions_(regions),
      course_(course),
      log_(log),
      direction_((static_cast<size_t>(index) / regions.size()) % 2 == 0 ? 1 : -1),
      fireEvery_(2.0 + 0.37 * (index % 5)) {  // bots that fire at different moments
    recordLimit = 500;  // a bot reads its messages as they come; old ones only cost memory
}

std::vector<double> Bot::takeRoundTrips() {
    std::vector<double> taken;
    taken.swap(roundTrips_);
    return taken;
}

void Bot::step(double now) {
    switch (phase_) {
        case Phase::Connecting:
            tryLogin(now);
            return;
        case Phase::Gone:
            return;
        case Phase::Dead:
        case Phase::Alive:
            break;
    }
    if (!isConnectedTo(masterPort)) {
        say("lost its connection to " + where(masterPort));
        phase_ = Phase::Gone;
        return;
    }
    if (id == 0)
        return;  // the Welcome has not come yet
    checkLife(now);
    steer(now);
    ping(now);
}

void Bot::tryLogin(double now) {
    if (now < nextLogin_)
        return;
    if (loginFirst(home_.port, 0.5)) {
        phase_ = Phase::Dead;  // a new player starts dead
        return;
    }
    if (nextLogin_ == 0)
        say("cannot reach " + where(home_.port) + " yet; trying again every second");
    nextLogin_ = now + LoginRetry;
}

void Bot::checkLife(double now) {
    if (phase_ == Phase::Alive && now - lastOwnUpdate_ > SilenceOfTheDead) {
        phase_ = Phase::Dead;
        ++counts_.deaths;
        say("died near " + pointText(estimatedPosition(lastOwnUpdate_)));
    }
}

void Bot::becameAlive(double now) {
    Track& self = tracks_[id];
    self.velocity = Vec3();
    if (hasLived_)
        ++counts_.respawns;
    phase_ = Phase::Alive;
    aliveSince_ = now;
    // Start the course at the waypoint after the one nearest the spawn point.
    nextWaypoint_ = following(course_.nearest(self.position));
    say(std::string(hasLived_ ? "respawned" : "alive") + " at " + pointText(self.position) + " on " + where(masterPort));
    hasLived_ = true;
}

size_t Bot::following(size_t waypoint) const {
    long size = static_cast<long>(course_.size());
    return static_cast<size_t>((static_cast<long>(waypoint) + size + direction_) % size);
}

void Bot::steer(double now) {
    if (now < nextUpdate_)
        return;
    if (phase_ != Phase::Alive) {
        // Keeps the server's idea of our address; the very first datagram gives it, and only then
        // is the new player handed to the coordinator.
        sendClientUpdate(0, Quat(), updateSerial_++);
        nextUpdate_ = now + KeepAliveInterval;
        return;
    }
    nextUpdate_ = now + UpdateInterval;
    Vec3 position = estimatedPosition(now);
    if (length(course_.waypoint(nextWaypoint_) - position) < ArrivalDistance)
        nextWaypoint_ = following(nextWaypoint_);
    Vec3 heading = steerTowards(position, tracks_[id].velocity, course_.waypoint(nextWaypoint_));
    uint32_t boosters = ThrustForward;
    bool mayFire = now - aliveSince_ >= HoldFire;
    Vec3 aim;
    if (mayFire && now - lastShot_ > ShotCoolDown && findShot(now, aim)) {
        heading = aim;
        boosters |= Fire;
        lastShot_ = now;
    } else if (mayFire && now - lastShot_ > fireEvery_) {
        boosters |= Fire;  // straight ahead
        lastShot_ = now;
    }
    sendClientUpdate(boosters, lookAlong(heading), updateSerial_++);
}

// The nearest enemy in reach and in front that a shot can meet; false when there is none.
bool Bot::findShot(double now, Vec3& direction) const {
    const Track& self = tracks_.at(id);
    Vec3 position = estimatedPosition(now);
    Vec3 front = normalized(self.velocity);
    float best = EnemyReach;
    bool found = false;
    for (const auto& entry : tracks_) {
        const Track& other = entry.second;
        if (entry.first == id || !other.player || other.blueTeam == blueTeam_ || now - other.time > TrackAge)
            continue;
        Vec3 target = other.position + other.velocity * static_cast<float>(now - other.time);
        float distance = length(target - position);
        bool inFront = dot(front, target - position) > FrontCosine * distance;
        Vec3 aim;
        if (distance < best && inFront && aimAt(position, self.velocity, target, other.velocity, ShotFlight, aim)) {
            best = distance;
            direction = aim;
            found = true;
        }
    }
    return found;
}

void Bot::ping(double now) {
    if (now < nextPing_)
        return;
    nextPing_ = now + PingInterval;
    pingsInFlight_[pingSerial_] = now;
    sendPing(pingSerial_++);
    ++counts_.pings;
    // A ping not answered within ten seconds is lost.
    for (auto it = pingsInFlight_.begin(); it != pingsInFlight_.end();)
        it = now - it->second > 10 ? pingsInFlight_.erase(it) : std::next(it);
    for (auto it = ownProjectiles_.begin(); it != ownProjectiles_.end();)
        it = now - it->second > 30 ? ownProjectiles_.erase(it) : std::next(it);  // a shot lives 20 s
}

void Bot::addSockets(std::vector<pollfd>& fds) {
    fds.push_back(pollfd{udp_->fd(), POLLIN, 0});
    for (int i = 0; i < linkCount(); ++i)
        if (!linkClosed(i))
            fds.push_back(pollfd{link(i).fd(), POLLIN, 0});
}

Vec3 Bot::estimatedPosition(double now) const {
    auto found = tracks_.find(id);
    if (found == tracks_.end())
        return home_.centre();
    const Track& self = found->second;
    return self.position + self.velocity * static_cast<float>(now - self.time);
}

void Bot::seen(uint64_t objectId, const Vemtra::Position& position, double now) {
    Track& track = tracks_[objectId];
    Vec3 p = vecOf(position);
    double span = now - track.time;
    if (track.time == 0 || length(p - track.position) > TeleportDistance) {
        track.velocity = Vec3();
    } else if (span >= MinVelocitySpan) {
        track.velocity = (p - track.position) * static_cast<float>(1 / span);
    } else {
        return;  // too close to the last sample to tell a speed: keep that one as the reference
    }
    track.position = p;
    track.time = now;
}

void Bot::noteProjectile(const Vemtra::ObjectInfo& info) {
    if (!info.has_projectiledata() || info.projectiledata().shooterid() != id || id == 0)
        return;
    if (ownProjectiles_.emplace(info.id(), steadySeconds()).second)
        ++counts_.shots;
}

void Bot::handle(const peers::Record& record) {
    int masterBefore = masterPort;
    ScriptedClient::handle(record);
    if (!record.message)
        return;
    double now = steadySeconds();
    switch (record.type) {
        case peers::WelcomeFrame: {
            const auto& welcome = record.as<Vemtra::Welcome>();
            blueTeam_ = welcome.playerdata().blueteam();
            say("logged in to " + where(masterPort) + " as player " + hexId(id) + " (qport " + std::to_string(qport) +
                ", " + (blueTeam_ ? "blue" : "red") + " team)");
            break;
        }
        case peers::ObjectInfoFrame: {
            const auto& info = record.as<Vemtra::ObjectInfo>();
            if (info.objecttype() == ProjectileObject) {
                noteProjectile(info);
                break;
            }
            seen(info.id(), info.position(), now);
            Track& track = tracks_[info.id()];
            track.player = info.objecttype() == PlayerObject;
            track.blueTeam = info.playerdata().blueteam();
            break;
        }
        case peers::ObjectUpdateFrame: {
            const auto& update = record.as<Vemtra::ObjectUpdate>();
            if (update.has_position())
                seen(update.id(), update.position(), now);
            if (update.id() == id && id != 0) {
                lastOwnUpdate_ = now;
                if (phase_ == Phase::Dead)
                    becameAlive(now);
            }
            break;
        }
        case peers::ObjectDestroyFrame:
            tracks_.erase(record.as<Vemtra::ObjectDestroy>().id());
            break;
        case peers::ConnectToNearByFrame:
            // A living player crossed a border; a dead one is to come back on another server.
            if (masterPort != masterBefore && phase_ == Phase::Alive) {
                ++counts_.handOvers;
                say("handed over to " + where(masterPort));
            } else if (masterPort != masterBefore) {
                say("to come back on " + where(masterPort));
            }
            break;
        case peers::PongFrame: {
            auto sent = pingsInFlight_.find(record.as<Vemtra::Pong>().ping_serial_num());
            if (sent != pingsInFlight_.end()) {
                ++counts_.pongs;
                roundTrips_.push_back((now - sent->second) * 1000);
                pingsInFlight_.erase(sent);
            }
            break;
        }
        default:
            break;
    }
}

std::string Bot::where(int port) const {
    for (const RegionInfo& r : regions_)
        if (r.port == port)
            return r.host + ":" + std::to_string(port) + " (region " + std::to_string(r.id) + ")";
    return "port " + std::to_string(port);
}

void Bot::say(const std::string& line) { log_ << name << ": " << line << std::endl; }

}  // namespace tools
