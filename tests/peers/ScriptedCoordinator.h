#pragma once

// A scripted coordinator: it listens on 127.0.0.1 for region servers and, while pumped,
//  - answers a server's NearServer login with a CoordinatorWelcome carrying its wall clock in
//    milliseconds (32 bits), and remembers that server's id (welcomeServers);
//  - returns every dead player a server hands it (a TransferControl) revived: position and
//    velocity set to the spawn values, health to reviveHealth, the ObjectInfo restamped, the
//    connection info kept unless reviveHost replaces the host (reviveDeadPlayers). By default it
//    goes back to the server it came from; with respawnServerId set it goes there instead, and the
//    first server also gets a TransferPlayerTo naming the new one;
//  - records every message; anything else is sent only on demand.
// It closes a connection only when told to (disconnect) and never sends a Ping.
//
// The coordinator program turns on more (all off by default): a delay before a killed player
// (health <= 0) comes back, while a newly logged-in player returns at once; a spawn point per
// server's region; respawning in the next logged-in server instead of the same one; a fresh
// orientation; and forgetting servers whose connection closed, with the players waiting for them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "peers/ScriptedPeer.h"

namespace peers {

class ScriptedCoordinator : public ScriptedPeer {
public:
    explicit ScriptedCoordinator(int port = 0);  // 0: any free port

    int port() const { return listener_->port(); }

    bool welcomeServers = true;
    bool reviveDeadPlayers = true;
    Vec3 spawnPosition;
    Vec3 spawnVelocity;
    float reviveHealth = 100;
    std::string reviveHost;  // when set, replaces the client's host in a returned player's playerInfo
    int respawnServerId = -1;  // -1: the server the player died on
    std::ostream* trace = nullptr;  // where to tell what it does, if anywhere

    double reviveDelaySeconds = 0;         // how long a killed player waits; new players never wait
    std::map<uint32_t, Vec3> spawnPoints;  // by server id; a server without one uses spawnPosition
    bool respawnInNextServer = false;      // with respawnServerId -1: the next logged-in server by id
    bool resetOrientation = false;         // a returned player faces along +z, as a fresh one does

    // Sends the waiting players whose delay is over; the caller pumps in between.
    void returnDuePlayers();
    // Forgets the servers whose connection closed, and the players that were to go back to them.
    void forgetClosedServers();
    // Closes the connection of a logged-in server, which is then forgotten as above.
    void disconnect(uint32_t serverId);
    // The logged-in servers whose connection is open, by id.
    std::vector<uint32_t> connectedServers() const;
    size_t waitingPlayers() const { return waiting_.size(); }

    // What it has done so far.
    struct Counts {
        size_t joined = 0;    // players handed over alive (new logins)
        size_t died = 0;      // players handed over killed
        size_t revived = 0;   // players sent back
        size_t moved = 0;     // of those, sent to another server than the one they came from
        size_t dropped = 0;   // players that could not be sent back
    };
    const Counts& counts() const { return counts_; }

    // Pumps until the server with that id has logged in.
    bool waitForServer(uint32_t serverId, double timeoutSeconds);
    bool hasServer(uint32_t serverId) const { return linkOfServer_.count(serverId) != 0; }

    // Sends any message, or raw bytes, to a logged-in server; throws for an unknown one.
    void send(uint32_t serverId, const google::protobuf::Message& message);
    void sendBytes(uint32_t serverId, const std::string& bytes);
    void sendTransferPlayerTo(uint32_t serverId, uint64_t playerId, uint64_t regionId);

    // The revived copy of a dead player's TransferControl, by the settings above.
    Vemtra::TransferControl revive(const Vemtra::TransferControl& dead) const;
    // The id of the server a TransferControl record came from, or -1.
    int serverOf(const Record& record) const;

protected:
    void handle(const Record& record) override;

private:
    typedef std::chrono::steady_clock Clock;

    // A killed player waiting for its delay.
    struct Waiting {
        Clock::time_point due;
        uint32_t fromServer;
        Vemtra::TransferControl dead;
    };

    void receivePlayer(uint32_t fromServer, const Vemtra::TransferControl& dead);
    void returnPlayer(uint32_t fromServer, const Vemtra::TransferControl& dead);
    uint32_t targetFor(uint32_t fromServer) const;
    Vec3 spawnFor(uint32_t server) const;
    Vemtra::TransferControl reviveAt(const Vemtra::TransferControl& dead, const Vec3& spawn) const;
    bool connected(uint32_t serverId) const;
    void say(const std::string& line);

    std::map<uint32_t, int> linkOfServer_;
    std::deque<Waiting> waiting_;  // in order of arrival, so in order of their due times
    Counts counts_;
};

}  // namespace peers
