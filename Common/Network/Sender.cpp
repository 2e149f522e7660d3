/*
 * Builds game messages from scene objects and queues them on one of two message senders, which
 * flush once a frame. getCorrectSender picks the server sender for servers and the coordinator and
 * the client sender for everyone else, while broadcasts always go to the client sender. Object
 * updates and infos reuse two kept messages that are refilled on every call, so each must be
 * queued before the next one is built. sendMessages collects the players and awake watchers as
 * broadcast recipients, then flushes broadcasts, server queues and client queues in that order.
 * Logout and Ping bypass the queues and are written at once.
 */
#include "Common/Network/Sender.h"

#include <future>
#include <list>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

namespace {

// Null for any non-player, so a caller can test and cast in one step.
Player* asPlayer(Transform* obj) {
    return obj->type == SceneGraphType::Player ? static_cast<Player*>(obj) : nullptr;
}

void fillPosition(Vemtra::Position* p, const Vector3& v) { ProtobufConversion::position(p, &v); }

// isYourNewMaster tells the client to make the region its master (true) or only to watch it
// (false); the box sent is the region's min and max corners.
Vemtra::ConnectToNearBy connectToNearByOf(Region* region, bool isYourNewMaster) {
    Vemtra::ConnectToNearBy connect;
    connect.set_host(region->host);
    connect.set_port(region->port);
    connect.set_isyournewmaster(isYourNewMaster);
    fillPosition(connect.mutable_min(), region->min);
    fillPosition(connect.mutable_max(), region->max);
    return connect;
}

}  // namespace

Sender::Sender(MessageSender* clientSender, MessageSender* serverSender)
    : clientSender(clientSender), serverSender(serverSender), latency_serial_counter(0) {}

// An Unknown type is only reported; the message is still queued on the client sender.
MessageSender* Sender::getCorrectSender(CommEndpoint* ep) {
    switch (ep->endpointType) {
    case CommEndpointTypes::ServerEndpoint:
    case CommEndpointTypes::CoordinatorEndpoint:
        return serverSender;
    case CommEndpointTypes::Unknown:
        DebugLog(LogType::Error, "Error sending to an unknown endpoint type\n");
        return clientSender;
    default:
        return clientSender;
    }
}

// The pose and, for a player, the latency serial its client sent last; the message sender stamps it.
Vemtra::ObjectUpdate& Sender::objectUpdateOf(Transform* obj) {
    // Clear() empties the kept message so that no field of the previous object carries over; only
    // players get a latency serial, so other objects carry none.
    Vemtra::ObjectUpdate& update = objectUpdate_;
    update.Clear();
    update.set_id(obj->id);
    fillPosition(update.mutable_position(), obj->position);
    ProtobufConversion::orientation(update.mutable_orientation(), &obj->orientation);
    if (Player* player = asPlayer(obj))
        update.set_latency_serial_num(player->last_latency_serial_number);
    return update;
}

Vemtra::ObjectInfo& Sender::objectInfoOf(Transform* obj) {
    // Cleared first for the same reason; fillInObjectInfo then sets the fields that the object's
    // type needs.
    objectInfo_.Clear();
    fillInObjectInfo(&objectInfo_, obj);
    return objectInfo_;
}

// ---------------------------------------------------------------------------------------------
// Used by the server

void Sender::sendServerWelcome(unsigned int qport, CommEndpoint* receiver) {
    Vemtra::ServerWelcome welcome;
    welcome.set_qport(qport);
    getCorrectSender(receiver)->queue(welcome, receiver);
}

void Sender::sendServerLogin(uint32_t myServerId, CommEndpoint* receiver) {
    Vemtra::Login login;
    login.set_logintype(LoginType::NearServer);
    login.set_serverid(myServerId);
    // The own qport is read from the Network singleton, so Network::init must have drawn it before
    // the first login is sent.
    login.set_qport(Network::getInstance()->myQport);
    login.set_timestamp(Timer::getCurSyncedTime());
    getCorrectSender(receiver)->queue(login, receiver);
}

void Sender::sendWelcome(Player* p) {
    CommEndpoint* ep = p;
    // A wrong endpoint type is only reported; the welcome is still built and queued.
    if (ep->endpointType != CommEndpointTypes::ClientEndpoint && ep->endpointType != CommEndpointTypes::WatcherEndpoint)
        DebugLog(LogType::Error, "Sending welcome to wrong type\n");
    Region* myself = RegionHandler::getInstance()->myself;
    if (!myself) {
        // Start-up refuses to run without an own region; nothing sensible can be sent without it.
        DebugLog(LogType::Error, "Error no own region to welcome (id:%llx) to\n", static_cast<unsigned long long>(p->id));
        return;
    }
    Vemtra::Welcome welcome;
    welcome.set_id(p->id);
    // The client learns its qport from its endpoint, which must hold it before the welcome is
    // built.
    welcome.set_qport(ep->qport);
    ProtobufConversion::playerData(welcome.mutable_playerdata(), p);
    fillPosition(welcome.mutable_min(), myself->min);
    fillPosition(welcome.mutable_max(), myself->max);
    getCorrectSender(ep)->queue(welcome, ep);
}

void Sender::sendPlayerUpdateAboutExistingPlayers(CommEndpoint* p) {
    // With no player list in the scene nothing is sent; otherwise p gets one ObjectInfo per
    // player, its own included.
    std::list<Transform*>* players = Game::getInstance()->getCurrentScenegraph()->getListOfType(SceneGraphType::Player);
    if (!players)
        return;
    for (Transform* player : *players)
        sendCreateObject(player, p);
}

void Sender::sendCreateObject(Transform* obj, CommEndpoint* receiver) {
    // The returned reference to the kept message is only valid until the next objectInfoOf call,
    // which is why it is queued straight away.
    getCorrectSender(receiver)->queue(objectInfoOf(obj), receiver);
}

void Sender::broadcastCreateObject(Transform* obj) {
    clientSender->broadcast(objectInfoOf(obj));
}

void Sender::sendUpdateObject(Transform* obj, CommEndpoint* receiver) {
    getCorrectSender(receiver)->queue(objectUpdateOf(obj), receiver);
}

void Sender::broadcastUpdateObject(Transform* obj) {
    clientSender->broadcast(objectUpdateOf(obj));
}

void Sender::sendObjectDestroy(Transform* obj, CommEndpoint* receiver) {
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(obj->id);
    getCorrectSender(receiver)->queue(destroy, receiver);
}

void Sender::broadcastObjectDestroy(Transform* obj) {
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(obj->id);
    // The object's type is passed along so that the broadcast can choose its transport by it.
    clientSender->broadcast(destroy, obj->type);
}

void Sender::sendChangeActiveRegionTo(Region* regionWhichIsNewMaster, CommEndpoint* receiver) {
    if (!regionWhichIsNewMaster) {
        DebugLog(LogType::Error, "Error no region to make the client's master\n");
        return;
    }
    Vemtra::ConnectToNearBy connect = connectToNearByOf(regionWhichIsNewMaster, true);
    getCorrectSender(receiver)->queue(connect, receiver);
}

void Sender::sendConnectToAsWatcher(Region* serverToConnectTo, CommEndpoint* receiver) {
    if (!serverToConnectTo) {
        DebugLog(LogType::Error, "Error no region for the client to watch\n");
        return;
    }
    Vemtra::ConnectToNearBy connect = connectToNearByOf(serverToConnectTo, false);
    getCorrectSender(receiver)->queue(connect, receiver);
}

// The receiving server finds the client's connection by its qport and host address, so a player's
// hand-over without a host would leave the client unreachable: it waits until the host is known.
bool Sender::sendTransferControl(Transform* obj, CommEndpoint* receiver, bool shouldSendObjectInfo) {
    // Every object gets its pose and velocity; the player block is filled only after the host is
    // known, so a failure queues nothing.
    Vemtra::TransferControl transfer;
    transfer.set_id(obj->id);
    fillPosition(transfer.mutable_data()->mutable_position(), obj->position);
    fillPosition(transfer.mutable_data()->mutable_velocity(), obj->velocity);
    if (Player* player = asPlayer(obj)) {
        CommEndpoint* client = player;
        std::string host;
        if (!clientHostText(client, host)) {
            DebugLog(LogType::Error, "Error no host address of (id:%llx) to transfer control with\n",
                     static_cast<unsigned long long>(obj->id));
            return false;
        }
        transfer.mutable_playerinfo()->set_qport(client->qport);
        transfer.mutable_playerinfo()->set_host(host);
    }
    if (shouldSendObjectInfo)
        fillInObjectInfo(transfer.mutable_objectinfo(), obj);
    getCorrectSender(receiver)->queue(transfer, receiver);
    return true;
}

void Sender::fillInObjectInfo(Vemtra::ObjectInfo* info, Transform* obj) {
    info->set_id(obj->id);
    // Only players get playerdata and only projectiles get projectiledata; any other type carries
    // just id, type, pose and timestamp.
    info->set_objecttype(static_cast<uint32_t>(obj->type));
    ProtobufConversion::orientation(info->mutable_orientation(), &obj->orientation);
    fillPosition(info->mutable_position(), obj->position);
    info->set_timestamp(Timer::getCurSyncedTime());
    if (obj->type == SceneGraphType::Player) {
        ProtobufConversion::playerData(info->mutable_playerdata(), static_cast<Player*>(obj));
    } else if (obj->type == SceneGraphType::Projectile) {
        Projectile* projectile = static_cast<Projectile*>(obj);
        Vemtra::ProjectileData* data = info->mutable_projectiledata();
        fillPosition(data->mutable_velocity(), projectile->velocity);
        // The team is sent as a flag: Blue gives true, and every other team gives false.
        data->set_blueteam(projectile->team == Team::Blue);
        data->set_shooterid(projectile->shooterID);
    }
}

void Sender::sendIWasKilled(Player*, CommEndpoint*) {}

void Sender::wantToDeleteEndpoint(CommEndpoint* endpoint) {
    // Either sender may be null here; a null one is skipped.
    if (clientSender)
        clientSender->wantToDeleteEndpoint(endpoint);
    if (serverSender)
        serverSender->wantToDeleteEndpoint(endpoint);
}

// The recipients are every player of the scene in its list order (replicas included), then every
// awake watcher in the order it woke: a dormant watcher costs the send step nothing.
void Sender::sendMessages() {
    // The list is rebuilt from the current scene every frame, so a player that left since the last
    // frame is not in it.
    broadcastRecipients_.clear();
    if (std::list<Transform*>* players =
            Game::getInstance()->getCurrentScenegraph()->getListOfType(SceneGraphType::Player)) {
        // Every entry of the Player list is treated as a Player; the cast relies on the scene
        // listing only players there.
        for (Transform* player : *players)
            broadcastRecipients_.push_back(static_cast<Player*>(player));
    }
    // With no watcher manager, only players receive broadcasts.
    if (WatcherManager* watchers = Network::getInstance()->watcherManager)
        broadcastRecipients_.insert(broadcastRecipients_.end(), watchers->awake.begin(), watchers->awake.end());

    // Broadcasts go first, then server queues, then client queues; broadcasts reach only this
    // frame's recipients, so a watcher that went dormant before this point gets none.
    clientSender->sendQueuedBroadcastMessages(broadcastRecipients_);
    serverSender->sendQueuedMessages();
    clientSender->sendQueuedMessages();
}

bool Sender::clientHostText(CommEndpoint* ep, std::string& host) {
    // The UDP address wins when both are present: a client with its UDP address set is known by it
    // even if it also has a TCP connection.
    if (boost::asio::ip::udp::endpoint* udp = ep->getUdpEndpoint()) {
        host = udp->address().to_string();
        return true;
    }
    const tcpConnectionPtr& connection = ep->getTcpSocket();
    if (!connection)
        return false;
    boost::asio::ip::address peer = connection->peerAddress().address();
    if (peer.is_unspecified())  // never connected
        return false;
    host = peer.to_string();
    return true;
}

// ---------------------------------------------------------------------------------------------
// For client programs

void Sender::sendLogin(std::string playerName, CommEndpoint* receiver) {
    Vemtra::Login login;
    login.set_logintype(LoginType::First);
    login.set_name(playerName);
    getCorrectSender(receiver)->queue(login, receiver);
}

void Sender::sendAdditionalLogin(std::string playerName, unsigned int qport, CommEndpoint* receiver) {
    Vemtra::Login login;
    login.set_logintype(LoginType::Additional);
    login.set_name(playerName);
    login.set_qport(qport);
    getCorrectSender(receiver)->queue(login, receiver);
}

void Sender::sendClientData(Quaternion* orientation, unsigned int boosters, CommEndpoint* receiver) {
    Vemtra::ClientUpdate update;
    ProtobufConversion::orientation(update.mutable_orientation(), orientation);
    update.set_boosterson(boosters);
    getCorrectSender(receiver)->queue(update, receiver);
}

void Sender::sendCoordinatorWelcome(CommEndpoint* receiver) {
    Vemtra::CoordinatorWelcome welcome;
    welcome.set_timestamp(Timer::getCurSyncedTime());
    getCorrectSender(receiver)->queue(welcome, receiver);
}

void Sender::sendTransferControl(Vemtra::TransferControl ctl, CommEndpoint* receiver) {
    getCorrectSender(receiver)->queue(ctl, receiver);
}

void Sender::sendIKilledPlayer(Player*, CommEndpoint*) {}

// Goes through the connection's write queue like every other write, so it cannot cut into a packet
// already on its way, and waits until the write has finished (at once, or later on the I/O thread).
void Sender::sendLogoutImmidiately(LogoutType::LogoutType t, CommEndpoint* receiver) {
    const tcpConnectionPtr& connection = receiver->getTcpSocket();
    if (!connection)
        throw boost::system::system_error(boost::asio::error::not_connected);
    Vemtra::Logout logout;
    logout.set_logoutastype(t);
    // The packet is held by a shared pointer captured in the handler, so its bytes stay alive
    // until the write completes, which may happen later on the I/O thread.
    std::shared_ptr<std::string> packet(MessageSender::allocateNewBuffer(false).release());
    packet->append(MessageSerializer::serializeMessage(logout));
    // get() blocks until the handler sets the promise; if the write cannot finish at once, the
    // handler runs on the I/O thread, so calling this on that thread would wait forever.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    std::future<boost::system::error_code> written = done->get_future();
    connection->write(boost::asio::buffer(*packet),
                      [packet, done](const boost::system::error_code& error, std::size_t) { done->set_value(error); });
    boost::system::error_code error = written.get();
    if (error)
        throw boost::system::system_error(error);
}

void Sender::sendPing(CommEndpoint* receiver) {
    boost::asio::ip::udp::endpoint* to = receiver->getUdpEndpoint();
    // Without a UDP address nothing is sent, and not_connected is thrown instead.
    if (!to)
        throw boost::system::system_error(boost::asio::error::not_connected);
    // The serial is logged before the datagram leaves, so the log holds it even when send_to then
    // throws.
    uint32_t serial = Logger::getInstance()->getPingSerialNum();
    Vemtra::Ping ping;
    ping.set_ping_serial_num(serial);
    MessageSender::packetPtr packet = MessageSender::allocateNewBuffer(true);
    packet->append(MessageSerializer::serializeMessage(ping));
    Logger::getInstance()->sending_latency_serial(serial, to->address());
    Network* net = Network::getInstance();
    // The blocking send_to is a call on the socket object, so it takes udpSocketMutex like every
    // other such call, and the I/O thread's receive starts wait in the meantime.
    boost::mutex::scoped_lock lock(net->udpSocketMutex);
    net->udp_socket->send_to(boost::asio::buffer(*packet), *to);
}
