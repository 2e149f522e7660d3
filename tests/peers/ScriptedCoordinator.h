#pragma once

// A scripted coordinator: it listens on 127.0.0.1 for region servers and, while pumped,
//  - answers a server's NearServer login with a CoordinatorWelcome carrying its wall clock in
//    milliseconds (32 bits), and remembers that server's id (welcomeServers);
//  - returns every dead player a server hands it (a TransferControl) revived: position and
//    velocity set to the spawn values, health to reviveHealth, the ObjectInfo restamped, the
//    connection info kept (reviveDeadPlayers). By default it goes back to the server it came from;
//    with respawnServerId set it goes there instead, and the first server also gets a
//    TransferPlayerTo naming the new one;
//  - records every message; anything else is sent only on demand.
// It never closes a connection and never sends a Ping.

#include <cstdint>
#include <map>
#include <ostream>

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
    int respawnServerId = -1;  // -1: the server the player died on
    std::ostream* trace = nullptr;  // where to tell what it does, if anywhere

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
    void returnPlayer(uint32_t fromServer, const Vemtra::TransferControl& dead);
    void say(const std::string& line);

    std::map<uint32_t, int> linkOfServer_;
};

}  // namespace peers
