#include "peers/ScriptedCoordinator.h"

#include <stdexcept>

namespace peers {

namespace {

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
    for (const auto& entry : linkOfServer_)
        if (entry.second == record.link)
            return static_cast<int>(entry.first);
    return -1;
}

Vemtra::TransferControl ScriptedCoordinator::revive(const Vemtra::TransferControl& dead) const {
    Vemtra::TransferControl alive = dead;
    setPosition(alive.mutable_data()->mutable_position(), spawnPosition);
    setPosition(alive.mutable_data()->mutable_velocity(), spawnVelocity);
    Vemtra::ObjectInfo* info = alive.mutable_objectinfo();
    setPosition(info->mutable_position(), spawnPosition);
    info->mutable_playerdata()->set_health(reviveHealth);
    info->set_timestamp(static_cast<uint32_t>(wallClockMs()));
    return alive;
}

void ScriptedCoordinator::handle(const Record& record) {
    if (!record.message)
        return;
    if (record.type == LoginFrame) {
        const auto& login = record.as<Vemtra::Login>();
        if (login.logintype() != NearServerLogin || record.link == Record::Datagram)
            return;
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
        returnPlayer(static_cast<uint32_t>(from), dead);
    }
}

void ScriptedCoordinator::returnPlayer(uint32_t fromServer, const Vemtra::TransferControl& dead) {
    uint32_t target = respawnServerId < 0 ? fromServer : static_cast<uint32_t>(respawnServerId);
    if (!hasServer(target)) {
        say("cannot revive player " + std::to_string(dead.id()) + ": server " + std::to_string(target) +
            " is not logged in");
        return;
    }
    send(target, revive(dead));
    if (target != fromServer)
        sendTransferPlayerTo(fromServer, dead.id(), target);
    say("revived player " + std::to_string(dead.id()) + " on server " + std::to_string(target));
}

void ScriptedCoordinator::say(const std::string& line) {
    if (trace)
        *trace << line << std::endl;
}

}  // namespace peers
