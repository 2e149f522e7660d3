#pragma once

// One scripted game client of the bots program. It logs in to its first server, follows every
// ConnectToNearBy (a watcher connection, or a new master for its datagrams), flies the course round
// the world's regions, fires now and then (at an enemy in reach when there is one) and pings its
// master once a second.
//
// A client is never told that its player died, but a dead player is silent: its server broadcasts
// an ObjectUpdate about a living player at least once a second and none about a dead one. So the
// bot takes its player for dead after two seconds without one, and for alive (again) at the first
// one; while dead it neither steers nor fires.

#include <poll.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "peers/ScriptedClient.h"
#include "tools/bots/Course.h"
#include "tools/common/RegionConfig.h"

namespace tools {

// Seconds on the steady clock: the bots' time.
double steadySeconds();

class Bot : public peers::ScriptedClient {
public:
    enum class Phase {
        Connecting,  // not yet logged in
        Dead,        // logged in; waiting for the coordinator to return its player
        Alive,
        Gone         // its master closed the connection
    };

    struct Counts {
        int handOvers = 0;  // changes of master while alive: border crossings
        int deaths = 0;
        int respawns = 0;   // lives after the first
        int shots = 0;      // projectiles the servers announced as its own
        int pings = 0;
        int pongs = 0;
    };

    // Bot number `index` logs in to `home` from the loopback address `from` and writes its event
    // lines to `log`. It flies `course` one way or the other, so that bots of the same home take
    // turns. Now is seconds on a steady clock.
    Bot(int index, const std::string& name, const std::string& from, const RegionInfo& home,
        const std::vector<RegionInfo>& regions, const Course& course, std::ostream& log);

    // Sends what is due: the login, steering, shots, keep-alives and pings.
    void step(double now);

    Phase phase() const { return phase_; }
    bool connected() const { return phase_ == Phase::Dead || phase_ == Phase::Alive; }
    const Counts& counts() const { return counts_; }
    // The round trips in milliseconds measured since the last call.
    std::vector<double> takeRoundTrips();
    // Adds the sockets it reads from, for the caller to wait on all bots at once.
    void addSockets(std::vector<pollfd>& fds);

protected:
    void handle(const peers::Record& record) override;

private:
    // Where one object was last seen, and how fast it moved.
    struct Track {
        Vec3 position, velocity;
        double time = 0;
        bool player = false;
        bool blueTeam = false;
    };

    void tryLogin(double now);
    void checkLife(double now);
    void steer(double now);
    size_t following(size_t waypoint) const;  // the next waypoint in its direction
    void ping(double now);
    void seen(uint64_t objectId, const Vemtra::Position& position, double now);
    void noteProjectile(const Vemtra::ObjectInfo& info);
    void becameAlive(double now);
    bool findShot(double now, Vec3& direction) const;
    Vec3 estimatedPosition(double now) const;
    std::string where(int port) const;
    void say(const std::string& line);

    const RegionInfo home_;
    const std::vector<RegionInfo> regions_;
    const Course& course_;
    std::ostream& log_;
    const int direction_;      // +1 or -1: which way round the course
    const double fireEvery_;   // seconds between shots when no enemy is in reach

    Phase phase_ = Phase::Connecting;
    Counts counts_;
    double nextLogin_ = 0;
    bool hasLived_ = false;
    bool blueTeam_ = false;
    double lastOwnUpdate_ = 0;
    double nextUpdate_ = 0;
    double lastShot_ = 0;
    double aliveSince_ = 0;
    double nextPing_ = 0;
    uint32_t updateSerial_ = 0;
    uint32_t pingSerial_ = 0;
    size_t nextWaypoint_ = 0;
    std::map<uint64_t, Track> tracks_;           // every object seen, its own player included
    std::map<uint32_t, double> pingsInFlight_;   // serial -> time sent
    std::map<uint64_t, double> ownProjectiles_;  // id -> time announced, to count each shot once
    std::vector<double> roundTrips_;
};

}  // namespace tools
