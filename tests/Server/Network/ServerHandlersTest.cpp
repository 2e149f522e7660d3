// The region server's own message handlers: closed connections, welcomes, orders to move a player,
// control arriving from other servers, logouts, and the coordinator's loss and return. The server
// side (id 3 of the 2x2x1 sample) runs in this process on loopback sockets; queued messages are read
// back from the send queues.
#include "Server/Network/ServerMessageDispatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Common/Debug/LogLimiter.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Common/Network/WatcherManager.h"
#include "Server/Gamelogic/VemtraEntryPoint.h"
#include "Server/Network/ServerTestSide.h"
#include "support/TestSupport.h"

namespace {

using servertest::ServerSide;
using boost::asio::ip::udp;

// Non-finite values for the TransferControl cases. A position, velocity or health built from them
// is expected to be refused with the "not finite" line, and nothing is to change.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Formats an id the way the server's "(id:...)" lines print it: lowercase hex with no prefix and
// no padding. For example, 0x100000007 becomes "100000007". The 32-byte buffer holds the 16 digits
// of any 64-bit value plus the terminator.
std::string hexId(uint64_t id) {
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(id));
    return hex;
}

// Linear search of a std::list. It serves the watcher list, the scene graph's pending-removal list
// and the dispatcher's list of players waiting for a client.
template <typename T>
bool listed(const std::list<T>& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Builds peers directly (players, watchers, a linked neighbour) rather than through logins, so
// each handler can be driven alone. The client ends are kept in `links` so their connections stay
// open until the test ends.
class ServerHandlers : public ServerSide {
protected:
    // What the call prints, without the line prefixes.
    static std::string output(const std::function<void()>& call) {
        // The capture stays active while the text is read, and is dropped on return; lines printed
        // after `call` returns are not part of the result.
        testsupport::StdoutCapture out;
        call();
        return worldtest::withoutPrefixes(out.text());
    }

    // A new connection to the server, accepted and handed to the receiver; the link is kept open
    // until the test ends unless the test closes it.
    tcpConnectionPtr openConnection() {
        // `connect()` leaves the server's end of the new connection in `lastAccepted`; the client
        // end is stored in `links` so it is not closed when this returns.
        links.push_back(connect());
        return lastAccepted;
    }

    // Sends a message on a link and runs the receive step until the receiver has read it.
    void sendAndHandle(peers::TcpLink& link, const google::protobuf::Message& message) {
        std::string bytes = peers::frameOf(message);
        // Waits on the received-bytes counter rather than on a reply. For example, with the
        // counter at 1000 and a 40-byte frame, it steps until the counter reaches 1040. The extra
        // 0.01 s of steps then lets the dispatch of what was read run.
        uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        link.send(bytes);
        EXPECT_TRUE(stepUntil([&] { return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= before + bytes.size(); }));
        stepFor(0.01);
    }

    // A player this server owns; with a connection, that connection is its client's.
    static Player* ownedPlayer(const tcpConnectionPtr& connection = tcpConnectionPtr(), uint32_t qport = 0x30009) {
        // The player is created as a client of this server with a default qport of 0x30009.
        // Without a connection it is a client player with no socket, which the "without a
        // connection" cases need.
        Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(1, 2, 3), Quaternion(), 100,
                                                                            Team::None, 0);
        p->endpointType = CommEndpointTypes::ClientEndpoint;
        p->qport = qport;
        if (connection)
            p->setTcpSocket(connection);
        return p;
    }

    static CommEndpoint* addWatcher(const tcpConnectionPtr& connection, uint32_t qport) {
        // Allocated here and handed to the watcher manager, without a login, so the limits on
        // logins play no part in these tests.
        CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
        w->qport = qport;
        w->setTcpSocket(connection);
        Network::getInstance()->getWatcherManager()->addNewWatcher(w);
        return w;
    }

    // A reference to the manager's live list, so checks after a handler see its additions and
    // removals.
    static std::list<CommEndpoint*>& watchers() { return Network::getInstance()->getWatcherManager()->watchers; }

    // A linked neighbour, region 1, as the sender of server messages.
    static Region* neighbour() {
        // The endpoint type is set on region 1 itself and stays set, so every later call treats
        // that region as a server sender.
        Region* r = RegionHandler::getInstance()->getRegion(1);
        r->endpointType = CommEndpointTypes::ServerEndpoint;
        return r;
    }

    // True once removal has been asked for but not yet applied; the object is still alive until
    // applyRemoveList runs.
    static bool removalRequested(Transform* t) { return listed(SceneGraph::getInstance()->removeList2, t); }

    static std::vector<peers::Received> broadcastTcp() {
        // Reads what is queued for broadcast to all clients by TCP, without sending it.
        return worldtest::messagesIn(worldtest::clientQueues().tcpBroadcastBuffer_);
    }

    static std::vector<peers::Received> tcpQueuedFor(CommEndpoint* peer) {
        // Server and coordinator messages are queued in the server-side sender, and everything
        // else in the client-side sender. The peer's own TCP messages are therefore looked up in
        // the queue that matches its type.
        MessageSender& queues = peer->endpointType == CommEndpointTypes::ServerEndpoint ||
                                        peer->endpointType == CommEndpointTypes::CoordinatorEndpoint
                                    ? worldtest::serverQueues()
                                    : worldtest::clientQueues();
        return worldtest::messagesFor(queues.tcpBuffer_, peer);
    }

    // A player is waiting when it is on the dispatcher's list of players that lack a client; aging
    // that list past the silence limit is what removes such players.
    bool waiting(Player* p) const { return listed(dispatcher->playersWhoLackAClient, p); }

    std::vector<std::unique_ptr<peers::TcpLink>> links;
};

// ------------------------------------------------------------------------------------------------
// Closed connections

TEST_F(ServerHandlers, AClosedConnectionIsReleasedAndEndsWhatItsPeerWas) {
    Network* net = Network::getInstance();
    struct Case {
        const char* name;
        std::function<CommEndpoint*(const tcpConnectionPtr&)> bind;  // makes the connection some peer's
        const char* line;
        std::function<void(CommEndpoint*)> check;
    };
    // Each case makes the same kind of connection some peer's, or nobody's. The client end is then
    // closed, and the printed line and what is left of the peer are checked.
    const std::vector<Case> cases = {
        {"watcher", [](const tcpConnectionPtr& c) { return addWatcher(c, 0x20002); }, "Watcher Disconnected.\n",
         [](CommEndpoint* w) { EXPECT_FALSE(listed(watchers(), w)); }},
        {"player",
         [](const tcpConnectionPtr& c) { return static_cast<CommEndpoint*>(ownedPlayer(c)); },
         "Player Disconnected.\n",
         [](CommEndpoint* ep) {
             // The player loses its socket, its removal is requested, and exactly one
             // ObjectDestroy with its id is broadcast. dropQueued at the case's start leaves only
             // that message.
             Player* p = static_cast<Player*>(ep);
             EXPECT_FALSE(p->getTcpSocket());
             EXPECT_TRUE(removalRequested(p));
             std::vector<peers::Received> sent = broadcastTcp();
             ASSERT_EQ(sent.size(), 1u);
             ASSERT_EQ(sent[0].type, MessageTypes::ObjectDestroy);
             EXPECT_EQ(sent[0].as<Vemtra::ObjectDestroy>().id(), p->id);
         }},
        {"neighbour's link",
         [](const tcpConnectionPtr& c) {
             Region* r = neighbour();
             testsupport::linkRegion(r, c);
             r->qport = 0x10001;
             r->setUdpEndpoint(udp::endpoint(boost::asio::ip::address_v4::loopback(), 21043));
             return static_cast<CommEndpoint*>(r);
         },
         "Server closed connection.\n",
         [](CommEndpoint* ep) {
             // The neighbour's qport and UDP endpoint survive the close, so the link can come back
             // without the region being set up again.
             Region* r = static_cast<Region*>(ep);
             EXPECT_FALSE(r->getTcpSocket());
             EXPECT_EQ(r->qport, 0x10001u) << "kept for the link's return";
             EXPECT_NE(r->getUdpEndpoint(), nullptr);
         }},
        {"coordinator",
         [net](const tcpConnectionPtr& c) {
             net->coordinator.setTcpSocket(c);
             return &net->coordinator;
         },
         "Lost the connection to the coordinator, reconnecting\n",
         [](CommEndpoint* ep) { EXPECT_FALSE(ep->getTcpSocket()); }},
        {"a connection nobody holds", [](const tcpConnectionPtr&) { return nullptr; },
         "Connected Client with unknown type disconnected\n", [](CommEndpoint*) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcpConnectionPtr connection = openConnection();
        CommEndpoint* peer = c.bind(connection);
        // Drops whatever binding the peer queued, so the checks see only what the close caused.
        worldtest::dropQueued();
        std::string text = output([&] {
            links.back()->close();
            // The close is seen only once the server's end has noticed it, so steps run until that
            // end reports itself closed.
            EXPECT_TRUE(stepUntil([&] { return !connection->is_open(); }));
        });
        EXPECT_TRUE(contains(text, c.line)) << text;
        c.check(peer);
    }
}

// Once the coordinator's connection is gone, a dead player waits; the once-a-second check connects
// again and logs in, and the player is handed over on the new connection.
TEST_F(ServerHandlers, TheCoordinatorsLossIsRepairedByReconnectingAndLoggingInAgain) {
    Network* net = Network::getInstance();
    // A listener on a free loopback port plays the coordinator; each `accept` waits up to the
    // given seconds for the server to connect.
    peers::TcpListener coordinator;
    ASSERT_TRUE(net->connectToCoordinator("127.0.0.1", std::to_string(coordinator.port()), &io));
    std::unique_ptr<peers::TcpLink> firstLink = coordinator.accept(5);
    ASSERT_TRUE(firstLink);
    // A check while the connection stands must not start another; `accept(0.1)` failing shows that
    // no second connection was made.
    net->keepCoordinatorConnected();
    EXPECT_FALSE(coordinator.accept(0.1)) << "no second connection while the first stands";

    // Handed over on the old connection, never returned: it goes again once the coordinator is
    // back. A replica and a living player are not this server's to hand over.
    Player* handedOver = ownedPlayer(openConnection(), 0x30011);
    handedOver->setUdpEndpoint(worldtest::clientAddress());
    handedOver->justDied();
    ASSERT_TRUE(handedOver->hasSentOffRequestForRespawn);
    Player* replica = ownedPlayer();
    replica->setIsReplica(true);
    replica->isDead = true;
    replica->hasSentOffRequestForRespawn = true;

    std::string text = output([&] {
        firstLink->close();
        EXPECT_TRUE(stepUntil([&] { return !net->coordinator.getTcpSocket(); }));
    });
    EXPECT_TRUE(contains(text, "Lost the connection to the coordinator, reconnecting\n")) << text;
    // The lost connection took the owned player's request with it, so the flag is cleared and the
    // player will be handed over again. The replica keeps its flag.
    EXPECT_FALSE(handedOver->hasSentOffRequestForRespawn);
    EXPECT_TRUE(replica->hasSentOffRequestForRespawn);
    EXPECT_TRUE(tcpQueuedFor(&net->coordinator).empty()) << "nothing old goes to the new connection";

    // While it is away the dead player waits.
    worldtest::dropQueued();
    // With no coordinator socket, an update of the dead player queues nothing.
    handedOver->realUpdate(0.03f);
    EXPECT_TRUE(tcpQueuedFor(&net->coordinator).empty());

    // The coordinator is back. While the attempt is in flight the coordinator has no connection
    // and the dead player still waits; a later check adopts the connection and logs in, and the
    // player is handed over behind the login.
    net->keepCoordinatorConnected();
    std::unique_ptr<peers::TcpLink> secondLink = coordinator.accept(5);
    ASSERT_TRUE(secondLink);
    EXPECT_FALSE(net->coordinator.getTcpSocket()) << "adopted only by a later check";
    handedOver->realUpdate(0.03f);
    EXPECT_TRUE(tcpQueuedFor(&net->coordinator).empty()) << "nothing is handed to a coordinator still connecting";
    EXPECT_FALSE(handedOver->hasSentOffRequestForRespawn);
    // Checks are repeated until one adopts the finished connection; only after that may the player
    // be handed over.
    ASSERT_TRUE(stepUntil([&] {
        net->keepCoordinatorConnected();
        return net->coordinator.getTcpSocket() != nullptr;
    }));
    handedOver->realUpdate(0.03f);
    std::vector<peers::Received> sent = tcpQueuedFor(&net->coordinator);
    // The login must come before the handover on the new connection. It is a NearServer login
    // carrying this server's id 3 and its own qport.
    ASSERT_EQ(worldtest::typesOf(sent), (std::vector<int>{MessageTypes::Login, MessageTypes::TransferControl}));
    const auto& login = sent[0].as<Vemtra::Login>();
    EXPECT_EQ(login.logintype(), static_cast<uint32_t>(LoginType::NearServer));
    EXPECT_EQ(login.serverid(), 3u);
    EXPECT_EQ(login.qport(), net->myQport);
    EXPECT_EQ(sent[1].as<Vemtra::TransferControl>().id(), handedOver->id);
    EXPECT_TRUE(handedOver->hasSentOffRequestForRespawn);
}

TEST_F(ServerHandlers, AFailedReconnectLeavesTheCoordinatorWithoutAConnectionForTheNextTry) {
    Network* net = Network::getInstance();
    int port;
    {
        // The listener is scoped, so its port refuses connections once the block ends and the next
        // reconnect attempt fails.
        peers::TcpListener coordinator;
        port = coordinator.port();
        ASSERT_TRUE(net->connectToCoordinator("127.0.0.1", std::to_string(port), &io));
        std::unique_ptr<peers::TcpLink> link = coordinator.accept(5);
        ASSERT_TRUE(link);
        link->close();
        EXPECT_TRUE(stepUntil([&] { return !net->coordinator.getTcpSocket(); }));
    }
    // One check starts the attempt; the next reports its failure and starts the next attempt.
    std::string text = output([&] { net->keepCoordinatorConnected(); });
    EXPECT_TRUE(contains(text, "Attempting to connect the coordinator at 127.0.0.1:" + std::to_string(port) + "\n"))
        << text;
    EXPECT_FALSE(contains(text, "Error in connecting to coordinator\n")) << text;
    // Time for the refused attempt to fail before the next check looks at it.
    stepFor(0.2);
    text = output([&] { net->keepCoordinatorConnected(); });
    // The second check reports the failure and at once starts the next attempt, in that order; the
    // coordinator is left without a socket and with no login queued.
    EXPECT_TRUE(contains(text, "Error in connecting to coordinator\nAttempting to connect the coordinator at")) << text;
    EXPECT_FALSE(net->coordinator.getTcpSocket());
    EXPECT_TRUE(tcpQueuedFor(&net->coordinator).empty()) << "no login without a connection";
}

// ------------------------------------------------------------------------------------------------
// Welcomes

// The welcome answers the login sent on a link this server adopted: from then on the link is
// usable, and game state goes over it.
TEST_F(ServerHandlers, AServerWelcomeCompletesOnlyANeighboursLink) {
    Region* region = neighbour();
    // Region 1 holds an adopted connection with qport 0 and its login unanswered, so the welcome
    // is what completes its link.
    region->qport = 0;
    region->setTcpSocket(openConnection());  // adopted, its login not answered yet
    CommEndpoint client(CommEndpointTypes::ClientEndpoint);
    CommEndpoint unknown(CommEndpointTypes::Unknown);
    struct Case {
        const char* name;
        CommEndpoint* sender;
        const char* line;
        uint32_t regionQport;
        bool linkUsable;
    };
    // The neighbour's case comes last, because it changes the region's qport and link state, which
    // the earlier cases expect to stay untouched. dispatchServerWelcome returns true for every
    // sender.
    const std::vector<Case> cases = {
        {"from a client", &client, "Got a server login from not a server\n", 0, false},
        {"from an unknown peer", &unknown, "Got a server login from not a server\n", 0, false},
        {"from the neighbour", region, "Server connected (id:1)\n", 0x10001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vemtra::ServerWelcome welcome;
        welcome.set_qport(0x10001);
        std::string text = output([&] { EXPECT_TRUE(dispatcher->dispatchServerWelcome(c.sender, &welcome)); });
        EXPECT_TRUE(contains(text, c.line)) << text;
        EXPECT_EQ(region->qport, c.regionQport);
        EXPECT_EQ(region->linkIsUsable(), c.linkUsable);
        EXPECT_EQ(client.qport, 0u);
    }
}

TEST_F(ServerHandlers, TheClockFollowsACoordinatorWelcomeOnlyFromTheCoordinatorsConnection) {
    Network* net = Network::getInstance();
    tcpConnectionPtr coordinatorConnection = openConnection();
    peers::TcpLink& coordinatorLink = *links.back();
    net->coordinator.setTcpSocket(coordinatorConnection);
    openConnection();
    peers::TcpLink& clientLink = *links.back();
    // Starts the synced clock near 1000, so a welcome that is wrongly followed or ignored shows up
    // against the expected values.
    Timer::sync_clock(1000);

    struct Case {
        const char* name;
        peers::TcpLink* link;
        int64_t timestamp;  // -1: none
        uint32_t clock;     // about this much afterwards
        bool logged;
    };
    // Order matters here. The client's 9000000 must leave the clock at about the coordinator's
    // 5000000. A coordinator welcome without a timestamp reads the unset field as 0, and the clock
    // follows it to about 0. The 2000 tolerance covers the time spent between cases.
    const std::vector<Case> cases = {
        {"from the coordinator", &coordinatorLink, 5000000, 5000000, true},
        {"from a client", &clientLink, 9000000, 5000000, false},
        {"from the coordinator without a time", &coordinatorLink, -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vemtra::CoordinatorWelcome welcome;
        if (c.timestamp >= 0)
            welcome.set_timestamp(static_cast<uint32_t>(c.timestamp));
        std::string text = output([&] { sendAndHandle(*c.link, welcome); });
        EXPECT_EQ(contains(text, "Got coordinator welcome\n"), c.logged) << text;
        EXPECT_NEAR(static_cast<double>(Timer::getCurSyncedTime()), c.clock, 2000);
    }
}

// ------------------------------------------------------------------------------------------------
// TransferPlayerTo

TEST_F(ServerHandlers, ATransferPlayerToMovesAConnectedPlayerToAnotherRegionOfTheTable) {
    // A projectile's id, so an order naming an object that is not a player can be tried.
    Projectile* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(Vector3(), Quaternion(), Vector3(),
                                                                                   Team::Red, 0, 0);
    struct Case {
        const char* name;
        bool connected;
        int64_t playerId;  // -1: the player's own, -2: the projectile's
        uint64_t regionId;
        const char* line;
        int newMaster;  // the region the client is told to make its master, -1: nothing happens
    };
    // Only the low 32 bits of the region id count: 0x500000002 selects region 2, and 0xFFFFFFFF is
    // read as region -1. Region 3 is this server's own, and region 9 is not in the table.
    const std::vector<Case> cases = {
        {"to a neighbour", true, -1, 1, "Got dispatchTransferPlayerTo (id:", 1},
        {"region id in the low 32 bits", true, -1, 0x500000002ull, "Got dispatchTransferPlayerTo", 2},
        {"an unknown player", true, 0x3000000ffll, 1,
         "Did not find player to send change server to. player (id:3000000ff)\n", -1},
        {"a projectile", true, -2, 1, "Did not find player to send change server to. player (id:", -1},
        {"a player without a connection", false, -1, 1,
         "Cannot transfer now as we lack tcpsocket to player to send change region to. player (id:", -1},
        {"an unknown region", true, -1, 9, "Ignoring TransferPlayerTo to unknown region 9 (id:", -1},
        {"a region id whose low 32 bits are negative", true, -1, 0xFFFFFFFFull,
         "Ignoring TransferPlayerTo to unknown region -1 (id:", -1},
        {"this server's own region", true, -1, 3, "Ignoring TransferPlayerTo to this server's own region 3 (id:", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh player for each case, connected or not as the case says.
        Player* p = ownedPlayer(c.connected ? openConnection() : tcpConnectionPtr());
        worldtest::dropQueued();
        // Clears conversions left pending by earlier cases, so each case sees at most its own
        // entry.
        Network::getInstance()->getWatcherManager()->convert_to_watchers.clear();
        Vemtra::TransferPlayerTo order;
        order.set_playerid(c.playerId == -1 ? p->id : c.playerId == -2 ? shot->id : static_cast<uint64_t>(c.playerId));
        order.set_regionid(c.regionId);
        std::string text = output([&] { EXPECT_TRUE(dispatcher->dispatchTransferPlayerTo(neighbour(), &order)); });
        EXPECT_TRUE(contains(text, c.line)) << text;

        std::vector<peers::Received> sent = tcpQueuedFor(p);
        std::list<convert_to_watcher>& pending = Network::getInstance()->getWatcherManager()->convert_to_watchers;
        // A refused order must queue nothing, leave nothing pending and leave the player's
        // delete-on-conversion flag unset.
        if (c.newMaster < 0) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(pending.empty());
            EXPECT_FALSE(p->shouldBeDeletedWhenBecommingWatcher);
            continue;
        }
        Region* master = RegionHandler::getInstance()->getRegion(c.newMaster);
        // An accepted order sends the client exactly one ConnectToNearBy that names the new
        // master's host and port. It also queues one conversion of this player toward that region
        // and marks the player to be deleted when it becomes a watcher.
        ASSERT_EQ(sent.size(), 1u);
        const auto& connect = sent[0].as<Vemtra::ConnectToNearBy>();
        EXPECT_TRUE(connect.isyournewmaster());
        EXPECT_EQ(connect.host(), master->host);
        EXPECT_EQ(connect.port(), master->port);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending.front().p, p);
        EXPECT_EQ(pending.front().to_region, master);
        EXPECT_TRUE(p->shouldBeDeletedWhenBecommingWatcher);
    }
}

// At the end of the frame the client's connection is a watcher here and the player object goes.
TEST_F(ServerHandlers, AfterATransferPlayerToTheClientWatchesAndThePlayerIsRemoved) {
    tcpConnectionPtr connection = openConnection();
    Player* p = ownedPlayer(connection);
    Vemtra::TransferPlayerTo order;
    order.set_playerid(p->id);
    order.set_regionid(1);
    dispatcher->dispatchTransferPlayerTo(neighbour(), &order);
    size_t before = watchers().size();
    // This is the frame-end step: it turns the queued player into a watcher with the same
    // connection and qport, and asks for the player's removal. The connection stays open, since it
    // now belongs to the watcher.
    Network::getInstance()->getWatcherManager()->convertPlayersToWatchers();
    ASSERT_EQ(watchers().size(), before + 1);
    EXPECT_EQ(watchers().back()->getTcpSocket(), connection);
    EXPECT_EQ(watchers().back()->qport, p->qport);
    EXPECT_TRUE(removalRequested(p));
    EXPECT_TRUE(connection->is_open());
}

// ------------------------------------------------------------------------------------------------
// TransferControl

Vemtra::ObjectInfo playerInfoOf(uint64_t id, float health, const Vector3& at) {
    // A player's ObjectInfo with the given health and position, an identity orientation, the blue
    // team and the current synced time.
    Vemtra::ObjectInfo info;
    info.set_id(id);
    info.set_objecttype(SceneGraphType::Player);
    info.set_timestamp(Timer::getCurSyncedTime());
    ProtobufConversion::position(info.mutable_position(), &at);
    Quaternion identity;
    ProtobufConversion::orientation(info.mutable_orientation(), &identity);
    Vemtra::PlayerData* data = info.mutable_playerdata();
    data->set_health(health);
    data->set_blueteam(true);
    data->set_name("bob");
    return info;
}

// A bare TransferControl: the id plus the position and velocity in its data. Player and object
// info are added by the callers when a case needs them.
Vemtra::TransferControl transferOf(uint64_t id, const Vector3& position, const Vector3& velocity) {
    Vemtra::TransferControl o;
    o.set_id(id);
    ProtobufConversion::position(o.mutable_data()->mutable_position(), &position);
    ProtobufConversion::position(o.mutable_data()->mutable_velocity(), &velocity);
    return o;
}

// The qport and host by which the receiving server looks up the player's client among its peers.
void addPlayerInfo(Vemtra::TransferControl& o, uint32_t qport, const std::string& host) {
    o.mutable_playerinfo()->set_qport(qport);
    o.mutable_playerinfo()->set_host(host);
}

// A player of another server crosses over. Its client is found among this server's peers by qport
// and host, or the player waits for the client's Additional login.
TEST_F(ServerHandlers, ControlOfAPlayerAttachesItsClientsWatcherOrWaitsForTheClient) {
    const uint64_t id = 0x100000007ull;
    const Vector3 at(10, 20, 30), velocity(1, 0, 0);
    struct Case {
        const char* name;
        uint32_t qport;       // in playerInfo
        const char* host;     // in playerInfo
        uint32_t watcherQport;  // a watcher of this qport on a connection from 127.0.0.1; 0: none
        bool adopted;         // the watcher's connection became the player's
        std::vector<const char*> lines;
    };
    const std::vector<Case> cases = {
        {"its client watches here", 0x10005, "127.0.0.1", 0x10005, true,
         {"got control (id:100000007)\n", "got control over player (id:100000007)\n", "with health (hp:100.000000)\n"}},
        {"another client watches here", 0x10005, "127.0.0.1", 0x10006, false, {"got control over player"}},
        {"its client watches from another host", 0x10005, "10.0.0.9", 0x10005, false, {"got control over player"}},
        {"a host that is a name", 0x10005, "localhost", 0x10005, false,
         {"Client host \"localhost\" is not an IPv4 address (id:100000007)\n"}},
        {"qport 0", 0, "127.0.0.1", 0, false, {"ERROR!!!!!! qport 0\n", "got control over player"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommEndpoint* watcher = c.watcherQport ? addWatcher(openConnection(), c.watcherQport) : nullptr;
        tcpConnectionPtr watcherConnection = watcher ? watcher->getTcpSocket() : tcpConnectionPtr();
        worldtest::dropQueued();
        uint64_t playersTaken = Logger::getInstance()->gotControlOverPlayers;
        Vemtra::TransferControl o = transferOf(id, at, velocity);
        addPlayerInfo(o, c.qport, c.host);
        *o.mutable_objectinfo() = playerInfoOf(id, 100, Vector3(9, 9, 9));
        std::string text = output([&] { EXPECT_TRUE(dispatcher->dispatchTransferControl(neighbour(), &o)); });
        for (const char* line : c.lines)
            EXPECT_TRUE(contains(text, line)) << text;

        Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(id));
        ASSERT_NE(obj, nullptr);
        ASSERT_EQ(obj->type, SceneGraphType::Player);
        Player* p = static_cast<Player*>(obj);
        EXPECT_FALSE(p->isReplica());
        EXPECT_FALSE(p->isDead);
        EXPECT_FLOAT_EQ(p->replicaManager.timeSinceTransfer, 0);
        EXPECT_EQ(p->position, at);
        EXPECT_EQ(p->velocity, velocity);
        // The host is kept as given even when it was not usable for the look-up.
        EXPECT_EQ(p->temphost, c.host);
        EXPECT_EQ(Logger::getInstance()->gotControlOverPlayers, playersTaken + 1);
        std::vector<peers::Received> sent = broadcastTcp();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].as<Vemtra::ObjectInfo>().id(), id);

        CommEndpoint* ep = p;
        EXPECT_EQ(ep->qport, c.qport);
        if (c.adopted) {
            EXPECT_EQ(ep->endpointType, CommEndpointTypes::ClientEndpoint);
            EXPECT_EQ(ep->getTcpSocket(), watcherConnection);
            EXPECT_FALSE(listed(watchers(), watcher));
            EXPECT_FALSE(waiting(p));
        } else {
            EXPECT_FALSE(ep->getTcpSocket());
            EXPECT_TRUE(waiting(p));
            if (watcher) {
                EXPECT_TRUE(listed(watchers(), watcher));
            }
        }
        // The next case starts from a fresh object.
        dispatcher->wantToDeleteEndpoint(p);
        SceneGraph::getInstance()->addToRemoveList(p);
        SceneGraph::getInstance()->applyRemoveList();
    }
}

// The coordinator returns a player to the server its client is connected to. The player keeps that
// connection whatever the look-up by the playerInfo's qport and host finds: nothing (a host other
// than the connection's address, or one that is not a number) or a watcher of the same client. It
// never waits for a client, so it is not removed when a wait would have run out.
TEST_F(ServerHandlers, APlayerTakenOverWhileItsClientIsConnectedHereKeepsThatConnection) {
    struct Case {
        const char* name;
        const char* host;         // in playerInfo; the connection comes from 127.0.0.1
        bool watcherOfItsQport;   // a watcher with the player's qport on another connection from 127.0.0.1
    };
    const Case cases[] = {
        {"host matching the connection", "127.0.0.1", false},
        {"host differing from the connection", "127.0.0.2", false},
        {"host that is not a number", "localhost", false},
        {"a watcher of its qport and host", "127.0.0.1", true},
    };
    // Each case gets its own qport, so players from earlier cases, whose connections stay open,
    // cannot be found by the look-up.
    uint32_t qport = 0x30020;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++qport;
        Player* returned = ownedPlayer(openConnection(), qport);
        // Dead before control returns; the handler is expected to make it alive again.
        returned->isDead = true;
        tcpConnectionPtr own = returned->getTcpSocket();
        CommEndpoint* watcher = c.watcherOfItsQport ? addWatcher(openConnection(), qport) : nullptr;
        tcpConnectionPtr watcherConnection = watcher ? watcher->getTcpSocket() : tcpConnectionPtr();
        Vemtra::TransferControl o = transferOf(returned->id, Vector3(5, 5, 5), Vector3());
        addPlayerInfo(o, qport, c.host);
        std::string text = output([&] { dispatcher->dispatchTransferControl(neighbour(), &o); });

        CommEndpoint* ep = returned;
        EXPECT_FALSE(returned->isDead);
        EXPECT_EQ(ep->getTcpSocket(), own);
        EXPECT_EQ(ep->endpointType, CommEndpointTypes::ClientEndpoint);
        EXPECT_EQ(ep->qport, qport);
        EXPECT_FALSE(waiting(returned));
        EXPECT_FALSE(contains(text, "overwriting")) << text;
        if (watcher) {
            ASSERT_TRUE(listed(watchers(), watcher)) << "the watcher stays";
            EXPECT_EQ(watcher->getTcpSocket(), watcherConnection);
        }
        worldtest::dropQueued();
        // Aging past the silence limit would remove a waiting player. A player that never waited
        // must be left alone, with no ObjectDestroy broadcast and its connection still open.
        dispatcher->ageWaitingPlayers(Player::SILENCE_LIMIT + 1);
        EXPECT_FALSE(removalRequested(returned));
        EXPECT_TRUE(broadcastTcp().empty()) << "no ObjectDestroy";
        EXPECT_TRUE(own->is_open());
    }
}

TEST_F(ServerHandlers, AWatcherReplacesAClosedConnectionOfAPlayerTakenOverAndEndsItsWait) {
    // A player whose connection has closed, its close not drained yet, and a watcher of its client:
    // the watcher's connection becomes the player's, and the replaced socket is reported.
    Player* returned = ownedPlayer(openConnection(), 0x30002);
    CommEndpoint* watcher = addWatcher(openConnection(), 0x30002);
    tcpConnectionPtr watcherConnection = watcher->getTcpSocket();
    // Closes the server's end without running a step, so the player still holds a closed socket
    // whose close has not been handled.
    returned->getTcpSocket()->close();
    Vemtra::TransferControl o = transferOf(returned->id, Vector3(5, 5, 5), Vector3());
    addPlayerInfo(o, 0x30002, "127.0.0.1");
    std::string text = output([&] { dispatcher->dispatchTransferControl(neighbour(), &o); });
    // The replaced socket is reported with the id in the hexId form.
    EXPECT_TRUE(contains(text, "ERROR!!!!!! overwriting tcp socket for (id:" + hexId(returned->id) + ")\n")) << text;
    EXPECT_EQ(returned->getTcpSocket(), watcherConnection);
    EXPECT_FALSE(listed(watchers(), watcher));

    // A player waiting for its client after a logout, whose client watches here when control comes
    // back: attached, and no longer waiting (else it would be removed when its wait runs out).
    Vemtra::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    // A Watcher logout detaches the player and puts it on the waiting list; this is the state that
    // control returns to in the second half.
    dispatcher->dispatchLogout(returned, &logout);
    ASSERT_TRUE(waiting(returned));
    CommEndpoint* again = addWatcher(openConnection(), 0x30002);
    tcpConnectionPtr againConnection = again->getTcpSocket();
    dispatcher->dispatchTransferControl(neighbour(), &o);
    EXPECT_EQ(returned->getTcpSocket(), againConnection);
    EXPECT_FALSE(waiting(returned));
    dispatcher->ageWaitingPlayers(Player::SILENCE_LIMIT + 1);
    EXPECT_FALSE(removalRequested(returned));
}

// A player taken over without word of its client, or whose client look-up finds another player's
// connection, has no client here: it waits for one like any other, and when none comes it is
// removed and the clients are told. The other player keeps its connection.
TEST_F(ServerHandlers, APlayerTakenOverWithoutItsClientWaitsAndIsRemovedWhenNoneComes) {
    // Another player's connection with qport 0x10005 on 127.0.0.1. The second case names exactly
    // these, and the look-up must not take a player's connection.
    Player* other = ownedPlayer(openConnection(), 0x10005);
    struct Case {
        const char* name;
        bool withPlayerInfo;
    };
    const Case cases[] = {{"without playerInfo", false}, {"naming another player's qport and host", true}};
    // Incremented before use, so each case creates a new id (0x100000041, then 0x100000042).
    uint64_t id = 0x100000040ull;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vemtra::TransferControl o = transferOf(++id, Vector3(1, 1, 1), Vector3());
        *o.mutable_objectinfo() = playerInfoOf(id, 100, Vector3(1, 1, 1));
        if (c.withPlayerInfo)
            addPlayerInfo(o, 0x10005, "127.0.0.1");
        dispatcher->dispatchTransferControl(neighbour(), &o);
        Player* p = static_cast<Player*>(SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(id)));
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->isReplica());
        EXPECT_TRUE(waiting(p));
        // Holds only because no later connection is opened in this test; lastAccepted is still the
        // other player's connection.
        EXPECT_EQ(other->getTcpSocket(), lastAccepted);
        EXPECT_FALSE(waiting(other));

        worldtest::dropQueued();
        // With no client having come, aging past the limit takes the player off the waiting list,
        // asks for its removal and broadcasts exactly one ObjectDestroy with its id.
        dispatcher->ageWaitingPlayers(Player::SILENCE_LIMIT + 1);
        EXPECT_FALSE(waiting(p));
        EXPECT_TRUE(removalRequested(p));
        std::vector<peers::Received> told = broadcastTcp();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].as<Vemtra::ObjectDestroy>().id(), id);
        EXPECT_FALSE(removalRequested(other));
        SceneGraph::getInstance()->applyRemoveList();
    }
}

TEST_F(ServerHandlers, ControlOfAProjectileOrOfNothingUsableIsHandledAsSuch) {
    // Initialising the game creates the mother ships, the object with id 0, whose position must
    // not move under any case.
    VemtraEntryPoint game;
    game.init();
    Projectile* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(Vector3(), Quaternion(), Vector3(),
                                                                                   Team::Red, 0x100000020ull, 0);
    shot->setIsReplica(true);
    Vector3 motherShipAt = SceneGraph::getInstance()->getOBjectById(0)->position;
    struct Case {
        const char* name;
        Vemtra::TransferControl message;
        bool takenAsProjectile;
        const char* line;     // expected, or null
        bool gotControlLine;  // "got control (id:...)" printed
    };
    auto withPlayerInfo = [](Vemtra::TransferControl o) {
        addPlayerInfo(o, 0x10005, "127.0.0.1");
        return o;
    };
    auto withInfo = [](Vemtra::TransferControl o, Vemtra::ObjectInfo info) {
        *o.mutable_objectinfo() = info;
        return o;
    };
    const Vector3 to(7, 7, 7), v(0, 1, 0);
    // Player info on a projectile only adds the "got control (id:" line. An unknown id creates
    // nothing, with or without player info, since no object info comes with it. The non-finite
    // cases must leave the projectile exactly as it was.
    const std::vector<Case> cases = {
        {"a projectile", transferOf(shot->id, to, v), true, nullptr, false},
        {"a projectile with player info", withPlayerInfo(transferOf(shot->id, to, v)), true, nullptr, true},
        {"an unknown id", transferOf(0x100000099ull, to, v), false, nullptr, false},
        {"an unknown id with player info", withPlayerInfo(transferOf(0x100000099ull, to, v)), false, nullptr, true},
        {"id 0, the mother ships", withPlayerInfo(transferOf(0, to, v)), false,
         "Ignoring TransferControl for id 0\n", false},
        {"a position that is not a number", transferOf(shot->id, Vector3(NaN, 0, 0), v), false,
         "Ignoring TransferControl with a value that is not finite", false},
        {"an infinite velocity", transferOf(shot->id, to, Vector3(0, Inf, 0)), false,
         "Ignoring TransferControl with a value that is not finite", false},
        {"an infinite health", withInfo(withPlayerInfo(transferOf(0x100000098ull, to, v)),
                                        playerInfoOf(0x100000098ull, Inf, to)),
         false, "Ignoring TransferControl with a value that is not finite", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same projectile: a replica at the origin, so a case that takes
        // control shows up as a non-replica at (7,7,7).
        shot->setIsReplica(true);
        shot->position = Vector3();
        worldtest::dropQueued();
        uint64_t projectilesTaken = Logger::getInstance()->gotControlOverProjectiles;
        size_t objects = SceneGraph::getInstance()->objectIDMap.size();
        Vemtra::TransferControl o = c.message;
        std::string text = output([&] { EXPECT_TRUE(dispatcher->dispatchTransferControl(neighbour(), &o)); });
        if (c.line) {
            EXPECT_TRUE(contains(text, c.line)) << text;
        }
        EXPECT_EQ(contains(text, "got control (id:"), c.gotControlLine) << text;
        EXPECT_FALSE(contains(text, "got control over player")) << text;
        // The object count is compared before and after, so even a refused player with object info
        // must not leave an object behind.
        EXPECT_EQ(SceneGraph::getInstance()->objectIDMap.size(), objects) << "nothing created";
        EXPECT_EQ(SceneGraph::getInstance()->getOBjectById(0)->position, motherShipAt);
        EXPECT_EQ(Logger::getInstance()->gotControlOverProjectiles, projectilesTaken + (c.takenAsProjectile ? 1 : 0));
        EXPECT_EQ(shot->isReplica(), !c.takenAsProjectile);
        EXPECT_EQ(shot->position, c.takenAsProjectile ? to : Vector3());
        EXPECT_EQ(broadcastTcp().size(), c.takenAsProjectile ? 1u : 0u);
    }
}

// Through real sockets: a client watching here becomes the player's client when control arrives,
// and its datagrams then steer the player.
TEST_F(ServerHandlers, AfterControlArrivesTheWatchersDatagramsSteerThePlayer) {
    links.push_back(connect());
    // A real Additional login with qport 0x10005 makes the one watcher whose connection control
    // will adopt.
    Vemtra::Login additional = login(LoginType::Additional);
    additional.set_qport(0x10005);
    sendAndHandle(*links.back(), additional);
    ASSERT_EQ(watchers().size(), 1u);
    tcpConnectionPtr watcherConnection = watchers().front()->getTcpSocket();

    Vemtra::TransferControl o = transferOf(0x100000007ull, Vector3(10, 0, 0), Vector3());
    addPlayerInfo(o, 0x10005, "127.0.0.1");
    *o.mutable_objectinfo() = playerInfoOf(0x100000007ull, 80, Vector3(10, 0, 0));
    dispatcher->dispatchTransferControl(neighbour(), &o);
    EXPECT_TRUE(watchers().empty());

    Player* p = static_cast<Player*>(SceneGraph::getInstance()->getOBjectById(0x100000007ll));
    ASSERT_NE(p, nullptr);
    // The health comes from the object info's 80, not from a default.
    EXPECT_FLOAT_EQ(p->health, 80);
    peers::UdpLink client;
    Vemtra::ClientUpdate update;
    Quaternion identity;
    ProtobufConversion::orientation(update.mutable_orientation(), &identity);
    update.set_boosterson(Player::THRUST_FORWARD);
    // The datagram carries qport 0x10005 from a new UDP socket. Steering the player through it
    // shows that the qport now routes to the player, and the player's UDP endpoint is learned from
    // the datagram's source port.
    client.sendTo(udpPort(), peers::datagramOf(0x10005, peers::frameOf(update)));
    EXPECT_TRUE(stepUntil([&] { return p->boostersOn == Player::THRUST_FORWARD; }));
    EXPECT_EQ(p->getTcpSocket(), watcherConnection);
    ASSERT_NE(p->getUdpEndpoint(), nullptr);
    EXPECT_EQ(p->getUdpEndpoint()->port(), client.port());
}

// ------------------------------------------------------------------------------------------------
// Logout

TEST_F(ServerHandlers, AWatcherLogoutFromAPlayersClientMakesThePlayerWaitForItsClient) {
    struct Case {
        const char* name;
        uint32_t logoutType;
        bool connected;
        bool withUdp;
        const char* temphostBefore;
        bool takesEffect;
        const char* temphostAfter;
        bool fatalLine;
    };
    const std::vector<Case> cases = {
        {"host from the connection", LogoutType::Watcher, true, true, "", true, "127.0.0.1", false},
        {"host from the datagrams", LogoutType::Watcher, false, true, "", true, "127.0.0.3", false},
        {"host already known", LogoutType::Watcher, true, true, "10.9.8.7", true, "10.9.8.7", false},
        {"no host at all", LogoutType::Watcher, false, false, "", true, "", true},
        {"a primary logout", LogoutType::Primary, true, true, "", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcpConnectionPtr connection = c.connected ? openConnection() : tcpConnectionPtr();
        Player* p = ownedPlayer(connection);
        if (c.withUdp)
            p->setUdpEndpoint(udp::endpoint(boost::asio::ip::make_address("127.0.0.3"), 4000));
        p->temphost = c.temphostBefore;
        worldtest::dropQueued();
        // Queues a message for the player before the logout, so the check below can show that the
        // logout drops what was queued for the old connection.
        Network::getInstance()->getSender()->sendObjectDestroy(p, p);
        Vemtra::Logout logout;
        logout.set_logoutastype(c.logoutType);
        std::string text = output([&] { EXPECT_TRUE(dispatcher->dispatchLogout(p, &logout)); });

        // The line is expected exactly in the cases where the logout takes effect, and never for
        // the Primary one.
        EXPECT_EQ(contains(text, "Got wrong logout from client (id:"), c.takesEffect) << text;
        EXPECT_EQ(contains(text, "FATAL ERROR in finding logout's host (id:"), c.fatalLine) << text;
        EXPECT_EQ(p->temphost, c.temphostAfter);
        EXPECT_EQ(waiting(p), c.takesEffect);
        CommEndpoint* ep = p;
        if (c.takesEffect) {
            EXPECT_EQ(ep->endpointType, CommEndpointTypes::Unknown);
            EXPECT_FALSE(ep->getTcpSocket());
            EXPECT_EQ(ep->getUdpEndpoint(), nullptr);
            // The qport is kept so that the client's later Additional login can find the waiting
            // player.
            EXPECT_EQ(ep->qport, 0x30009u);
            EXPECT_TRUE(tcpQueuedFor(p).empty()) << "what was queued for the old connection is dropped";
            if (connection) {
                EXPECT_TRUE(connection->is_open()) << "the connection goes on without an owner here";
            }
        } else {
            EXPECT_EQ(ep->endpointType, CommEndpointTypes::ClientEndpoint);
            EXPECT_EQ(ep->getTcpSocket(), connection);
        }
        // Drops this case's player before the next one.
        dispatcher->wantToDeleteEndpoint(p);
    }

    // Only a player's client can log out this way.
    CommEndpoint watcher(CommEndpointTypes::WatcherEndpoint);
    Vemtra::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    EXPECT_EQ(output([&] { dispatcher->dispatchLogout(&watcher, &logout); }), "");
    EXPECT_EQ(watcher.endpointType, CommEndpointTypes::WatcherEndpoint);
}

// Through real sockets: the client logs out as a watcher, then comes back on a new connection.
TEST_F(ServerHandlers, AfterAWatcherLogoutTheClientsAdditionalLoginAttachesThePlayerAgain) {
    links.push_back(connect());
    peers::TcpLink& first = *links.back();
    sendAndHandle(first, login(LoginType::First));
    ASSERT_EQ(players().size(), 1u);
    Player* p = players().front();
    uint32_t qport = p->qport;

    Vemtra::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    sendAndHandle(first, logout);
    ASSERT_TRUE(waiting(p));

    links.push_back(connect());
    // The second connection, on which the Additional login naming the player's qport is sent.
    tcpConnectionPtr second = lastAccepted;
    Vemtra::Login additional = login(LoginType::Additional);
    additional.set_qport(qport);
    std::string text = output([&] { sendAndHandle(*links.back(), additional); });
    EXPECT_TRUE(contains(text, "Yay we found a client for a player")) << text;
    EXPECT_EQ(p->getTcpSocket(), second);
    EXPECT_EQ(p->endpointType, CommEndpointTypes::ClientEndpoint);
    EXPECT_FALSE(waiting(p));

    // The old connection closing now is nobody's.
    text = output([&] {
        first.close();
        stepFor(0.2);
    });
    EXPECT_TRUE(contains(text, "Connected Client with unknown type disconnected\n")) << text;
    EXPECT_FALSE(removalRequested(p));
}

// ------------------------------------------------------------------------------------------------
// Lines a peer can cause at will

size_t occurrences(const std::string& text, const std::string& part) {
    // Counts matches that do not overlap, moving past each whole match: "aaaa" contains "aa"
    // twice.
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A peer that connects, logs in, logs out and disconnects as fast as it can must not get a line
// printed for each: every such kind of line is limited to 10 a second, with a count of the rest.
TEST_F(ServerHandlers, LinesAPeerCausesAtWillAreLimitedToTenASecondPerKind) {
    // Sixty rounds is six times the per-second limit. A kind that was not limited would print at
    // least 60 lines, far above the 20 allowed below.
    const int rounds = 60;
    std::string text = output([&] {
        for (int i = 0; i < rounds; ++i) {
            // Each round opens a new connection, gives it a player, logs that player out as a
            // watcher and deletes it. Closing all links afterwards then causes one error and one
            // unknown-peer close per connection.
            Player* p = ownedPlayer(openConnection(), 0x30100 + static_cast<uint32_t>(i));
            Vemtra::Logout logout;
            logout.set_logoutastype(LogoutType::Watcher);
            dispatcher->dispatchLogout(p, &logout);
            dispatcher->wantToDeleteEndpoint(p);
        }
        for (auto& link : links)
            link->close();
        stepFor(0.5);
    });
    // The rounds take well under two seconds: at most two windows of ten lines each.
    const char* kinds[] = {"New connection from 127.0.0.1\n", "Got wrong logout from client (id:",
                           "TCP Error: ", "Connected Client with unknown type disconnected\n"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        EXPECT_GE(occurrences(text, kind), 1u);
        EXPECT_LE(occurrences(text, kind), 20u);
    }
}

// The log limiters' clock, moved by the test alone.
uint64_t limiterMs = 1ULL << 40;
// The limiters read this instead of a real clock. It starts at 2^40 ms and is moved only by the
// test, 1000 ms per case, so each case falls in a window of its own.
uint64_t limiterClock() { return limiterMs; }

// Server messages come by datagram as well, vouched for only by the neighbour's address and qport,
// and links are logged in, closed and welcomed as often as their peer likes; players come and go
// at their clients' pace. Each such cause, repeated 30 times within one second, prints each of its
// lines only ten times.
TEST_F(ServerHandlers, EachLineAServerMessageOrAPlayersLifeCausesIsLimitedInAFlood) {
    Network* net = Network::getInstance();
    VemtraEntryPoint game;
    game.init();  // the mother ships, id 0
    // Gives the coordinator a socket object, so that dead players are handed to it. With no
    // socket, handovers wait, as the reconnect test shows.
    net->coordinator.setTcpSocket(worldtest::unopenedConnection());
    Player* unconnected = ownedPlayer();
    auto order = [](uint64_t playerId) {
        Vemtra::TransferPlayerTo o;
        o.set_playerid(playerId);
        o.set_regionid(1);
        return o;
    };
    // A connected player of this server, as its client's Additional login would leave it.
    auto connectedPlayer = [this] {
        Player* p = ownedPlayer(connectionFrom("127.0.0.1"));
        p->setUdpEndpoint(worldtest::clientAddress());
        return p;
    };
    struct Case {
        const char* name;
        std::function<void()> cause;
        std::vector<const char*> lines;
    };
    const std::vector<Case> cases = {
        {"a neighbour's welcome",
         [this] {
             Vemtra::ServerWelcome welcome;
             welcome.set_qport(0x10001);
             dispatcher->dispatchServerWelcome(neighbour(), &welcome);
         },
         {"Server connected (id:1)\n"}},
        {"the coordinator's welcome",
         [this, net] {
             Vemtra::CoordinatorWelcome welcome;
             dispatcher->dispatchCoordinatorWelcome(&net->coordinator, &welcome);
         },
         {"Got coordinator welcome\n"}},
        {"a neighbour's link logs in again, replacing the one before",
         [this] {
             // A NearServer login from region 1, built by hand and dispatched as an event on a new
             // connection. Each one replaces the region's previous link, which prints both the
             // connected and the closed line.
             networkEventPtr event(new NetworkEvent);
             event->messageType = MessageTypes::Login;
             Vemtra::Login* login = new Vemtra::Login;
             login->set_logintype(LoginType::NearServer);
             login->set_serverid(1);
             login->set_qport(0x10001);
             event->message.reset(login);
             event->setTcpSocket(connectionFrom("127.0.0.1"));
             dispatcher->dispatchEvent(event);
         },
         {"Server 1 has connected to us\n", "Server closed connection.\n"}},
        {"an order to move an unknown player",
         [this, order] {
             Vemtra::TransferPlayerTo o = order(0x3000000ffull);
             dispatcher->dispatchTransferPlayerTo(neighbour(), &o);
         },
         {"Got dispatchTransferPlayerTo (id:3000000ff)\n",
          "Did not find player to send change server to. player (id:3000000ff)\n"}},
        {"an order to move a player without a connection",
         [this, order, unconnected] {
             Vemtra::TransferPlayerTo o = order(unconnected->id);
             dispatcher->dispatchTransferPlayerTo(neighbour(), &o);
         },
         {"Cannot transfer now as we lack tcpsocket to player to send change region to. player (id:"}},
        {"orders that move players",
         [this, order, connectedPlayer, net] {
             Vemtra::TransferPlayerTo o = order(connectedPlayer()->id);
             dispatcher->dispatchTransferPlayerTo(neighbour(), &o);
             net->getWatcherManager()->convertPlayersToWatchers();
         },
         {"Chaning active region for player (id:"}},
        {"an order to move a player whose client then logs out as a watcher",
         [this, order, connectedPlayer, net] {
             Player* p = connectedPlayer();
             Vemtra::TransferPlayerTo o = order(p->id);
             dispatcher->dispatchTransferPlayerTo(neighbour(), &o);
             Vemtra::Logout logout;
             logout.set_logoutastype(LogoutType::Watcher);
             dispatcher->dispatchLogout(p, &logout);
             net->getWatcherManager()->convertPlayersToWatchers();
         },
         {"Error Could not set host string for (id:"}},
        {"control of a player, with qport 0",
         [this] {
             Vemtra::TransferControl o = transferOf(0x100000007ull, Vector3(1, 1, 1), Vector3());
             addPlayerInfo(o, 0, "127.0.0.1");
             *o.mutable_objectinfo() = playerInfoOf(0x100000007ull, 100, Vector3(1, 1, 1));
             dispatcher->dispatchTransferControl(neighbour(), &o);
         },
         {"got control (id:100000007)\n", "got control over player (id:100000007)\n", "with health (hp:100.000000)\n",
          "ERROR!!!!!! qport 0\n"}},
        {"a mother ship destroyed",
         [this] {
             Vemtra::ObjectDestroy destroy;
             destroy.set_id(0);
             dispatcher->dispatchObjectDestroy(neighbour(), &destroy);
         },
         {"trying to remove element with id 0\n"}},
        {"new players, each handed to the coordinator until its client makes it alive",
         [connectedPlayer] {
             // A dead player that is not yet alive is handed to the coordinator on each update, so
             // every call prints the handover line once before limiting.
             Player* p = connectedPlayer();
             p->isDead = true;
             p->realUpdate(0.03f);
         },
         {"Sending transfer control of (id:"}},
        {"players dying",
         [connectedPlayer] {
             Player* p = connectedPlayer();
             p->isDead = false;
             p->justDied();
         },
         {"Sending transfer control from (id:"}},
        {"players' replicas going silent",
         [] {
             // A replica updated for 16 seconds goes past the 15-second silence named in the line
             // and is removed.
             Player* p = ownedPlayer();
             p->setIsReplica(true);
             p->realUpdate(16);
         },
         {"Removed PLAYER because we havn't heard from it in 15 sec (id:"}},
    };
    LogLimiter::setTimeSourceForTest(limiterClock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Within a case the clock stands still, so all 30 calls fall in one window. Each line is
        // expected exactly LINES_PER_SECOND times, with the other 20 suppressed.
        limiterMs += 1000;  // a second of its own for each case
        std::string text = output([&] {
            for (int i = 0; i < 30; ++i)
                c.cause();
        });
        for (const char* line : c.lines)
            EXPECT_EQ(occurrences(text, line), static_cast<size_t>(LogLimiter::LINES_PER_SECOND)) << line << text;
        // Clears what the 30 calls queued, so the next case's messages do not pile up on them.
        worldtest::dropQueued();
    }
}

}  // namespace
