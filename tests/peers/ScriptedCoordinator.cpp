/*
 * Plays the coordinator for test servers. It accepts only NearServerLogin logins over TCP, maps
 * each server id to its link, and optionally answers with a CoordinatorWelcome. A TransferControl
 * from a logged-in server goes to receivePlayer, which counts it as joined or died. It then either
 * returns the player at once or queues it in waiting_ until returnDuePlayers finds it due.
 * returnPlayer picks the target server and spawn point, sends a revived copy, and, when the target
 * differs, tells the source server to let go of the player. counts_ tallies the outcomes, and say
 * writes each event to trace.
 */
#include "peers/ScriptedCoordinator.h"

#include <cstdio>
#include <stdexcept>

namespace peers {

namespace {

// The only login type this coordinator records. Other types, and logins that came by datagram, are
// ignored.
const uint32_t NearServerLogin = 2;

}  // namespace

ScriptedCoordinator::ScriptedCoordinator(int port) : ScriptedPeer(false) {
    listener_.reset(new TcpListener(port));
}

bool ScriptedCoordinator::waitForServer(uint32_t serverId, double timeoutSeconds) {
    return pumpUntil([this, serverId] { return hasServer(serverId); }, timeoutSeconds);
}

void ScriptedCoordinator::send(uint32_t serverId, const google::protobuf::Message& message) {
    sendBytes(serverId, frameOf(message));
}

void ScriptedCoordinator::sendBytes(uint32_t serverId, const std::string& bytes) {
    auto found = linkOfServer_.find(serverId);
    // A server whose link has closed but has not been forgotten is still found here; the send
    // itself then throws.
    if (found == linkOfServer_.end())
        throw std::invalid_argument("no server " + std::to_string(serverId) + " logged in");
    link(found->second).send(bytes);
}

void ScriptedCoordinator::sendTransferPlayerTo(uint32_t serverId, uint64_t playerId, uint64_t regionId) {
    Vemtra::TransferPlayerTo order;
    order.set_playerid(playerId);
    order.set_regionid(regionId);
    send(serverId, order);
}

int ScriptedCoordinator::serverOf(const Record& record) const {
    // A linear search over the servers. It gives -1 for a link whose server never logged in.
    for (const auto& entry : linkOfServer_)
        if (entry.second == record.link)
            return static_cast<int>(entry.first);
    return -1;
}

Vemtra::TransferControl ScriptedCoordinator::revive(const Vemtra::TransferControl& dead) const {
    return reviveAt(dead, spawnPosition);
}

Vemtra::TransferControl ScriptedCoordinator::reviveAt(const Vemtra::TransferControl& dead, const Vec3& spawn) const {
    // Works on a copy. The position is set to the spawn point in both data and objectinfo, the
    // velocity to spawnVelocity, and the health to reviveHealth. The timestamp keeps only the low
    // 32 bits of the wall clock.
    Vemtra::TransferControl alive = dead;
    setPosition(alive.mutable_data()->mutable_position(), spawn);
    setPosition(alive.mutable_data()->mutable_velocity(), spawnVelocity);
    Vemtra::ObjectInfo* info = alive.mutable_objectinfo();
    setPosition(info->mutable_position(), spawn);
    if (resetOrientation)
        setOrientation(info->mutable_orientation(), Quat());
    info->mutable_playerdata()->set_health(reviveHealth);
    info->set_timestamp(static_cast<uint32_t>(wallClockMs()));
    if (!reviveHost.empty() && alive.has_playerinfo())
        alive.mutable_playerinfo()->set_host(reviveHost);
    return alive;
}

void ScriptedCoordinator::handle(const Record& record) {
    if (!record.message)
        return;
    if (record.type == LoginFrame) {
        const auto& login = record.as<Vemtra::Login>();
        if (login.logintype() != NearServerLogin || record.link == Record::Datagram)
            return;
        // A repeated login with the same id maps it to the latest link.
        linkOfServer_[login.serverid()] = record.link;
        say("server " + std::to_string(login.serverid()) + " logged in");
        if (welcomeServers) {
            Vemtra::CoordinatorWelcome welcome;
            welcome.set_timestamp(static_cast<uint32_t>(wallClockMs()));
            link(record.link).sendMessage(welcome);
        }
    } else if (record.type == TransferControlFrame && reviveDeadPlayers) {
        int from = serverOf(record);
        const auto& dead = record.as<Vemtra::TransferControl>();
        if (from < 0 || !dead.has_objectinfo()) {
            say("ignored a TransferControl without a known server or an ObjectInfo");
            return;
        }
        receivePlayer(static_cast<uint32_t>(from), dead);
    }
}

namespace {

std::string decimals(double value, int places) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

}  // namespace

// A player handed over alive has just logged in (it starts dead but with full health) and goes
// back at once; a killed one waits for the delay.
void ScriptedCoordinator::receivePlayer(uint32_t fromServer, const Vemtra::TransferControl& dead) {
    float health = dead.objectinfo().playerdata().health();
    std::string who = "player " + hexId(dead.id());
    // A live player goes back at once, whatever the delay. With reviveDelaySeconds 3 and health 0,
    // the player is queued due three seconds from now.
    if (health > 0) {
        ++counts_.joined;
        say(who + " joined on server " + std::to_string(fromServer));
    } else {
        ++counts_.died;
        say(who + " died on server " + std::to_string(fromServer) + " (health " + decimals(health, 2) + ")" +
            (reviveDelaySeconds > 0 ? ", back in " + decimals(reviveDelaySeconds, 1) + " s" : ""));
    }
    if (health > 0 || reviveDelaySeconds <= 0) {
        returnPlayer(fromServer, dead);
        return;
    }
    // Converts the fractional seconds to the steady clock's tick unit.
    auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(reviveDelaySeconds));
    waiting_.push_back(Waiting{Clock::now() + delay, fromServer, dead});
}

void ScriptedCoordinator::returnDuePlayers() {
    Clock::time_point now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        // Copied before erase, which invalidates the iterator.
        Waiting due = *it;
        it = waiting_.erase(it);
        returnPlayer(due.fromServer, due.dead);
    }
}

void ScriptedCoordinator::disconnect(uint32_t serverId) {
    auto found = linkOfServer_.find(serverId);
    if (found == linkOfServer_.end())
        throw std::invalid_argument("no server " + std::to_string(serverId) + " logged in");
    // Closing first makes forgetClosedServers remove this server and drop its queued players in
    // the same call.
    link(found->second).close();
    forgetClosedServers();
}

// Catches links closed by disconnect as well as links the server closed itself.
void ScriptedCoordinator::forgetClosedServers() {
    for (auto it = linkOfServer_.begin(); it != linkOfServer_.end();) {
        if (!linkClosed(it->second)) {
            ++it;
            continue;
        }
        uint32_t server = it->first;
        it = linkOfServer_.erase(it);
        say("server " + std::to_string(server) + " disconnected");
        // Its dead players went with it: nobody could let go of them there.
        for (auto w = waiting_.begin(); w != waiting_.end();) {
            if (w->fromServer != server) {
                ++w;
                continue;
            }
            say("dropped player " + hexId(w->dead.id()) + ": server " + std::to_string(server) + " went away");
            ++counts_.dropped;
            w = waiting_.erase(w);
        }
    }
}

std::vector<uint32_t> ScriptedCoordinator::connectedServers() const {
    std::vector<uint32_t> ids;
    for (const auto& entry : linkOfServer_)
        if (!linkClosed(entry.second))
            ids.push_back(entry.first);
    return ids;
}

bool ScriptedCoordinator::connected(uint32_t serverId) const {
    auto found = linkOfServer_.find(serverId);
    return found != linkOfServer_.end() && !linkClosed(found->second);
}

uint32_t ScriptedCoordinator::targetFor(uint32_t fromServer) const {
    // A non-negative respawnServerId overrides every other choice.
    if (respawnServerId >= 0)
        return static_cast<uint32_t>(respawnServerId);
    if (!respawnInNextServer)
        return fromServer;
    // The map keeps ids ordered, so for connected servers 1, 3 and 5: from 3 gives 5, from 4 gives
    // 5, and from 5 wraps to 1.
    std::vector<uint32_t> ids = connectedServers();  // ascending
    for (uint32_t id : ids)
        if (id > fromServer)
            return id;
    return ids.empty() ? fromServer : ids.front();  // wraps round; the same one if it is alone
}

Vec3 ScriptedCoordinator::spawnFor(uint32_t server) const {
    auto found = spawnPoints.find(server);
    return found == spawnPoints.end() ? spawnPosition : found->second;
}

void ScriptedCoordinator::returnPlayer(uint32_t fromServer, const Vemtra::TransferControl& dead) {
    uint32_t target = targetFor(fromServer);
    // The player is counted as dropped, not queued again.
    if (!connected(target)) {
        say("cannot revive player " + hexId(dead.id()) + ": server " + std::to_string(target) +
            " is not logged in");
        ++counts_.dropped;
        return;
    }
    // send throws on a server not logged in or a closed connection; the player is then dropped.
    try {
        send(target, reviveAt(dead, spawnFor(target)));
    } catch (const std::exception& e) {
        say("cannot revive player " + hexId(dead.id()) + ": " + e.what());
        ++counts_.dropped;
        return;
    }
    ++counts_.revived;
    say("revived player " + hexId(dead.id()) + " on server " + std::to_string(target));
    // Revived in place: there is no handover.
    if (target == fromServer)
        return;
    // The server it came from lets go of its dead copy and sends the client on.
    ++counts_.moved;
    // A failure here is only reported; the revive and the move stay counted.
    try {
        sendTransferPlayerTo(fromServer, dead.id(), target);
        say("moved player " + hexId(dead.id()) + " from server " + std::to_string(fromServer) + " to server " +
            std::to_string(target));
    } catch (const std::exception& e) {
        say("cannot tell server " + std::to_string(fromServer) + " to let go of player " + hexId(dead.id()) + ": " +
            e.what());
    }
}

void ScriptedCoordinator::say(const std::string& line) {
    // With no trace set, nothing is written.
    if (trace)
        *trace << line << std::endl;
}

}  // namespace peers
