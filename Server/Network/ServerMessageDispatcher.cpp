#include "Server/Network/ServerMessageDispatcher.h"

#include <cmath>
#include <list>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/NetworkObject.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

namespace {

// Lines that any peer can cause as often as it likes are limited, each kind on its own.
LogLimiter& watcherGoneLog = *new LogLimiter;
LogLimiter& playerGoneLog = *new LogLimiter;
LogLimiter& unknownGoneLog = *new LogLimiter;
LogLimiter& logoutLog = *new LogLimiter;
LogLimiter& logoutHostLog = *new LogLimiter;
// Server messages arrive by datagram too, where the neighbour's address and qport are all that
// vouch for them; a link can be closed and opened again as often as its peer likes.
LogLimiter& linkClosedLog = *new LogLimiter;
LogLimiter& linkWelcomeLog = *new LogLimiter;
LogLimiter& coordinatorWelcomeLog = *new LogLimiter;
LogLimiter& moveOrderLog = *new LogLimiter;
LogLimiter& moveNoPlayerLog = *new LogLimiter;
LogLimiter& moveNoConnectionLog = *new LogLimiter;
LogLimiter& gotControlLog = *new LogLimiter;
LogLimiter& gotPlayerLog = *new LogLimiter;
LogLimiter& playerHealthLog = *new LogLimiter;
LogLimiter& qportZeroLog = *new LogLimiter;
LogLimiter& overwritingSocketLog = *new LogLimiter;

bool holdsOpenConnection(const CommEndpoint* ep) {
    const tcpConnectionPtr& connection = ep->getTcpSocket();
    return connection && connection->is_open();
}

// Calls f with every player of the scene, in list order, until it returns true; that player is
// the result.
template <typename Predicate>
Player* firstPlayer(Predicate f) {
    std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
    if (!players)
        return nullptr;
    for (Transform* t : *players) {
        Player* p = static_cast<Player*>(t);
        if (f(p))
            return p;
    }
    return nullptr;
}

// Every object forgets that it gave the region a replica or told its client to watch it. The
// server on the region's next link may have started anew and know none of them; the replica step
// announces them again there. Without this a link that closes and comes back before a frame runs
// (or is replaced by a new login) would never hear of the objects it already had.
void forgetRegion(Region* region) {
    SceneGraph* scene = SceneGraph::getInstance();
    for (SceneGraphType::SceneGraphType type :
         {SceneGraphType::Player, SceneGraphType::Projectile, SceneGraphType::MotherShip}) {
        std::list<Transform*>* objects = scene->getListOfType(type);
        if (!objects)
            continue;
        for (Transform* t : *objects) {
            ReplicaManager& replication = static_cast<NetworkObject*>(t)->replicaManager;
            replication.regionsToUpdate.remove(region);
            replication.regionsIsConnectedTo.remove(region);
        }
    }
}

// The text of the client's address as its own connection shows it, else as its datagrams do.
bool clientAddressText(CommEndpoint* ep, std::string& host) {
    if (const tcpConnectionPtr& connection = ep->getTcpSocket()) {
        boost::asio::ip::address peer = connection->peerAddress().address();
        if (!peer.is_unspecified()) {  // unspecified: never connected
            host = peer.to_string();
            return true;
        }
    }
    if (boost::asio::ip::udp::endpoint* udp = ep->getUdpEndpoint()) {
        host = udp->address().to_string();
        return true;
    }
    return false;
}

}  // namespace

ServerMessageDispatcher::ServerMessageDispatcher(boost::asio::io_service* ios) : MessageDispatcher(ios) {}

// ---------------------------------------------------------------------------------------------------
// Look-ups
//
// A TCP event's sender is the holder of its connection (TcpConnection::holder, kept by
// CommEndpoint): the watcher, player, region or coordinator that took it last and still holds it.
// As the handlers leave at most one peer holding a connection, that is the peer the scan of the
// watchers, players, regions and coordinator would find, at the same cost with 10 or 10,000 peers.
//
// Every datagram's sender is looked up, and scanning the watchers and players for it costs one
// cache miss per peer. Inside a drain the look-up searches udpIndex_ instead, which files for each
// source address and qport the peer the scan would find first, and so returns what the scan would,
// in one probe however many peers share a qport. Why it cannot go stale:
// - The peers change (a watcher or player added, removed or re-typed, a qport or a connection
//   changed, a region linked) only on the main thread, either outside the drain (the frame's steps,
//   start-up) or inside a handler. Nothing but deliverEvent runs on the main thread during a drain,
//   and the I/O thread only queues events and closes sockets (a closed connection keeps its
//   remembered peer address, which the search reads afresh anyway).
// - Each drain starts with the index marked stale, so changes made between drains are taken in.
// - Every handler that changes what the look-up sees holds a PeerChange around its changes, which
//   marks the index stale at their start and again at their end; the others (steering, pose
//   samples, removals queued for the end of the frame, refused input, and deliverEvent's setting
//   of the sender's UDP address, which the look-up never compares) leave it as it is.
// - A stale index is rebuilt at its next use, also in the middle of a handler (a take-over looks
//   up the client after it has changed the player).
// - A watcher's Additional login appends a new watcher: an index that is up to date files it at
//   once (watcherAdded) instead of going stale, so that a stream of such logins, each of which
//   looks the sender's address and qport up first, costs no rebuild each.
// Outside a drain (tests, tools) the look-up always scans.

void ServerMessageDispatcher::beginDrain() {
    draining_ = true;
    indexBuiltAt_ = peerChanges() - 1;
}

void ServerMessageDispatcher::endDrain() { draining_ = false; }

CommEndpoint* ServerMessageDispatcher::lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint* udpEndpoint,
                                                              uint32_t qport) {
    if (!udpEndpoint)
        return nullptr;
    if (!draining_)
        return scanForUdpSender(udpEndpoint, qport);
    if (!udpIndexCurrent()) {
        udpIndex_.rebuild();
        indexBuiltAt_ = peerChanges();
    }
    return udpIndex_.find(udpEndpoint->address(), qport);
}

void ServerMessageDispatcher::watcherAdded(CommEndpoint* watcher) {
    if (draining_ && udpIndexCurrent())
        udpIndex_.addWatcher(watcher);
    else
        MessageDispatcher::watcherAdded(watcher);
}

CommEndpoint* ServerMessageDispatcher::scanForUdpSender(boost::asio::ip::udp::endpoint* udpEndpoint,
                                                        uint32_t qport) {
    if (CommEndpoint* watcher = Network::getInstance()->getWatcherManager()->findByUdpEndpoint(udpEndpoint, qport))
        return watcher;
    if (Player* player = findPlayer(udpEndpoint, qport))
        return player;
    return RegionHandler::getInstance()->getRegion(udpEndpoint, qport);
}

// A holder whose field was changed past CommEndpoint's operations no longer holds the connection.
CommEndpoint* ServerMessageDispatcher::lookUpCommEndpointTcp(const tcpConnectionPtr& tcpSocket) {
    if (!tcpSocket || !tcpSocket->holder || tcpSocket->holder->getTcpSocket() != tcpSocket)
        return nullptr;
    return tcpSocket->holder;
}

// The address of a player's client is its connection's peer: the connection remembers it, so a
// connection that another thread is closing still answers.
Player* ServerMessageDispatcher::findPlayer(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport) {
    const boost::asio::ip::address& from = udpEndpoint->address();
    return firstPlayer([&](Player* p) {
        return p->qport == qport && p->getTcpSocket() && p->getTcpSocket()->peerAddress().address() == from;
    });
}

// ---------------------------------------------------------------------------------------------------
// Connections and welcomes

bool ServerMessageDispatcher::dispatchClosedConnection(CommEndpoint* sender) {
    // A peer's connection, unless it is the temporary of a connection nobody holds; only a
    // player's changes the players.
    PeerChange change(*this, sender->endpointType != CommEndpointTypes::Unknown,
                      sender->endpointType == CommEndpointTypes::ClientEndpoint);
    sender->deleteTcpSocket();
    switch (sender->endpointType) {
        case CommEndpointTypes::WatcherEndpoint:
            watcherGoneLog.log(LogType::Info, "Watcher Disconnected.\n");
            Network::getInstance()->getWatcherManager()->removeWatcher(sender);
            break;
        case CommEndpointTypes::ServerEndpoint:
            // The region keeps its UDP address and qport; the neighbour check re-opens the link or
            // reports it missing.
            linkClosedLog.log(LogType::Info, "Server closed connection.\n");
            forgetRegion(static_cast<Region*>(sender));
            break;
        case CommEndpointTypes::ClientEndpoint: {
            Player* player = static_cast<Player*>(sender);
            playerGoneLog.log(LogType::Info, "Player Disconnected.\n");
            Network::getInstance()->getSender()->broadcastObjectDestroy(player);
            SceneGraph::getInstance()->addToRemoveList(player);
            break;
        }
        case CommEndpointTypes::CoordinatorEndpoint:
            DebugLog(LogType::Error, "Lost the connection to the coordinator, reconnecting\n");
            coordinatorLost();
            break;
        default:
            unknownGoneLog.log(LogType::Error, "Connected Client with unknown type disconnected\n");
            break;
    }
    return true;
}

// What was queued for the old connection must not reach the new one ahead of the login. A dead
// player handed over on the old connection and not returned before it closed never will be: it is
// handed over again once the coordinator is back (Player::realUpdate, while its link is open).
void ServerMessageDispatcher::coordinatorLost() {
    Network::getInstance()->wantToDeleteEndpoint(&Network::getInstance()->coordinator);
    std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
    if (!players)
        return;
    for (Transform* t : *players) {
        Player* p = static_cast<Player*>(t);
        if (p->isDead && !p->isReplica())
            p->hasSentOffRequestForRespawn = false;
    }
}

bool ServerMessageDispatcher::dispatchServerWelcome(CommEndpoint* sender, Vemtra::ServerWelcome* info) {
    if (sender->endpointType != CommEndpointTypes::ServerEndpoint) {
        notServerLog_.log(LogType::Error, "Got a server login from not a server\n");
        return true;
    }
    Region* region = static_cast<Region*>(sender);
    PeerChange change(*this);
    region->qport = info->qport();  // Region::qport, the neighbour's own
    noteQportInUse(region->qport);
    // The neighbour has taken our login: game state may go over the link from now on.
    if (const tcpConnectionPtr& link = region->getTcpSocket())
        link->takenAsLink = true;
    linkWelcomeLog.log(LogType::Info, "Server connected (id:%lx)\n", static_cast<unsigned long>(region->id));
    return true;
}

bool ServerMessageDispatcher::dispatchConnectToNearBy(CommEndpoint*, Vemtra::ConnectToNearBy*) { return true; }

bool ServerMessageDispatcher::dispatchCoordinatorWelcome(CommEndpoint*, Vemtra::CoordinatorWelcome* info) {
    coordinatorWelcomeLog.log(LogType::Info, "Got coordinator welcome\n");
    Timer::sync_clock(info->has_timestamp() ? info->timestamp() : 0);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Steering and logout

bool ServerMessageDispatcher::dispatchClientUpdate(CommEndpoint* sender, Vemtra::ClientUpdate* info,
                                                   unsigned int qport) {
    if (sender->endpointType == CommEndpointTypes::ClientEndpoint) {
        Player* player = static_cast<Player*>(sender);
        if (info->has_orientation()) {
            Quaternion orientation;
            ProtobufConversion::orientation(&orientation, &info->orientation());
            float length = orientation.normalise();
            if (!std::isfinite(length) || !(length > 1e-8f)) {
                badFloatLog_.log(LogType::Warnings, "Ignoring ClientUpdate with an unusable orientation (id:%llx)\n",
                                 static_cast<unsigned long long>(player->id));
                return true;
            }
            player->orientation = orientation;
        }
        player->boostersOn = info->boosterson();
    }
    return MessageDispatcher::dispatchClientUpdate(sender, info, qport);
}

bool ServerMessageDispatcher::dispatchLogout(CommEndpoint* sender, Vemtra::Logout* logout) {
    if (logout->logoutastype() != LogoutType::Watcher || sender->endpointType != CommEndpointTypes::ClientEndpoint)
        return true;
    Player* player = static_cast<Player*>(sender);
    unsigned long long id = player->id;
    logoutLog.log(LogType::Info, "Got wrong logout from client (id:%llx), changeing to client without a controller\n",
                  id);
    if (sender->temphost.empty() && !clientAddressText(sender, sender->temphost))
        logoutHostLog.log(LogType::Error, "FATAL ERROR in finding logout's host (id:%llx)\n", id);
    PeerChange change(*this);
    // The connection stays open without an owner here; what was queued for it is dropped.
    Network::getInstance()->wantToDeleteEndpoint(sender);
    sender->resetEndpoint(CommEndpointTypes::Unknown);
    addPlayerWhoLacksAClient(player);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Orders from other servers

bool ServerMessageDispatcher::dispatchTransferPlayerTo(CommEndpoint*, Vemtra::TransferPlayerTo* transf) {
    unsigned long long id = transf->playerid();
    moveOrderLog.log(LogType::Info, "Got dispatchTransferPlayerTo (id:%llx)\n", id);
    Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(transf->playerid()));
    if (!obj || obj->type != SceneGraphType::Player) {
        moveNoPlayerLog.log(LogType::Error, "Did not find player to send change server to. player (id:%llx)\n", id);
        return true;
    }
    Player* player = static_cast<Player*>(obj);
    if (!player->getTcpSocket()) {
        moveNoConnectionLog.log(LogType::Error,
                                "Cannot transfer now as we lack tcpsocket to player to send change region to. "
                                "player (id:%llx)\n",
                                id);
        return true;
    }
    // The region id travels in 64 bits; the table's ids are its low 32 bits as a signed number.
    int regionId = static_cast<int32_t>(static_cast<uint32_t>(transf->regionid()));
    RegionHandler* regions = RegionHandler::getInstance();
    Region* region = regions->getRegion(regionId);
    if (!region || region == regions->myself) {
        // Without a region there is no new master to name, and this server's own would leave the
        // player removed here with nobody controlling it.
        badRegionLog_.log(LogType::Error, "Ignoring TransferPlayerTo to %s region %d (id:%llx)\n",
                          region ? "this server's own" : "unknown", regionId, id);
        return true;
    }
    Network* network = Network::getInstance();
    network->getSender()->sendChangeActiveRegionTo(region, player);
    network->getWatcherManager()->playerToWatcher(player, region);
    player->shouldBeDeletedWhenBecommingWatcher = true;
    return true;
}

bool ServerMessageDispatcher::dispatchTransferControl(CommEndpoint* sender, Vemtra::TransferControl* o) {
    if (!acceptableTransfer(*o))
        return true;
    if (o->has_objectinfo()) {
        Vemtra::ObjectInfo info = o->objectinfo();
        dispatchObjectInfo(sender, &info);
    }
    if (o->has_playerinfo())
        gotControlLog.log(LogType::Info, "got control (id:%llx)\n", static_cast<unsigned long long>(o->id()));
    NetworkObject* obj = transferredObject(o->id());
    if (!obj)
        return true;

    obj->setIsReplica(false);
    obj->replicaManager.timeSinceTransfer = 0;
    ProtobufConversion::position(&obj->velocity, &o->data().velocity());
    ProtobufConversion::position(&obj->position, &o->data().position());
    Network::getInstance()->getSender()->broadcastCreateObject(obj);

    if (o->has_playerinfo() && obj->type == SceneGraphType::Player) {
        takeOverPlayer(static_cast<Player*>(obj), o->playerinfo());
        return true;
    }
    Logger::getInstance()->gotControlOverProjectile();
    // A player taken over without word of its client has none here unless its connection is here
    // already; it waits like any other, and goes when nobody comes.
    if (obj->type == SceneGraphType::Player && !static_cast<Player*>(obj)->getTcpSocket())
        addPlayerWhoLacksAClient(static_cast<Player*>(obj));
    return true;
}

bool ServerMessageDispatcher::acceptableTransfer(const Vemtra::TransferControl& o) {
    if (!ProtobufConversion::isFinite(o)) {
        badFloatLog_.log(LogType::Warnings, "Ignoring TransferControl with a value that is not finite (id:%llx)\n",
                         static_cast<unsigned long long>(o.id()));
        return false;
    }
    // Id 0 names the mother ships, which never change hands.
    if (o.id() == 0) {
        badTransferLog_.log(LogType::Error, "Ignoring TransferControl for id 0\n");
        return false;
    }
    return true;
}

NetworkObject* ServerMessageDispatcher::transferredObject(uint64_t id) {
    Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(id));
    if (!obj)
        return nullptr;
    if (obj->type != SceneGraphType::Player && obj->type != SceneGraphType::Projectile) {
        badTransferLog_.log(LogType::Error, "Ignoring TransferControl for an object of type %d (id:%llx)\n",
                            static_cast<int>(obj->type), static_cast<unsigned long long>(id));
        return nullptr;
    }
    return static_cast<NetworkObject*>(obj);
}

void ServerMessageDispatcher::takeOverPlayer(Player* player, const Vemtra::PlayerConnectInfo& info) {
    unsigned long long id = player->id;
    gotPlayerLog.log(LogType::Info, "got control over player (id:%llx)\n", id);
    playerHealthLog.log(LogType::Info, "with health (hp:%f)\n", static_cast<double>(player->health));
    Logger::getInstance()->gotControlOverPlayer();
    player->isDead = false;
    if (info.qport() == 0)
        qportZeroLog.log(LogType::Error, "ERROR!!!!!! qport 0\n");
    CommEndpoint* ep = player;
    PeerChange change(*this);
    ep->qport = info.qport();
    noteQportInUse(ep->qport);
    ep->temphost = info.host();
    // A client connected here already (the coordinator returning the player to the server it died
    // on) stays the player's client: the look-up below compares the playerInfo's host with the
    // connections' addresses, and may miss it (the client's datagrams come from another address,
    // or the host is a name) or find one of its watcher connections instead.
    if (holdsOpenConnection(ep))
        return;

    // The host is taken only as a numeric address: a name would have to be resolved on the game
    // thread. Only the address matters to the look-up; the port is a placeholder.
    boost::system::error_code notNumeric;
    boost::asio::ip::address_v4 host = boost::asio::ip::make_address_v4(info.host(), notNumeric);
    CommEndpoint* client = nullptr;
    if (notNumeric) {
        badHostLog_.log(LogType::Error, "Client host \"%s\" is not an IPv4 address (id:%llx)\n",
                        escapeWireText(info.host()).c_str(), id);
    } else {
        boost::asio::ip::udp::endpoint address(host, 12345);
        client = lookUpCommEndpointUdp(&address, ep->qport);
    }
    attachClient(player, client);
}

void ServerMessageDispatcher::attachClient(Player* player, CommEndpoint* client) {
    CommEndpoint* ep = player;
    if (client && client->endpointType == CommEndpointTypes::WatcherEndpoint) {
        if (ep->getTcpSocket())
            overwritingSocketLog.log(LogType::Error, "ERROR!!!!!! overwriting tcp socket for (id:%llx)\n",
                                     static_cast<unsigned long long>(player->id));
        WatcherManager* watchers = Network::getInstance()->getWatcherManager();
        // A dormant watcher's client has been sent nothing of this server's game yet.
        const bool toldNothing = watchers->isDormant(client);
        ep->copyFromOther(client);
        ep->endpointType = CommEndpointTypes::ClientEndpoint;
        watchers->removeWatcher(client);
        // It may have been waiting for its client (after a logout): it has one now.
        MessageDispatcher::wantToDeleteEndpoint(ep);
        if (toldNothing)
            Network::getInstance()->getSender()->sendPlayerUpdateAboutExistingPlayers(player);
    } else if (client != ep) {
        // Nobody, or a peer that is not this player's client (another player's, a neighbour's):
        // the player waits for its client's Additional login.
        addPlayerWhoLacksAClient(player);
    }
}
