#include "Common/Network/MessageDispatcher.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Server/RegionHandler.h"

namespace {

// Lines that any peer can cause as often as it likes are limited, each kind on its own.
LogLimiter& newConnectionLog = *new LogLimiter;
LogLimiter& waitingRemovedLog = *new LogLimiter;
LogLimiter& missingQportLog = *new LogLimiter;
LogLimiter& playerConnectedLog = *new LogLimiter;
LogLimiter& clientFoundLog = *new LogLimiter;
// Link logins are not rate-limited, and from the configured address they replace the link.
LogLimiter& linkLoginLog = *new LogLimiter;

Team::Team teamOf(bool blueTeam) { return blueTeam ? Team::Blue : Team::Red; }

// The objects the scene graph finds by id are all network objects: players, projectiles and the
// mother ships. Anything else gets no pose samples.
NetworkObject* networkObjectOf(Transform* t) {
    switch (t->type) {
        case SceneGraphType::Player:
        case SceneGraphType::Projectile:
        case SceneGraphType::MotherShip: return static_cast<NetworkObject*>(t);
        default: return nullptr;
    }
}

// The region id that names this server in its qports. The own region is known once start-up has
// passed; without it the server id is the same number.
uint32_t ownRegionId() {
    Region* myself = RegionHandler::getInstance()->myself;
    return myself ? static_cast<uint32_t>(myself->id) : static_cast<uint32_t>(Network::getInstance()->ownId);
}

// The IPv4 address at the other end of a connection; throws for another family, which the
// acceptor (IPv4 only) never produces.
boost::asio::ip::address_v4 peerIpv4(CommEndpoint* ep) { return ep->getTcpSocket()->peerAddress().address().to_v4(); }

// A client's host as other servers tell it is compared as a number: text that is not a numeric
// IPv4 address matches no connection.
bool isIpv4Address(const std::string& text, const boost::asio::ip::address_v4& address) {
    boost::system::error_code notNumeric;
    boost::asio::ip::address_v4 parsed = boost::asio::ip::make_address_v4(text, notNumeric);
    return !notNumeric && parsed == address;
}

// The host text as a number; 0 (an address no client has) when it is not a numeric IPv4 address.
uint32_t ipv4Number(const std::string& text) {
    boost::system::error_code notNumeric;
    boost::asio::ip::address_v4 parsed = boost::asio::ip::make_address_v4(text, notNumeric);
    return notNumeric ? 0 : parsed.to_uint();
}

// The qport an Additional or NearServer login names; 0 for none.
uint32_t qportNamedBy(const Vemtra::Login& login) { return login.has_qport() ? login.qport() : 0; }

MessageDispatcher::Delivery goesOnIf(bool handled) {
    return handled ? MessageDispatcher::Delivery::Handled : MessageDispatcher::Delivery::StopQueue;
}

// A configured port text as a port number; 0 when it is not one.
unsigned short portOf(const std::string& text) {
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port < 1 || port > 65535)
        return 0;
    return static_cast<unsigned short>(port);
}

// The length of the UTF-8 sequence that starts at text[at], or 1 for a byte that starts no valid
// sequence (a stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF,
// or a sequence that the text cuts short).
size_t utf8SequenceLength(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead < 0x80)
        return 1;
    else if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else
        return 1;
    if (at + length > text.size())
        return 1;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 1;
    }
    return length;
}

}  // namespace

MessageDispatcher::MessageDispatcher(boost::asio::io_service* io_service)
    : lastQPort(1),
      ios(io_service),
      additionalLoginsPerAddress_(static_cast<double>(connectionLimits().additionalLoginsPerSecond),
                                  static_cast<double>(connectionLimits().additionalLoginBurst)) {}

MessageDispatcher::~MessageDispatcher() = default;

// ---------------------------------------------------------------------------------------------------
// Dispatch

MessageDispatcher::Delivery MessageDispatcher::deliverEvent(const networkEventPtr& netEvent) {
    CommEndpoint* sender = lookUpCommEndpoint(netEvent);
    // A sender that no look-up knows is a temporary for this event only. The connection it holds is
    // shared, so letting the temporary go never closes it; a login copies what must last.
    CommEndpoint unknown(CommEndpointTypes::Unknown);
    if (!sender) {
        sender = &unknown;
        if (boost::asio::ip::udp::endpoint* from = netEvent->getUdpEndpoint()) {
            unknown.setUdpEndpoint(*from);
            unknown.qport = netEvent->qport;
        }
        if (netEvent->getTcpSocket())
            unknown.setTcpSocket(netEvent->getTcpSocket());
    }
    updateUdpEndpoint(sender, netEvent);
    return callHandler(sender, netEvent);
}

bool MessageDispatcher::dispatchEvent(const networkEventPtr& netEvent) {
    return deliverEvent(netEvent) != Delivery::StopQueue;
}

void MessageDispatcher::beginDrain() {}

void MessageDispatcher::endDrain() {}

MessageDispatcher::Delivery MessageDispatcher::callHandler(CommEndpoint* sender, const networkEventPtr& netEvent) {
    switch (netEvent->eventType) {
        case EventTypes::NewConnection: return goesOnIf(dispatchNewConnection(sender));
        case EventTypes::ClosedConnection: return goesOnIf(dispatchClosedConnection(sender));
        case EventTypes::Message:
            if (!netEvent->message)
                break;
            if (!senderMayDeliver(sender, *netEvent))
                return Delivery::Handled;
            if (netEvent->messageType == MessageTypes::Login)
                return deliverLogin(sender, static_cast<Vemtra::Login*>(netEvent->message.get()));
            return goesOnIf(callMessageHandler(sender, netEvent));
    }
    unhandledLog_.log(LogType::Warnings, "Unhandled event et:%d mt:%d\n", netEvent->eventType, netEvent->messageType);
    return Delivery::Handled;
}

bool MessageDispatcher::callMessageHandler(CommEndpoint* sender, const networkEventPtr& netEvent) {
    google::protobuf::Message* m = netEvent->message.get();
    switch (netEvent->messageType) {
        case MessageTypes::Logout: return dispatchLogout(sender, static_cast<Vemtra::Logout*>(m));
        case MessageTypes::ObjectInfo: return dispatchObjectInfo(sender, static_cast<Vemtra::ObjectInfo*>(m));
        case MessageTypes::ObjectUpdate: return dispatchObjectUpdate(sender, static_cast<Vemtra::ObjectUpdate*>(m));
        case MessageTypes::ObjectDestroy: return dispatchObjectDestroy(sender, static_cast<Vemtra::ObjectDestroy*>(m));
        case MessageTypes::ClientUpdate:
            return dispatchClientUpdate(sender, static_cast<Vemtra::ClientUpdate*>(m), netEvent->qport);
        case MessageTypes::Welcome: return dispatchWelcome(sender, static_cast<Vemtra::Welcome*>(m));
        case MessageTypes::ServerWelcome: return dispatchServerWelcome(sender, static_cast<Vemtra::ServerWelcome*>(m));
        case MessageTypes::ConnectToNearBy:
            return dispatchConnectToNearBy(sender, static_cast<Vemtra::ConnectToNearBy*>(m));
        case MessageTypes::TransferControl:
            return dispatchTransferControl(sender, static_cast<Vemtra::TransferControl*>(m));
        case MessageTypes::CoordinatorWelcome:
            return dispatchCoordinatorWelcome(sender, static_cast<Vemtra::CoordinatorWelcome*>(m));
        case MessageTypes::TransferPlayerTo:
            return dispatchTransferPlayerTo(sender, static_cast<Vemtra::TransferPlayerTo*>(m));
    }
    // A Ping or Pong by TCP: only datagrams are answered. Ignoring it keeps the rest of the queue,
    // other peers' closed connections included.
    unhandledLog_.log(LogType::Warnings, "Unhandled event et:%d mt:%d\n", netEvent->eventType, netEvent->messageType);
    return true;
}

bool MessageDispatcher::senderMayDeliver(const CommEndpoint* sender, const NetworkEvent& event) {
    CommEndpointTypes::CommEndpoint type = sender->endpointType;
    bool fromServer = type == CommEndpointTypes::ServerEndpoint || type == CommEndpointTypes::CoordinatorEndpoint;
    switch (event.messageType) {
        case MessageTypes::ObjectInfo:
        case MessageTypes::ObjectUpdate:
        case MessageTypes::ObjectDestroy:
        case MessageTypes::TransferControl:
        case MessageTypes::TransferPlayerTo:
            if (fromServer)
                return true;
            break;
        case MessageTypes::CoordinatorWelcome:
            if (type == CommEndpointTypes::CoordinatorEndpoint)
                return true;
            break;
        case MessageTypes::Login:
            if (!event.getTcpSocket()) {
                badLoginLog_.log(LogType::Warnings, "Ignoring a login that came by datagram\n");
                return false;
            }
            if (type != CommEndpointTypes::Unknown) {
                badLoginLog_.log(LogType::Warnings, "Ignoring login type %u from a bound connection\n",
                                 static_cast<const Vemtra::Login&>(*event.message).logintype());
                return false;
            }
            return true;
        default: return true;
    }
    untrustedLog_.log(LogType::Warnings, "Ignoring message type %d from a peer of type %d\n", event.messageType,
                      static_cast<int>(type));
    return false;
}

CommEndpoint* MessageDispatcher::lookUpCommEndpoint(const networkEventPtr& netEvent) {
    CommEndpoint* found = nullptr;
    if (boost::asio::ip::udp::endpoint* from = netEvent->getUdpEndpoint())
        found = lookUpCommEndpointUdp(from, netEvent->qport);
    if (!found && netEvent->getTcpSocket())
        found = lookUpCommEndpointTcp(netEvent->getTcpSocket());
    return found;
}

CommEndpoint* MessageDispatcher::lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint*, uint32_t) { return nullptr; }

CommEndpoint* MessageDispatcher::lookUpCommEndpointTcp(const tcpConnectionPtr&) { return nullptr; }

void MessageDispatcher::updateUdpEndpoint(CommEndpoint* commEndpoint, const networkEventPtr& netEvent) {
    if (boost::asio::ip::udp::endpoint* from = netEvent->getUdpEndpoint())
        commEndpoint->setUdpEndpoint(*from);
}

// ---------------------------------------------------------------------------------------------------
// Qports
//
// The draw skips the marked counters, before the counter's first wrap as after it: a watcher's
// Additional login may name any qport of this server, also one the counter has not reached yet. At
// each wrap the marks are made anew from the peers, and every qport handed out or taken from the
// wire since is marked as well. Finding a free qport thus costs, averaged over a turn of the
// counter, the same with 10 or 10,000 peers; only when no counter is free does a draw pass the
// whole turn (and look at the peers once more) before refusing.

unsigned int MessageDispatcher::getNextQport() {
    // Two turns: at least one of them whole after fresh marks.
    for (int step = 0; step < 2 * 65536; ++step) {
        uint16_t counter = lastQPort++;
        // After the wrap the counter would pass 0 and then 1, the counter of the server's own qport.
        if (lastQPort == 0) {
            lastQPort = 2;
            markHeldQports();
        }
        if (qportMaybeHeld_[counter])
            continue;
        qportMaybeHeld_[counter] = true;
        return ownRegionId() << 16 | counter;
    }
    return 0;
}

void MessageDispatcher::noteQportInUse(uint32_t qport) {
    if (qport >> 16 == ownRegionId())
        qportMaybeHeld_[qport & 0xFFFF] = true;
}

void MessageDispatcher::markHeldQports() {
    qportMaybeHeld_.assign(qportMaybeHeld_.size(), false);
    qportMaybeHeld_[0] = true;  // no qport
    Network* network = Network::getInstance();
    noteQportInUse(network->myQport);
    if (WatcherManager* watchers = network->getWatcherManager())
        for (CommEndpoint* w : watchers->watchers)
            noteQportInUse(w->qport);
    // Waiting players are players of the scene too.
    if (std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
        for (Transform* t : *players)
            noteQportInUse(static_cast<Player*>(t)->qport);
    RegionHandler* regions = RegionHandler::getInstance();
    for (int i = 0; i < regions->totalRegions; i++)
        noteQportInUse(regions->regions[i].qport);
}

// ---------------------------------------------------------------------------------------------------
// Waiting players
//
// A list in waiting order (the order of the Additional login's search and of the deadlines, as every
// player waits the same time), an entry per player with its place in the list, and the players filed
// by qport: adding, removing, matching a login and ageing cost the same however many wait.

// Entries are keyed by the player's CommEndpoint part, so that an endpoint about to go is found at
// once whatever its kind.
MessageDispatcher::Waiting* MessageDispatcher::waitingEntry(Player* p) {
    auto found = waiting_.find(static_cast<CommEndpoint*>(p));
    return found == waiting_.end() ? nullptr : &found->second;
}

void MessageDispatcher::addPlayerWhoLacksAClient(Player* p) {
    ++waitingChanges_;
    if (Waiting* w = waitingEntry(p)) {
        w->address = ipv4Number(p->temphost);  // a take-over may name another host
        if (w->qport != p->qport) {  // a take-over named another qport
            unfileWaitingPlayer(*w);
            w->qport = p->qport;
            fileWaitingPlayer(*w);
        }
        return;
    }
    Waiting& w = waiting_[static_cast<CommEndpoint*>(p)];
    w.player = p;
    w.entry = playersWhoLackAClient.insert(playersWhoLackAClient.end(), p);
    w.qport = p->qport;
    w.address = ipv4Number(p->temphost);
    w.order = nextWaitingOrder_++;
    w.since = waitClock_;
    fileWaitingPlayer(w);
}

void MessageDispatcher::fileWaitingPlayer(const Waiting& w) {
    std::vector<const Waiting*>& sameQport = waitingByQport_[w.qport];
    auto at = std::upper_bound(sameQport.begin(), sameQport.end(), w.order,
                               [](uint64_t order, const Waiting* other) { return order < other->order; });
    sameQport.insert(at, &w);
}

void MessageDispatcher::unfileWaitingPlayer(const Waiting& w) {
    auto bucket = waitingByQport_.find(w.qport);
    if (bucket == waitingByQport_.end())
        return;
    std::vector<const Waiting*>& sameQport = bucket->second;
    sameQport.erase(std::remove(sameQport.begin(), sameQport.end(), &w), sameQport.end());
    if (sameQport.empty())
        waitingByQport_.erase(bucket);
}

void MessageDispatcher::wantToDeleteEndpoint(CommEndpoint* ep) {
    auto found = waiting_.find(ep);
    if (found == waiting_.end())
        return;
    ++waitingChanges_;
    playersWhoLackAClient.erase(found->second.entry);
    unfileWaitingPlayer(found->second);
    waiting_.erase(found);
}

void MessageDispatcher::removeWaitingPlayer(Player* p) { wantToDeleteEndpoint(p); }

bool MessageDispatcher::isWaitingForItsClient(Player* p) const {
    return waiting_.count(static_cast<CommEndpoint*>(p)) != 0;
}

// The sender's address is read only when a player waits with that qport.
Player* MessageDispatcher::waitingPlayerFor(uint32_t qport, CommEndpoint* sender) {
    auto bucket = waitingByQport_.find(qport);
    if (bucket == waitingByQport_.end())
        return nullptr;
    const boost::asio::ip::address_v4 host = peerIpv4(sender);
    for (const Waiting* w : bucket->second)
        if (isIpv4Address(w->player->temphost, host))
            return w->player;
    return nullptr;
}

// A player this server controls cannot play without its client; one that never comes would stay
// in the world for good.
void MessageDispatcher::ageWaitingPlayers(float dt) {
    waitClock_ += dt;
    while (!playersWhoLackAClient.empty()) {
        Player* p = playersWhoLackAClient.front();
        if (waitClock_ - waitingEntry(p)->since <= Player::SILENCE_LIMIT)
            break;
        removeWaitingPlayer(p);
        waitingRemovedLog.log(LogType::Info, "Removing player (id:%llx): its client did not connect in time\n",
                              static_cast<unsigned long long>(p->id));
        Network::getInstance()->getSender()->broadcastObjectDestroy(p);
        SceneGraph::getInstance()->addToRemoveList(p);
    }
}

// ---------------------------------------------------------------------------------------------------
// Base handlers

bool MessageDispatcher::dispatchLogout() { return true; }

bool MessageDispatcher::dispatchNewConnection(CommEndpoint* sender) {
    if (sender->getTcpSocket())
        newConnectionLog.log(LogType::Info, "New connection from %s\n",
                             sender->getTcpSocket()->peerAddress().address().to_string().c_str());
    return true;
}

bool MessageDispatcher::dispatchClosedConnection(CommEndpoint*) { return true; }

bool MessageDispatcher::dispatchWelcome(CommEndpoint*, Vemtra::Welcome*) { return true; }

bool MessageDispatcher::dispatchObjectInfo(CommEndpoint*, Vemtra::ObjectInfo* info) {
    if (!ProtobufConversion::isFinite(*info)) {
        badFloatLog_.log(LogType::Warnings, "Ignoring ObjectInfo with a value that is not finite (id:%llx)\n",
                         static_cast<unsigned long long>(info->id()));
        return true;
    }
    Vector3 position;
    Quaternion orientation;
    ProtobufConversion::position(&position, &info->position());
    ProtobufConversion::orientation(&orientation, &info->orientation());

    Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(info->id()));
    if (!obj)
        obj = createReplica(*info, position, orientation);
    // The found object's own kind decides: an ObjectInfo typed Player may name a projectile.
    if (obj && obj->type == SceneGraphType::Player && info->has_playerdata())
        static_cast<Player*>(obj)->health = info->playerdata().health();
    return true;
}

// A replica of an object that another server owns, if the message describes it fully.
Transform* MessageDispatcher::createReplica(const Vemtra::ObjectInfo& info, const Vector3& position,
                                            const Quaternion& orientation) {
    SceneObjectFactory* factory = SceneObjectFactory::getInstance();
    NetworkObject* created = nullptr;
    if (info.objecttype() == SceneGraphType::Player) {
        const Vemtra::PlayerData& data = info.playerdata();
        if (!info.has_playerdata() || !data.has_blueteam() || !data.has_name())
            return nullptr;
        created = factory->createAndAttachPlayer(data.name(), position, orientation, data.health(),
                                                 teamOf(data.blueteam()), info.id());
        created->newUpdateMessage(info.timestamp(), position, orientation, true);
    } else if (info.objecttype() == SceneGraphType::Projectile) {
        if (!info.has_projectiledata())
            return nullptr;
        const Vemtra::ProjectileData& data = info.projectiledata();
        Vector3 velocity;
        ProtobufConversion::position(&velocity, &data.velocity());
        created = factory->createAndAttachProjectile(position, orientation, velocity, teamOf(data.blueteam()),
                                                     info.id(), data.has_shooterid() ? data.shooterid() : 0);
        created->newUpdateMessage(info.timestamp(), position, orientation, true);
        created->predictionManager.clientEstimatedVelocity = velocity;
    } else {
        return nullptr;
    }
    created->setIsReplica(true);
    return created;
}

bool MessageDispatcher::dispatchObjectUpdate(CommEndpoint*, Vemtra::ObjectUpdate* update) {
    Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(update->id()));
    NetworkObject* target = obj ? networkObjectOf(obj) : nullptr;
    if (!target)
        return true;
    if (!ProtobufConversion::isFinite(*update)) {
        badFloatLog_.log(LogType::Warnings, "Ignoring ObjectUpdate with a value that is not finite (id:%llx)\n",
                         static_cast<unsigned long long>(update->id()));
        return true;
    }
    Vector3 position(0, 0, 0);
    Quaternion orientation;
    if (update->has_position())
        ProtobufConversion::position(&position, &update->position());
    if (update->has_orientation())
        ProtobufConversion::orientation(&orientation, &update->orientation());
    target->newUpdateMessage(update->timestamp(), position, orientation, false);
    return true;
}

bool MessageDispatcher::dispatchObjectDestroy(CommEndpoint*, Vemtra::ObjectDestroy* destroy) {
    SceneGraph* scene = SceneGraph::getInstance();
    if (Transform* obj = scene->getOBjectById(static_cast<int64_t>(destroy->id())))
        scene->addToRemoveList(obj);
    return true;
}

bool MessageDispatcher::dispatchClientUpdate(CommEndpoint* sender, Vemtra::ClientUpdate* info, unsigned int) {
    if (sender->endpointType != CommEndpointTypes::ClientEndpoint)
        return true;
    Player* player = static_cast<Player*>(sender);
    player->timeSinceLastHeardFromPlayer = 0;
    if (info->has_latency_serial_num())
        player->last_latency_serial_number = info->latency_serial_num();
    return true;
}

bool MessageDispatcher::dispatchServerWelcome(CommEndpoint*, Vemtra::ServerWelcome*) { return true; }

bool MessageDispatcher::dispatchConnectToNearBy(CommEndpoint*, Vemtra::ConnectToNearBy*) { return true; }

bool MessageDispatcher::dispatchCoordinatorWelcome(CommEndpoint*, Vemtra::CoordinatorWelcome*) { return true; }

bool MessageDispatcher::dispatchTransferPlayerTo(CommEndpoint*, Vemtra::TransferPlayerTo*) { return true; }

bool MessageDispatcher::dispatchTransferControl(CommEndpoint*, Vemtra::TransferControl*) { return true; }

bool MessageDispatcher::dispatchLogout(CommEndpoint*, Vemtra::Logout*) { return true; }

// ---------------------------------------------------------------------------------------------------
// Logins

// A login costs the frame the ObjectInfo of every player, so how many are handled is bounded: a
// login that may not be handled now waits (the drain keeps it and its connection's later events)
// rather than being refused. What a client cannot have at all (a second player on one connection,
// more players from its address than the allowance, another peer's datagrams) is refused before
// any of that is looked at, so that refusals never hold anybody's login back.
MessageDispatcher::Delivery MessageDispatcher::deliverLogin(CommEndpoint* sender, Vemtra::Login* login) {
    switch (loginFate(sender, *login)) {
        case LoginFate::Taken: break;
        case LoginFate::Waits: return Delivery::LoginWaits;
        case LoginFate::Refused: return Delivery::Handled;
    }
    return goesOnIf(dispatchClientLogin(sender, login));
}

MessageDispatcher::LoginFate MessageDispatcher::loginFate(CommEndpoint* sender, const Vemtra::Login& login) {
    TcpConnection& connection = *sender->getTcpSocket();
    // The connection may have closed while the login waited, or after it arrived with the close not
    // read yet: a player or watcher bound to it would only be released again, a waiting player
    // would lose its place to it, and a link bound to it would replace a live one. Its own
    // closed-connection event follows.
    if (connection.peerHasClosed()) {
        logLoginOnClosedConnection(login);
        return LoginFate::Refused;
    }
    const uint32_t type = login.logintype();
    // A neighbour's link is never held back (only its configured address may log in as it); a login
    // of no known type is ignored by its handler.
    if (type != LoginType::First && type != LoginType::Additional)
        return LoginFate::Taken;
    const uint32_t address = peerIpv4(sender).to_uint();
    const uint64_t nowMs = connectionClockMs();
    if (isRefused(sender, login, address, nowMs))
        return LoginFate::Refused;
    // A dormant watcher costs the frame nothing (it is sent nothing), so nothing paces it: only its
    // connection's gap starts.
    if (type == LoginType::Additional && makesDormantWatcher(sender, login, address)) {
        connection.lastLoginMs = nowMs;
        connection.hasLoggedIn = true;
        return LoginFate::Taken;
    }
    if (loginMustWait(connection, type, address, nowMs))
        return LoginFate::Waits;
    drainLogins_.take(address);
    connection.lastLoginMs = nowMs;
    connection.hasLoggedIn = true;
    (type == LoginType::First ? firstLoginsPerAddress_ : additionalLoginsPerAddress_).take(address, nowMs);
    return LoginFate::Taken;
}

void MessageDispatcher::logLoginOnClosedConnection(const Vemtra::Login& login) {
    switch (login.logintype()) {
        case LoginType::First:
            badLoginLog_.log(LogType::Warnings, "Ignoring a First login on a closed connection\n");
            break;
        case LoginType::Additional:
            badLoginLog_.log(LogType::Warnings, "Ignoring an Additional login on a closed connection (qport: %x)\n",
                             qportNamedBy(login));
            break;
        case LoginType::NearServer:
            badLoginLog_.log(LogType::Warnings, "Ignoring a NearServer login on a closed connection (region %u)\n",
                             login.serverid());
            break;
    }
}

// One player per connection for its whole life: after a Watcher logout a connection is free again,
// and without this it could make a new player (each waiting 15 seconds) as often as it liked. And
// a bounded number a second from one address, for the same reason (see AddressRateLimit). A watcher
// named by a connected peer's qport from that peer's address would take its datagrams.
bool MessageDispatcher::isRefused(CommEndpoint* sender, const Vemtra::Login& login, uint32_t address,
                                  uint64_t nowMs) {
    if (login.logintype() == LoginType::Additional) {
        const uint32_t qport = qportNamedBy(login);
        CommEndpoint* holder = datagramPeerNamed(qport, sender);
        if (holder)
            badLoginLog_.log(LogType::Warnings, "Ignoring an Additional login naming qport %x, held from %s by a %s\n",
                             qport, sender->getTcpSocket()->peerAddress().address().to_string().c_str(),
                             holder->endpointType == CommEndpointTypes::ClientEndpoint ? "player" : "neighbour");
        return holder != nullptr;
    }
    if (sender->getTcpSocket()->tookFirstLogin) {
        firstLoginLog_.log(LogType::Warnings, "Refusing a second First login on one connection\n");
        return true;
    }
    if (!firstLoginsPerAddress_.allows(address, nowMs)) {
        firstLoginLog_.log(LogType::Warnings, "Refusing a First login from %s: over %d a second from one address\n",
                           boost::asio::ip::address_v4(address).to_string().c_str(),
                           static_cast<int>(FIRST_LOGINS_PER_SECOND));
        return true;
    }
    // Every player's client is sent every shot by TCP: one host's crowd of players would hold the
    // frame for everyone.
    if (playersFrom(address) >= connectionLimits().maxPlayersPerAddress) {
        firstLoginLog_.log(LogType::Warnings, "Refusing a First login from %s: it has %zu players here\n",
                           boost::asio::ip::address_v4(address).to_string().c_str(),
                           connectionLimits().maxPlayersPerAddress);
        return true;
    }
    return false;
}

bool MessageDispatcher::makesDormantWatcher(CommEndpoint* sender, const Vemtra::Login& login, uint32_t address) {
    WatcherManager* watchers = Network::getInstance()->getWatcherManager();
    return watchers && watchers->isFull(address) && !waitingPlayerFor(qportNamedBy(login), sender);
}

std::size_t MessageDispatcher::playersFrom(uint32_t address) {
    const std::tuple<uint64_t, uint64_t, uint64_t> now(playerChanges_, waitingChanges_, drainsBegun_);
    if (!inDrain_ || playersCountedAt_ != now) {
        countPlayersByAddress();
        playersCountedAt_ = now;
    }
    auto found = playersByAddress_.find(address);
    return found == playersByAddress_.end() ? 0 : found->second;
}

// A waiting player counts by the host it waits for (it may still hold its closed connection); any
// other player this server controls by its client's connection.
void MessageDispatcher::countPlayersByAddress() {
    playersByAddress_.clear();
    for (const auto& entry : waiting_)
        ++playersByAddress_[entry.second.address];
    std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
    if (!players)
        return;
    for (Transform* t : *players) {
        Player* p = static_cast<Player*>(t);
        if (p->isReplica() || p->endpointType != CommEndpointTypes::ClientEndpoint || !p->getTcpSocket() ||
            waiting_.count(static_cast<CommEndpoint*>(p)))
            continue;
        const boost::asio::ip::address peer = p->getTcpSocket()->peerAddress().address();
        if (peer.is_v4())
            ++playersByAddress_[peer.to_v4().to_uint()];
    }
}

bool MessageDispatcher::loginMustWait(const TcpConnection& connection, uint32_t loginType, uint32_t address,
                                      uint64_t nowMs) const {
    const ConnectionLimits& limits = connectionLimits();
    return drainLogins_.usedUp(address) ||
           (connection.hasLoggedIn && nowMs - connection.lastLoginMs < limits.loginGapMs) ||
           (loginType == LoginType::Additional && !additionalLoginsPerAddress_.allows(address, nowMs));
}

void MessageDispatcher::DrainLogins::clear() {
    byAddress_.clear();
    taken_ = 0;
}

std::size_t MessageDispatcher::DrainLogins::takenFrom(uint32_t address) const {
    for (const FromAddress& entry : byAddress_)
        if (entry.address == address)
            return entry.taken;
    return 0;
}

bool MessageDispatcher::DrainLogins::usedUp(uint32_t address) const {
    const ConnectionLimits& limits = connectionLimits();
    return taken_ >= limits.maxLoginsPerFrame || takenFrom(address) >= limits.maxLoginsPerAddressPerFrame;
}

void MessageDispatcher::DrainLogins::take(uint32_t address) {
    ++taken_;
    for (FromAddress& entry : byAddress_)
        if (entry.address == address) {
            ++entry.taken;
            return;
        }
    byAddress_.push_back(FromAddress{address, 1});
}

// Reached for a login that loginFate has taken.
bool MessageDispatcher::dispatchClientLogin(CommEndpoint* sender, Vemtra::Login* login) {
    switch (login->logintype()) {
        case LoginType::First: return newUserLogin(sender, login);
        case LoginType::Additional: return additionalUserLogin(sender, login);
        case LoginType::NearServer: return nearServerUserLogin(sender, login);
    }
    return true;
}

bool MessageDispatcher::newUserLogin(CommEndpoint* sender, Vemtra::Login* login) {
    uint32_t qport = getNextQport();
    if (qport == 0) {
        firstLoginLog_.log(LogType::Error, "Refusing a First login: every qport is held\n");
        return true;
    }
    sender->getTcpSocket()->tookFirstLogin = true;
    std::string name = cutName(login->has_name() ? login->name() : "Player");
    Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer(name, Vector3(0, 0, 0), Quaternion(), 100.0f,
                                                                        Team::None, 0);
    PeerChange change(*this);
    // The connection first, then the type and qport: the temporary's own qport means nothing here.
    p->copyFromOther(sender);
    p->endpointType = CommEndpointTypes::ClientEndpoint;
    p->qport = qport;
    // Starts dead at the centre of the region, to be handed to the coordinator for its spawn.
    p->respawn();
    p->justDied();
    playerConnectedLog.log(LogType::ReceivedMessage, "Player connected qport:%x (id:%llx)\n", p->qport,
                           static_cast<unsigned long long>(p->id));

    Sender* sendTo = Network::getInstance()->getSender();
    sendTo->sendWelcome(p);
    sendTo->sendPlayerUpdateAboutExistingPlayers(p);
    sendTo->broadcastCreateObject(p);
    return true;
}

std::string MessageDispatcher::cutName(const std::string& name) {
    size_t kept = 0;
    while (kept < name.size()) {
        size_t length = utf8SequenceLength(name, kept);
        if (kept + length > MAX_NAME_BYTES)
            break;
        kept += length;
    }
    return name.substr(0, kept);
}

bool MessageDispatcher::additionalUserLogin(CommEndpoint* sender, Vemtra::Login* login) {
    const uint32_t qport = qportNamedBy(*login);
    if (qport == 0)
        missingQportLog.log(LogType::Error, "argh watcher did not send qport\n");

    Player* match = waitingPlayerFor(qport, sender);
    noteQportInUse(qport);
    Sender* sendTo = Network::getInstance()->getSender();
    if (match) {
        PeerChange change(*this);
        match->copyFromOther(sender);
        match->qport = qport;
        match->endpointType = CommEndpointTypes::ClientEndpoint;
        // A client may log out and back in as often as it likes.
        clientFoundLog.log(LogType::Info, "Yay we found a client for a player (id:%llx) (qport: %x %s)\n",
                           static_cast<unsigned long long>(match->id), qport, match->temphost.c_str());
        removeWaitingPlayer(match);
        sendTo->sendPlayerUpdateAboutExistingPlayers(match);
        return true;
    }

    CommEndpoint* watcher = sender->getEndpointCopy();
    watcher->endpointType = CommEndpointTypes::WatcherEndpoint;
    watcher->qport = qport;
    const bool awake = Network::getInstance()->getWatcherManager()->addNewWatcher(watcher);
    watcherAdded(watcher);
    if (awake)
        sendTo->sendPlayerUpdateAboutExistingPlayers(watcher);
    return true;
}

// The peer whose datagrams come from the sender's address with that qport, when it is a player or
// a neighbour: a watcher named so would come before it in the datagram look-up and take them. A
// watcher found there is not protected: the new one, later in the list, takes nothing from it.
CommEndpoint* MessageDispatcher::datagramPeerNamed(uint32_t qport, CommEndpoint* sender) {
    boost::asio::ip::udp::endpoint from(sender->getTcpSocket()->peerAddress().address(), 0);
    CommEndpoint* holder = lookUpCommEndpointUdp(&from, qport);
    return holder && holder->endpointType != CommEndpointTypes::WatcherEndpoint ? holder : nullptr;
}

void MessageDispatcher::watcherAdded(CommEndpoint*) { PeerChange change(*this, true, false); }

bool MessageDispatcher::nearServerUserLogin(CommEndpoint* sender, Vemtra::Login* login) {
    if (!login->has_serverid())
        return true;
    Region* region = regionForNearServerLogin(sender, login->serverid());
    if (!region)
        return true;
    linkLoginLog.log(LogType::Info, "Server %u has connected to us\n", login->serverid());
    // A neighbour whose host went away without closing the link comes back while this side still
    // holds the old link, which may look open for good. The old link goes the way its closed-
    // connection event would take it; that event, drained later, then finds no peer.
    if (region->getTcpSocket())
        dispatchClosedConnection(region);

    PeerChange change(*this);
    region->copyFromOther(sender);
    region->endpointType = CommEndpointTypes::ServerEndpoint;
    region->getTcpSocket()->setMayBeShed(false);  // a link now: no cap over all connections holds it
    region->getTcpSocket()->takenAsLink = true;   // game state may go over it
    region->qport = qportNamedBy(*login);  // Region::qport: the neighbour's own
    noteQportInUse(region->qport);
    // Until the neighbour's first datagram arrives, its updates go to the link's peer at the port the
    // table gives it; a later datagram still replaces this address.
    if (unsigned short port = portOf(region->port))
        region->setUdpEndpoint(boost::asio::ip::udp::endpoint(sender->getTcpSocket()->peerAddress().address(), port));

    Network* network = Network::getInstance();
    network->getSender()->sendServerWelcome(network->myQport, region);
    return true;
}

namespace {

// Whether the region's host answer holds that address.
bool allowsNearServerFrom(const Region* region, const boost::asio::ip::address& peer) {
    const std::vector<boost::asio::ip::address_v4>& allowed = region->addresses;
    return peer.is_v4() && std::find(allowed.begin(), allowed.end(), peer.to_v4()) != allowed.end();
}

}  // namespace

// The region a NearServer login may bind: one of the table, not this server's own, and reached
// from its configured host's address. A login from anywhere else could take over a live link. A
// host name is judged on its latest answer; a login that the answer refuses has the name looked up
// again (at most once every 10 s), so that the neighbour's next attempt meets a fresh answer.
Region* MessageDispatcher::regionForNearServerLogin(CommEndpoint* sender, uint32_t serverId) {
    RegionHandler* regions = RegionHandler::getInstance();
    // An id too large for the table's signed ids names no region.
    Region* region =
        serverId <= static_cast<uint32_t>(INT32_MAX) ? regions->getRegion(static_cast<int>(serverId)) : nullptr;
    if (!region) {
        badLoginLog_.log(LogType::Error, "NearServer login from unknown region %u\n", serverId);
        return nullptr;
    }
    if (region == regions->myself) {
        badLoginLog_.log(LogType::Error, "NearServer login naming this server's own region %u\n", serverId);
        return nullptr;
    }
    boost::asio::ip::address peer = sender->getTcpSocket()->peerAddress().address();
    regions->takeLookedUpAddresses(region);
    if (!allowsNearServerFrom(region, peer))
        regions->lookUpForLogin(region, connectionClockMs());
    if (region->addresses.empty()) {
        badLoginLog_.log(LogType::Error, "NearServer login for region %u from %s, whose host %s has not resolved\n",
                         serverId, peer.to_string().c_str(), region->host.c_str());
        return nullptr;
    }
    if (!allowsNearServerFrom(region, peer)) {
        badLoginLog_.log(LogType::Error, "NearServer login for region %u from %s, not from its host %s\n", serverId,
                         peer.to_string().c_str(), region->host.c_str());
        return nullptr;
    }
    return region;
}
