#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/GameObjects/Projectile.h"
#include "Common/Network/WatcherManager.h"
#include "Server/Network/ServerTestSide.h"
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using servertest::ServerSide;
using boost::asio::ip::udp;

std::vector<int> typesQueuedFor(CommEndpoint* peer) {
    return worldtest::typesOf(worldtest::messagesFor(worldtest::clientQueues().tcpBuffer_, peer));
}

const int WelcomeType = MessageTypes::Welcome;
const int ObjectInfoType = MessageTypes::ObjectInfo;

class ServerLogin : public ServerSide {
protected:
    // Sends a login on a new connection and runs the receive step until its frame was handled.
    std::unique_ptr<peers::TcpLink> loginOnNewConnection(const Vemtra::Login& l) {
        std::unique_ptr<peers::TcpLink> link = connect();
        sendAndHandle(*link, peers::frameOf(l));
        return link;
    }

    // Sends bytes on a connection and runs the receive step until the receiver has read them.
    void sendAndHandle(peers::TcpLink& link, const std::string& bytes) {
        uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        link.send(bytes);
        EXPECT_TRUE(stepUntil([&] { return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= before + bytes.size(); }));
        stepFor(0.01);
    }

    // Sends bytes on a connection and runs the I/O service alone until the receiver has read them:
    // their events wait in the queue, undrained.
    void sendAndQueue(peers::TcpLink& link, const std::string& bytes) {
        uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        link.send(bytes);
        EXPECT_TRUE(readUntil([&] { return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= before + bytes.size(); }));
    }

    Player* waitingPlayer(uint32_t qport, const std::string& host) {
        Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer("waiting", Vector3(), Quaternion(), 100,
                                                                            Team::None, 0);
        p->resetEndpoint(CommEndpointTypes::Unknown);
        p->qport = qport;
        p->temphost = host;
        dispatcher->addPlayerWhoLacksAClient(p);
        return p;
    }

    static Vemtra::Login additional(int64_t qport) {
        Vemtra::Login l = login(LoginType::Additional);
        if (qport >= 0)
            l.set_qport(static_cast<uint32_t>(qport));
        return l;
    }

    static Vemtra::Login nearServer(int64_t serverId, uint32_t qport) {
        Vemtra::Login l = login(LoginType::NearServer);
        if (serverId >= 0)
            l.set_serverid(static_cast<uint32_t>(serverId));
        l.set_qport(qport);
        return l;
    }

    std::list<CommEndpoint*>& watchers() { return Network::getInstance()->getWatcherManager()->watchers; }
};

// ------------------------------------------------------------------------------------------------
// First

TEST_F(ServerLogin, FirstLoginsCreateDeadPlayersAtTheCentreWithTheNextQportsAndTeams) {
    testsupport::StdoutCapture out;
    Vemtra::Login named = login(LoginType::First);
    named.set_name("alice");
    std::unique_ptr<peers::TcpLink> first = loginOnNewConnection(named);
    tcpConnectionPtr firstConnection = lastAccepted;
    std::unique_ptr<peers::TcpLink> second = loginOnNewConnection(login(LoginType::First));
    tcpConnectionPtr secondConnection = lastAccepted;
    std::string text = out.text();

    std::vector<Player*> ps = players();
    ASSERT_EQ(ps.size(), 2u);
    struct Expected {
        const char* name;
        uint32_t qport;
        Team::Team team;
        tcpConnectionPtr connection;
    };
    const Expected expected[] = {{"alice", 0x30002, Team::Blue, firstConnection},
                                 {"Player", 0x30003, Team::Red, secondConnection}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].name);
        Player* p = ps[i];
        EXPECT_EQ(p->name, expected[i].name);
        EXPECT_EQ(p->qport, expected[i].qport);
        EXPECT_EQ(p->team, expected[i].team);
        EXPECT_EQ(p->endpointType, CommEndpointTypes::ClientEndpoint);
        EXPECT_EQ(p->getTcpSocket(), expected[i].connection);
        EXPECT_EQ(p->getUdpEndpoint(), nullptr);
        EXPECT_TRUE(p->isDead);
        EXPECT_FALSE(p->isReplica());
        EXPECT_EQ(p->position, Vector3(500, 500, 0));
        EXPECT_FLOAT_EQ(p->health, 100);
        char line[80];
        snprintf(line, sizeof line, "Player connected qport:%x (id:%llx)\n", p->qport,
                 static_cast<unsigned long long>(p->id));
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }

    // Each client gets its Welcome, then one ObjectInfo per player there is; every client and
    // watcher gets the new player's ObjectInfo by broadcast.
    EXPECT_EQ(typesQueuedFor(ps[0]), (std::vector<int>{WelcomeType, ObjectInfoType}));
    EXPECT_EQ(typesQueuedFor(ps[1]), (std::vector<int>{WelcomeType, ObjectInfoType, ObjectInfoType}));
    std::vector<peers::Received> welcome = worldtest::messagesFor(worldtest::clientQueues().tcpBuffer_, ps[1]);
    EXPECT_EQ(welcome[0].as<Vemtra::Welcome>().id(), ps[1]->id);
    EXPECT_EQ(welcome[0].as<Vemtra::Welcome>().qport(), 0x30003u);
    std::vector<peers::Received> broadcast = worldtest::messagesIn(worldtest::clientQueues().tcpBroadcastBuffer_);
    ASSERT_EQ(broadcast.size(), 2u);
    EXPECT_EQ(broadcast[0].as<Vemtra::ObjectInfo>().id(), ps[0]->id);
    EXPECT_EQ(broadcast[1].as<Vemtra::ObjectInfo>().id(), ps[1]->id);
}

// ------------------------------------------------------------------------------------------------
// Additional

TEST_F(ServerLogin, AnAdditionalLoginAttachesTheFirstWaitingPlayerOfItsQportAndHostElseMakesAWatcher) {
    struct Waiting {
        uint32_t qport;
        const char* host;
    };
    struct Case {
        const char* name;
        std::vector<Waiting> waiting;
        int64_t loginQport;  // -1: none sent
        int attached;        // index into waiting, or -1 for a watcher
        uint32_t watcherQport;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"qport and host match", {{0x20002, "127.0.0.1"}}, 0x20002, 0, 0, "Yay we found a client for a player"},
        {"same qport from another host", {{0x20003, "10.1.2.3"}}, 0x20003, -1, 0x20003, nullptr},
        {"another qport", {{0x20004, "127.0.0.1"}}, 0x20005, -1, 0x20005, nullptr},
        {"no qport", {}, -1, -1, 0, "argh watcher did not send qport\n"},
        {"two matching players", {{0x20006, "127.0.0.1"}, {0x20006, "127.0.0.1"}}, 0x20006, 0, 0, nullptr},
        {"a waiting host that is a name, not a number", {{0x20007, "localhost"}}, 0x20007, -1, 0x20007, nullptr},
        {"a waiting host with leading zeros, not a plain numeric address", {{0x20008, "127.000.000.001"}}, 0x20008,
         -1, 0x20008, nullptr},
    };
    // Every connection stays open to the end: a closed one would take its watcher away while a
    // later case counts them.
    std::vector<std::unique_ptr<peers::TcpLink>> openLinks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Player*> waiting;
        for (const Waiting& w : c.waiting)
            waiting.push_back(waitingPlayer(w.qport, w.host));
        size_t watchersBefore = watchers().size();
        worldtest::dropQueued();

        testsupport::StdoutCapture out;
        std::unique_ptr<peers::TcpLink> link = loginOnNewConnection(additional(c.loginQport));
        std::string text = out.text();
        if (c.line) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }

        if (c.attached >= 0) {
            Player* p = waiting[static_cast<size_t>(c.attached)];
            EXPECT_EQ(p->endpointType, CommEndpointTypes::ClientEndpoint);
            EXPECT_EQ(p->getTcpSocket(), lastAccepted);
            EXPECT_EQ(p->qport, c.waiting[static_cast<size_t>(c.attached)].qport);
            EXPECT_EQ(watchers().size(), watchersBefore);
            EXPECT_EQ(typesQueuedFor(p), std::vector<int>(players().size(), ObjectInfoType));
            for (Player* other : dispatcher->playersWhoLackAClient)
                EXPECT_NE(other, p);
            // Only the first of two matching players is taken; the other still waits.
            for (size_t i = 0; i < waiting.size(); ++i) {
                if (static_cast<int>(i) != c.attached) {
                    EXPECT_EQ(waiting[i]->getTcpSocket(), nullptr);
                }
            }
        } else {
            ASSERT_EQ(watchers().size(), watchersBefore + 1);
            CommEndpoint* w = watchers().back();
            EXPECT_EQ(w->endpointType, CommEndpointTypes::WatcherEndpoint);
            EXPECT_EQ(w->qport, c.watcherQport);
            EXPECT_EQ(w->getTcpSocket(), lastAccepted);
            EXPECT_EQ(w->getUdpEndpoint(), nullptr);
            EXPECT_EQ(typesQueuedFor(w), std::vector<int>(players().size(), ObjectInfoType));
            for (Player* p : waiting)
                EXPECT_EQ(p->getTcpSocket(), nullptr);
        }
        // Clean the list for the next case.
        for (Player* p : waiting)
            dispatcher->wantToDeleteEndpoint(p);
        openLinks.push_back(std::move(link));
    }
}

// ------------------------------------------------------------------------------------------------
// NearServer

TEST_F(ServerLogin, ANearServerLoginBindsItsRegionOnlyFromItsConfiguredAddress) {
    RegionHandler* regions = RegionHandler::getInstance();
    // Region 1 keeps its numeric host 127.0.0.1; 0 and 2 get names, resolved as at start-up.
    regions->getRegion(0)->host = "localhost";
    regions->getRegion(2)->host = "no-such-host.invalid";
    for (int id : {0, 2})
        regions->getRegion(id)->addresses.clear();
    regions->resolveHostNames();
    struct Case {
        const char* name;
        int64_t serverId;
        uint32_t qport;
        const char* from;  // the connection's own address; empty: 127.0.0.1
        int bound;         // the region bound by it, or -1
        const char* line;
    };
    const std::vector<Case> cases = {
        {"without a server id", -1, 0x10001, "", -1, nullptr},
        {"an id outside the table", 99, 0x10001, "", -1, "NearServer login from unknown region 99\n"},
        {"an id that is negative as a signed number", 0x80000001LL, 0x10001, "", -1,
         "NearServer login from unknown region"},
        {"the server's own id", 3, 0x30001, "", -1, "NearServer login naming this server's own region 3\n"},
        {"from another address than its numeric host", 1, 0x10001, "127.0.0.2", -1,
         "NearServer login for region 1 from 127.0.0.2, not from its host 127.0.0.1\n"},
        {"from another address than its host name resolved to", 0, 0x00001, "127.0.0.2", -1,
         "NearServer login for region 0 from 127.0.0.2, not from its host localhost\n"},
        {"for a host name that did not resolve", 2, 0x20001, "", -1,
         "NearServer login for region 2 from 127.0.0.1, whose host no-such-host.invalid has not resolved\n"},
        {"a neighbour", 1, 0x10001, "", 1, "Server 1 has connected to us\n"},
        {"the same neighbour again while its link is open: it replaces the link", 1, 0x10009, "", 1,
         "Server 1 has connected to us\n"},
        {"a neighbour with a host name", 0, 0x00001, "", 0, "Server 0 has connected to us\n"},
    };
    std::vector<std::unique_ptr<peers::TcpLink>> links;
    tcpConnectionPtr firstLinkOfRegion1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        worldtest::dropQueued();
        testsupport::StdoutCapture out;
        links.push_back(connect(c.from));
        sendAndHandle(*links.back(), peers::frameOf(nearServer(c.serverId, c.qport)));
        std::string text = out.text();
        if (c.line) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }

        EXPECT_EQ(text.find("has connected to us") != std::string::npos, c.bound >= 0) << text;
        std::vector<peers::Received> queued;
        for (auto& entry : worldtest::serverQueues().tcpBuffer_)
            for (const peers::Received& m : worldtest::messagesIn(entry.second))
                queued.push_back(m);
        if (c.bound < 0) {
            EXPECT_TRUE(queued.empty());
            EXPECT_FALSE(lastAccepted->takenAsLink) << "a refused login makes no link";
            continue;
        }
        Region* region = regions->getRegion(c.bound);
        EXPECT_EQ(region->endpointType, CommEndpointTypes::ServerEndpoint);
        EXPECT_EQ(region->getTcpSocket(), lastAccepted);
        EXPECT_TRUE(region->linkIsUsable()) << "taken: game state may go over it";
        EXPECT_EQ(region->qport, c.qport);
        ASSERT_NE(region->getUdpEndpoint(), nullptr);
        EXPECT_EQ(*region->getUdpEndpoint(),
                  udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                static_cast<unsigned short>(std::stoi(region->port))));
        std::vector<peers::Received> toRegion = worldtest::messagesFor(worldtest::serverQueues().tcpBuffer_, region);
        ASSERT_EQ(worldtest::typesOf(toRegion), std::vector<int>{MessageTypes::ServerWelcome});
        EXPECT_EQ(toRegion[0].as<Vemtra::ServerWelcome>().qport(), 0x30001u);
        EXPECT_EQ(queued.size(), 1u);
        if (!firstLinkOfRegion1 && c.bound == 1)
            firstLinkOfRegion1 = lastAccepted;
    }
    // The second login of region 1 closed its first link; the refused ones bound nothing.
    ASSERT_TRUE(firstLinkOfRegion1);
    EXPECT_NE(regions->getRegion(1)->getTcpSocket(), firstLinkOfRegion1);
    EXPECT_FALSE(firstLinkOfRegion1->is_open());
    EXPECT_EQ(regions->getRegion(1)->qport, 0x10009u);
    EXPECT_EQ(regions->getRegion(2)->getTcpSocket(), nullptr);
    EXPECT_EQ(regions->getRegion(3)->getTcpSocket(), nullptr);
}

// A neighbour's server that logs in again replaces its link, whether the old one still looks open
// (its host vanished without a FIN) or its peer closed it and the close is not drained yet: the
// new login is queued before the I/O service reads the close, so the drain meets the login first.
// The old connection is closed, every object forgets the region (the server there may know none
// of them, so they are announced afresh), and the old connection's own closed-connection event,
// drained after the login, leaves the new link alone.
TEST_F(ServerLogin, ANeighboursNewLoginReplacesItsOldLinkAndTheObjectsForgetTheRegion) {
    RegionHandler* regions = RegionHandler::getInstance();
    std::vector<std::unique_ptr<peers::TcpLink>> links;
    links.push_back(loginOnNewConnection(nearServer(0, 0x00001)));
    Region* bystander = regions->getRegion(0);
    const tcpConnectionPtr bystanderLink = bystander->getTcpSocket();
    struct Case {
        const char* name;
        int region;
        bool peerClosedOldLink;
    };
    for (const Case& c : {Case{"the old link still open", 1, false},
                          Case{"the old link closed by its peer, not drained yet", 2, true}}) {
        SCOPED_TRACE(c.name);
        Region* region = regions->getRegion(c.region);
        const uint32_t qport = static_cast<uint32_t>(c.region) << 16 | 1;
        links.push_back(loginOnNewConnection(nearServer(c.region, qport)));
        peers::TcpLink& oldLink = *links.back();
        tcpConnectionPtr oldConnection = lastAccepted;
        ASSERT_EQ(region->getTcpSocket(), oldConnection);

        Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(), Quaternion(), 100,
                                                                                 Team::None, 0);
        player->replicaManager.regionsToUpdate = {bystander, region};
        player->replicaManager.regionsIsConnectedTo = {region, bystander};
        Projectile* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(
            Vector3(), Quaternion(), Vector3(), Team::Red, 0, 0);
        shot->replicaManager.regionsToUpdate = {region};

        std::string printed;
        {
            testsupport::StdoutCapture out;
            links.push_back(connect());
            sendAndQueue(*links.back(), peers::frameOf(nearServer(c.region, qport + 8)));
            if (c.peerClosedOldLink) {
                oldLink.close();
                ASSERT_TRUE(readUntil([&] { return !oldConnection->is_open(); }));
            }
            EXPECT_EQ(region->getTcpSocket(), oldConnection) << "nothing drained yet";
            stepFor(0.2);  // the login, then the old connection's closed-connection event
            printed = out.text();
        }
        tcpConnectionPtr newConnection = lastAccepted;
        EXPECT_EQ(region->getTcpSocket(), newConnection);
        EXPECT_EQ(region->qport, qport + 8);
        EXPECT_FALSE(oldConnection->is_open());
        EXPECT_EQ(player->replicaManager.regionsToUpdate, std::list<Region*>{bystander});
        EXPECT_EQ(player->replicaManager.regionsIsConnectedTo, std::list<Region*>{bystander});
        EXPECT_TRUE(shot->replicaManager.regionsToUpdate.empty());
        if (!c.peerClosedOldLink) {
            // Closed here, so its event comes after the login and finds no peer.
            EXPECT_NE(printed.find("Connected Client with unknown type disconnected"), std::string::npos) << printed;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!oldLink.closed() && std::chrono::steady_clock::now() < deadline)
                oldLink.receiveSome(0.05);
            EXPECT_TRUE(oldLink.closed()) << "the old link's far end sees the close";
        }
        EXPECT_TRUE(newConnection->is_open());
        EXPECT_EQ(dispatcher->lookUpCommEndpointTcp(newConnection), region);
        EXPECT_EQ(dispatcher->lookUpCommEndpointTcp(oldConnection), nullptr);
        EXPECT_EQ(bystander->getTcpSocket(), bystanderLink);
        EXPECT_TRUE(bystanderLink->is_open());
    }
}

// A NearServer login whose connection has closed by the time the drain reaches it binds nothing:
// neither the link that a newer login of the same neighbour replaced (its own login, queued behind
// the newer one, must not put the dead link back in place of the live one) nor a connection that
// closed on the I/O thread while its login waited.
TEST_F(ServerLogin, ANearServerLoginOnAConnectionThatHasClosedReplacesNothing) {
    RegionHandler* regions = RegionHandler::getInstance();
    Region* neighbour = regions->getRegion(1);
    Region* unlinked = regions->getRegion(2);

    std::unique_ptr<peers::TcpLink> oldLink = loginOnNewConnection(nearServer(1, 0x10001));
    const tcpConnectionPtr oldConnection = lastAccepted;
    std::unique_ptr<peers::TcpLink> newLink = connect();
    const tcpConnectionPtr newConnection = lastAccepted;
    std::unique_ptr<peers::TcpLink> gone = connect();
    const tcpConnectionPtr goneConnection = lastAccepted;
    worldtest::dropQueued();

    // Queued in this order, drained together: the new login replaces the old link, closing it, and
    // the old link's own login comes after.
    sendAndQueue(*newLink, peers::frameOf(nearServer(1, 0x10002)));
    sendAndQueue(*oldLink, peers::frameOf(nearServer(1, 0x10003)));
    sendAndQueue(*gone, peers::frameOf(nearServer(2, 0x20001)));
    gone->close();
    ASSERT_TRUE(readUntil([&] { return !goneConnection->is_open(); }));
    testsupport::StdoutCapture out;
    stepFor(0.2);
    const std::string text = out.text();

    EXPECT_EQ(neighbour->getTcpSocket(), newConnection);
    EXPECT_TRUE(newConnection->is_open());
    EXPECT_FALSE(oldConnection->is_open());
    EXPECT_EQ(neighbour->qport, 0x10002u);
    EXPECT_EQ(dispatcher->lookUpCommEndpointTcp(newConnection), neighbour);
    EXPECT_NE(text.find("Ignoring a NearServer login on a closed connection (region 1)\n"), std::string::npos) << text;

    EXPECT_EQ(unlinked->getTcpSocket(), nullptr);
    EXPECT_EQ(unlinked->qport, 0u) << "the closed connection's login must not be taken";
    EXPECT_NE(text.find("Ignoring a NearServer login on a closed connection (region 2)\n"), std::string::npos) << text;

    // One welcome in all: the new link's.
    std::vector<peers::Received> toNeighbour = worldtest::messagesFor(worldtest::serverQueues().tcpBuffer_, neighbour);
    EXPECT_EQ(worldtest::typesOf(toNeighbour), std::vector<int>{MessageTypes::ServerWelcome});
    EXPECT_TRUE(worldtest::messagesFor(worldtest::serverQueues().tcpBuffer_, unlinked).empty());
}

// Once linked, the neighbour's datagrams are known by its qport and the link's address, whatever
// their source port, and its object messages are taken.
TEST_F(ServerLogin, ALinkedNeighboursReplicasAreCreatedUpdatedAndDestroyed) {
    std::unique_ptr<peers::TcpLink> link = loginOnNewConnection(nearServer(1, 0x10001));
    ASSERT_EQ(RegionHandler::getInstance()->getRegion(1)->getTcpSocket(), lastAccepted);
    peers::UdpLink neighbourUdp;
    auto sendDatagram = [&](const google::protobuf::Message& m) {
        uint64_t before = Logger::getInstance()->packages[CS_UDP_RCVD];
        neighbourUdp.sendTo(udpPort(), peers::datagramOf(0x10001, peers::frameOf(m)));
        EXPECT_TRUE(stepUntil([&] { return Logger::getInstance()->packages[CS_UDP_RCVD] > before; }));
        stepFor(0.01);
    };

    const uint64_t id = 0x100000005ULL;
    Vemtra::ObjectInfo info;
    info.set_id(id);
    info.set_objecttype(SceneGraphType::Player);
    info.set_timestamp(10);
    info.mutable_position()->set_x(1);
    info.mutable_position()->set_y(2);
    info.mutable_position()->set_z(3);
    info.mutable_orientation()->set_w(1);
    info.mutable_orientation()->set_x(0);
    info.mutable_orientation()->set_y(0);
    info.mutable_orientation()->set_z(0);
    info.mutable_playerdata()->set_health(80);
    info.mutable_playerdata()->set_blueteam(false);
    info.mutable_playerdata()->set_name("visitor");
    sendDatagram(info);
    Transform* t = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(id));
    ASSERT_NE(t, nullptr);
    Player* replica = static_cast<Player*>(t);
    EXPECT_TRUE(replica->isReplica());
    EXPECT_EQ(replica->name, "visitor");
    EXPECT_EQ(replica->team, Team::Red);

    Vemtra::ObjectUpdate update;
    update.set_id(id);
    update.set_timestamp(20);
    update.mutable_position()->set_x(4);
    update.mutable_position()->set_y(5);
    update.mutable_position()->set_z(6);
    sendDatagram(update);
    EXPECT_EQ(replica->predictionManager.lastTimestamp[0], 20u);
    EXPECT_EQ(replica->predictionManager.lastPosition[0], Vector3(4, 5, 6));

    Vemtra::ObjectDestroy destroy;
    destroy.set_id(id);
    sendDatagram(destroy);
    ASSERT_EQ(SceneGraph::getInstance()->removeList2.size(), 1u);
    EXPECT_EQ(SceneGraph::getInstance()->removeList2.front(), t);
}

TEST_F(ServerLogin, ObjectMessagesFromAClientAreIgnored) {
    std::unique_ptr<peers::TcpLink> link = loginOnNewConnection(login(LoginType::First));
    ASSERT_EQ(players().size(), 1u);
    Player* p = players()[0];
    testsupport::StdoutCapture out;
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(p->id);
    sendAndHandle(*link, peers::frameOf(destroy));
    EXPECT_TRUE(SceneGraph::getInstance()->removeList2.empty());
    EXPECT_NE(out.text().find("Ignoring message type 45 from a peer of type 1\n"), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Qports that peers name

// A qport of this server that a peer names before the counter gets there is skipped by the draws
// that follow, however the peer came to hold it. Each case has a dispatcher of its own, whose
// counter starts afresh.
TEST_F(ServerLogin, AQportNamedBeforeTheCounterGetsThereIsNeverHandedOut) {
    const uint32_t named = 0x30005;  // the server's own is 0x30001; draws go 0x30002, 0x30003, ...
    Region* region = RegionHandler::getInstance()->getRegion(1);
    struct Case {
        const char* how;
        std::function<void(ServerMessageDispatcher&)> name;
    };
    const std::vector<Case> cases = {
        {"a watcher's Additional login",
         [&](ServerMessageDispatcher& d) {
             CommEndpoint sender(CommEndpointTypes::Unknown);
             sender.setTcpSocket(connectionFrom("127.0.0.2"));
             Vemtra::Login l = additional(named);
             d.dispatchClientLogin(&sender, &l);
             ASSERT_EQ(watchers().size(), 1u);
         }},
        {"a neighbour's NearServer login",
         [&](ServerMessageDispatcher& d) {
             CommEndpoint sender(CommEndpointTypes::Unknown);
             sender.setTcpSocket(connectionFrom("127.0.0.1"));
             Vemtra::Login l = nearServer(1, named);
             d.dispatchClientLogin(&sender, &l);
             ASSERT_EQ(region->qport, named);
         }},
        {"a neighbour's welcome",
         [&](ServerMessageDispatcher& d) {
             region->endpointType = CommEndpointTypes::ServerEndpoint;
             Vemtra::ServerWelcome welcome;
             welcome.set_qport(named);
             d.dispatchServerWelcome(region, &welcome);
             ASSERT_EQ(region->qport, named);
         }},
        {"a take-over naming the player's client",
         [&](ServerMessageDispatcher& d) {
             Player* replica = SceneObjectFactory::getInstance()->createAndAttachPlayer(
                 "arriving", Vector3(), Quaternion(), 100, Team::None, 0x7001);
             replica->setIsReplica(true);
             Vemtra::TransferControl control;
             control.set_id(replica->id);
             for (Vemtra::Position* v :
                  {control.mutable_data()->mutable_position(), control.mutable_data()->mutable_velocity()}) {
                 v->set_x(0);
                 v->set_y(0);
                 v->set_z(0);
             }
             control.mutable_playerinfo()->set_qport(named);
             control.mutable_playerinfo()->set_host("127.0.0.1");
             d.dispatchTransferControl(&Network::getInstance()->coordinator, &control);
             ASSERT_EQ(static_cast<CommEndpoint*>(replica)->qport, named);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ServerMessageDispatcher d(&io);
        ASSERT_EQ(d.getNextQport(), 0x30001u);
        c.name(d);
        std::vector<uint32_t> drawn;
        for (int i = 0; i < 6; ++i)
            drawn.push_back(d.getNextQport());
        EXPECT_EQ(drawn, (std::vector<uint32_t>{0x30002, 0x30003, 0x30004, 0x30006, 0x30007, 0x30008}));
    }
}

// A watcher that names a connected peer's qport from that peer's own address would come before it
// in the datagram look-up and take its datagrams: such a login binds nothing. From another address,
// or naming another qport, a watcher is made as usual. Whatever the logins, the player's steering
// reaches the player.
TEST_F(ServerLogin, AnAdditionalLoginNamingAConnectedPeersQportFromItsAddressBindsNothing) {
    std::unique_ptr<peers::TcpLink> client = loginOnNewConnection(login(LoginType::First));  // from 127.0.0.1
    std::unique_ptr<peers::TcpLink> neighbour = loginOnNewConnection(nearServer(1, 0x10001));
    ASSERT_EQ(players().size(), 1u);
    ASSERT_NE(RegionHandler::getInstance()->getRegion(1)->getTcpSocket(), nullptr);
    Player* p = players()[0];
    const uint32_t q = p->qport;

    struct Case {
        const char* what;
        const char* from;
        uint32_t qport;
        bool binds;
    };
    const std::vector<Case> cases = {
        {"the player's qport from its address", "127.0.0.1", q, false},
        {"the neighbour's qport from its address", "127.0.0.1", 0x10001, false},
        {"the player's qport from another address", "127.0.0.2", q, true},
        {"another qport from the player's address", "127.0.0.1", q + 0x100, true},
    };
    peers::UdpLink playerUdp;  // 127.0.0.1, as the player's connection
    std::vector<std::unique_ptr<peers::TcpLink>> links;
    uint32_t boosters = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = watchers().size();
        links.push_back(connect(c.from));
        testsupport::StdoutCapture out;
        sendAndHandle(*links.back(), peers::frameOf(additional(c.qport)));
        EXPECT_EQ(watchers().size(), before + (c.binds ? 1 : 0));
        EXPECT_EQ(out.text().find("Ignoring an Additional login naming qport") == std::string::npos, c.binds)
            << out.text();
        EXPECT_EQ(p->getTcpSocket(), players()[0]->getTcpSocket());
        EXPECT_EQ(p->endpointType, CommEndpointTypes::ClientEndpoint);

        Vemtra::ClientUpdate steer;
        steer.mutable_orientation()->set_w(1);
        steer.mutable_orientation()->set_x(0);
        steer.mutable_orientation()->set_y(0);
        steer.mutable_orientation()->set_z(0);
        steer.set_boosterson(++boosters);
        playerUdp.sendTo(udpPort(), peers::datagramOf(q, peers::frameOf(steer)));
        EXPECT_TRUE(stepUntil([&] { return p->boostersOn == boosters; }, 2)) << "the player's steering reaches it";
    }
}

// ------------------------------------------------------------------------------------------------
// Logins that are refused

// After a Watcher logout the connection is bound to nobody; it may bring its player back with an
// Additional login, but it never makes a second player.
TEST_F(ServerLogin, AConnectionTakesOneFirstLoginInItsLife) {
    ConnectionLimits lowered = connectionLimits();
    lowered.loginGapMs = 1;  // the connection's logins follow each other at once
    testsupport::LimitsForTest limits(lowered);
    std::unique_ptr<peers::TcpLink> client = loginOnNewConnection(login(LoginType::First));
    ASSERT_EQ(players().size(), 1u);
    Player* p = players()[0];
    Vemtra::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    sendAndHandle(*client, peers::frameOf(logout));
    ASSERT_TRUE(dispatcher->isWaitingForItsClient(p));

    testsupport::StdoutCapture out;
    sendAndHandle(*client, peers::frameOf(login(LoginType::First)));
    EXPECT_NE(out.text().find("Refusing a second First login on one connection"), std::string::npos) << out.text();
    EXPECT_EQ(players().size(), 1u);

    sendAndHandle(*client, peers::frameOf(additional(p->qport)));
    EXPECT_EQ(p->getTcpSocket(), lastAccepted);
    EXPECT_FALSE(dispatcher->isWaitingForItsClient(p));

    std::unique_ptr<peers::TcpLink> other = loginOnNewConnection(login(LoginType::First));
    EXPECT_EQ(players().size(), 2u) << "a fresh connection makes its player";
}

// A name is cut to 64 bytes, never inside a character: the player is made and its name can be sent.
TEST_F(ServerLogin, ALongNameIsCutAtLoginWithoutSplittingACharacter) {
    Vemtra::Login named = login(LoginType::First);
    named.set_name(std::string(62, 'n') + "\xE2\x82\xAC" + std::string(65000, 'x'));  // a euro sign at bytes 62-64
    std::unique_ptr<peers::TcpLink> client = loginOnNewConnection(named);
    ASSERT_EQ(players().size(), 1u);
    EXPECT_EQ(players()[0]->name, std::string(62, 'n'));
    std::vector<peers::Received> welcome = worldtest::messagesFor(worldtest::clientQueues().tcpBuffer_, players()[0]);
    ASSERT_FALSE(welcome.empty());
    EXPECT_EQ(welcome[0].as<Vemtra::Welcome>().id(), players()[0]->id);
}

// The connection of an Additional login closed before the drain reached the login: the login binds
// nothing, and the closed-connection event behind it leaves the waiting player waiting.
TEST_F(ServerLogin, AnAdditionalLoginOnAConnectionAlreadyClosedLeavesThePlayerWaiting) {
    Player* p = waitingPlayer(0x30007, "127.0.0.1");
    std::unique_ptr<peers::TcpLink> link = connect();
    tcpConnectionPtr connection = lastAccepted;
    connection->close();
    networkEventPtr loginEvent(new NetworkEvent);
    loginEvent->eventType = EventTypes::Message;
    loginEvent->messageType = MessageTypes::Login;
    loginEvent->message.reset(new Vemtra::Login(additional(0x30007)));
    loginEvent->setTcpSocket(connection);
    networkEventPtr closed(new NetworkEvent);
    closed->eventType = EventTypes::ClosedConnection;
    closed->setTcpSocket(connection);
    receiver->addTCPNetworkEvent(loginEvent);
    receiver->addTCPNetworkEvent(closed);
    receiver->dispatch(dispatcher);

    EXPECT_TRUE(dispatcher->isWaitingForItsClient(p));
    EXPECT_EQ(p->getTcpSocket(), nullptr);
    EXPECT_TRUE(SceneGraph::getInstance()->removeList2.empty());
    EXPECT_TRUE(watchers().empty());

    // Its client, connecting again, gets it.
    std::unique_ptr<peers::TcpLink> again = loginOnNewConnection(additional(0x30007));
    EXPECT_EQ(p->getTcpSocket(), lastAccepted);
    EXPECT_FALSE(dispatcher->isWaitingForItsClient(p));
}

TEST_F(ServerLogin, ALoginOnABoundConnectionOrByDatagramChangesNothing) {
    std::unique_ptr<peers::TcpLink> client = loginOnNewConnection(login(LoginType::First));
    std::unique_ptr<peers::TcpLink> watcher = loginOnNewConnection(additional(0x20002));
    std::unique_ptr<peers::TcpLink> neighbour = loginOnNewConnection(nearServer(1, 0x10001));
    ASSERT_EQ(players().size(), 1u);
    ASSERT_EQ(watchers().size(), 1u);
    Player* p = players()[0];
    Region* region = RegionHandler::getInstance()->getRegion(1);
    worldtest::dropQueued();

    struct Case {
        const char* name;
        peers::TcpLink* link;  // null: by datagram
        Vemtra::Login login;
    };
    const std::vector<Case> cases = {
        {"First on a player's connection", client.get(), login(LoginType::First)},
        {"Additional on a player's connection", client.get(), additional(p->qport)},
        {"First on a watcher's connection", watcher.get(), login(LoginType::First)},
        {"NearServer on a watcher's connection", watcher.get(), nearServer(2, 0x20001)},
        {"First on a neighbour's link", neighbour.get(), login(LoginType::First)},
        {"NearServer again on a neighbour's link", neighbour.get(), nearServer(1, 0x10009)},
        {"First by datagram", nullptr, login(LoginType::First)},
        {"Additional by datagram", nullptr, additional(0x20007)},
    };
    peers::UdpLink udpClient;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::StdoutCapture out;
        if (c.link) {
            sendAndHandle(*c.link, peers::frameOf(c.login));
        } else {
            uint64_t before = Logger::getInstance()->packages[CS_UDP_RCVD];
            udpClient.sendTo(udpPort(), peers::datagramOf(0x20007, peers::frameOf(c.login)));
            EXPECT_TRUE(stepUntil([&] { return Logger::getInstance()->packages[CS_UDP_RCVD] > before; }));
            stepFor(0.01);
        }
        EXPECT_NE(out.text().find("Ignoring"), std::string::npos);
        EXPECT_EQ(players().size(), 1u);
        EXPECT_EQ(watchers().size(), 1u);
        EXPECT_EQ(p->endpointType, CommEndpointTypes::ClientEndpoint);
        EXPECT_EQ(region->qport, 0x10001u);
        EXPECT_EQ(RegionHandler::getInstance()->getRegion(2)->getTcpSocket(), nullptr);
        EXPECT_TRUE(worldtest::clientQueues().tcpBuffer_.empty());
        EXPECT_TRUE(worldtest::serverQueues().tcpBuffer_.empty());
    }
}

// Bad frames on a connection are dropped one by one; the frames around them still count.
TEST_F(ServerLogin, BadFramesOnAClientsConnectionLeaveItsOtherFramesIntact) {
    std::unique_ptr<peers::TcpLink> link = connect();
    Vemtra::Login named = login(LoginType::First);
    named.set_name("bob");
    Vemtra::ClientUpdate update;
    update.mutable_orientation()->set_w(0);
    update.mutable_orientation()->set_x(0);
    update.mutable_orientation()->set_y(0);
    update.mutable_orientation()->set_z(1);
    update.set_boosterson(9);
    Vemtra::Login noType;  // lacks its required loginType: does not parse
    std::string stream = std::string("\x03\x00\x07\xff\xff", 5) + peers::frameOf(named) +
                         peers::frameOf(MessageTypes::Login, noType) + peers::frameOf(update);
    // One byte at a time: every frame boundary falls between two reads somewhere.
    for (char byte : stream)
        link->send(std::string(1, byte));
    ASSERT_TRUE(stepUntil([&] { return !players().empty() && players()[0]->boostersOn == 9; }));
    EXPECT_EQ(players().size(), 1u);
    EXPECT_EQ(players()[0]->name, "bob");
    EXPECT_EQ(players()[0]->orientation, Quaternion(0, 0, 0, 1));
}

// ------------------------------------------------------------------------------------------------
// Logins that wait

class LoginsThatWait : public ServerLogin {
protected:
    static constexpr uint32_t THRUST_UP = 0x10;

    // Sends each link its bytes and runs the I/O service until the receiver has read them all,
    // without handling any.
    void sendAndRead(const std::vector<std::unique_ptr<peers::TcpLink>>& links, const std::string& bytes) {
        uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        for (const std::unique_ptr<peers::TcpLink>& link : links)
            link->send(bytes);
        ASSERT_TRUE(readUntil([&] {
            return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= before + links.size() * bytes.size();
        }));
    }

    // n connections from `from`; the server's side of each is added to `accepted` when given.
    std::vector<std::unique_ptr<peers::TcpLink>> connections(size_t n, const std::string& from = "",
                                                             std::vector<tcpConnectionPtr>* accepted = nullptr) {
        std::vector<std::unique_ptr<peers::TcpLink>> links;
        for (size_t i = 0; i < n; ++i) {
            links.push_back(connect(from));
            if (accepted)
                accepted->push_back(lastAccepted);
        }
        return links;
    }

    // n connections, from as few addresses as hold them with none over the logins an address may
    // have taken in one frame: 127.0.0.<firstHost>, the next one, and so on.
    std::vector<std::unique_ptr<peers::TcpLink>> spreadConnections(size_t n, int firstHost) {
        const size_t perAddress = connectionLimits().maxLoginsPerAddressPerFrame;
        std::vector<std::unique_ptr<peers::TcpLink>> links;
        for (size_t i = 0; i < n; ++i)
            links.push_back(connect(address(firstHost + static_cast<int>(i / perAddress))));
        return links;
    }

    static std::string address(int host) { return "127.0.0." + std::to_string(host); }

    // The players and watchers whose connection comes from that address.
    size_t boundFrom(const std::string& from) {
        const boost::asio::ip::address wanted = boost::asio::ip::make_address(from);
        auto isFrom = [&](CommEndpoint* peer) {
            return peer->getTcpSocket() && peer->getTcpSocket()->peerAddress().address() == wanted;
        };
        size_t n = 0;
        for (Player* p : players())
            n += isFrom(p);
        for (CommEndpoint* w : watchers())
            n += isFrom(w);
        return n;
    }

    // Runs receive steps until the scene has `count` players; the number of steps it took (at most
    // `most`, where it gives up).
    size_t drainsUntilPlayers(size_t count, size_t most = 20) {
        size_t drains = 0;
        while (players().size() < count && drains < most) {
            receiver->dispatch(dispatcher);
            ++drains;
        }
        return drains;
    }

    static std::string watcherLogout() {
        Vemtra::Logout logout;
        logout.set_logoutastype(LogoutType::Watcher);
        return peers::frameOf(logout);
    }

    static std::string steering(uint32_t boosters) { return peers::frameOf(hostile::steering(boosters)); }

    // Links a case keeps open until the test ends.
    std::vector<std::unique_ptr<peers::TcpLink>> extra;
};

// 40 First logins reach one receive step: the frame's allowance of 32 is handled, the other 8 in
// the next step.
TEST_F(LoginsThatWait, LoginsOverTheFramesAllowanceWaitForTheNextFrame) {
    const size_t allowance = connectionLimits().maxLoginsPerFrame;
    std::vector<std::unique_ptr<peers::TcpLink>> links = spreadConnections(allowance + 8, 10);
    const size_t before = players().size();
    sendAndRead(links, peers::frameOf(login(LoginType::First)));

    receiver->dispatch(dispatcher);
    EXPECT_EQ(players().size(), before + allowance);
    receiver->dispatch(dispatcher);
    EXPECT_EQ(players().size(), before + allowance + 8);
}

// The frame's logins are used up, and a neighbour's login still binds its region in that frame.
TEST_F(LoginsThatWait, ANeighboursLoginIsNeverHeldBack) {
    std::vector<std::unique_ptr<peers::TcpLink>> clients = spreadConnections(connectionLimits().maxLoginsPerFrame + 1, 10);
    std::vector<std::unique_ptr<peers::TcpLink>> neighbour = connections(1);  // from region 1's host
    sendAndRead(clients, peers::frameOf(login(LoginType::First)));
    sendAndRead(neighbour, peers::frameOf(nearServer(1, 0x10001)));  // queued behind them

    receiver->dispatch(dispatcher);
    EXPECT_EQ(RegionHandler::getInstance()->getRegion(1)->endpointType, CommEndpointTypes::ServerEndpoint);
    EXPECT_NE(RegionHandler::getInstance()->getRegion(1)->getTcpSocket(), nullptr);
}

// A client logs out as a watcher and at once back in with its qport, then steers: the login comes
// less than a second after the connection's First login, so it waits for the rest of that second,
// and the steering waits behind it (handled before it, it would find no player). Its connection is
// not closed as idle meanwhile, although no peer holds it.
TEST_F(LoginsThatWait, ALoginWithinASecondOfTheConnectionsLastWaitsWithTheEventsBehindIt) {
    // A gap of 3 s rather than 1 leaves the checks made while the login waits a margin on a busy
    // machine; the rule is the same.
    ConnectionLimits lowered = connectionLimits();
    lowered.idleCloseMs = 200;
    lowered.loginGapMs = 3000;
    const auto gap = std::chrono::milliseconds(lowered.loginGapMs);
    testsupport::LimitsForTest limits(lowered);
    // Through the server's own acceptor, which has the idle check watch the connection.
    std::unique_ptr<peers::TcpLink> link =
        peers::TcpLink::connect("127.0.0.1", receiver->acceptor_.local_endpoint().port(), 5);
    ASSERT_TRUE(link);
    auto step = [&](const std::function<bool()>& done, double seconds) {
        return stepUntil([&] {
            receiver->closeIdleConnections(dispatcher);
            return done();
        }, seconds);
    };
    Player* p = firstLogin(*link);
    ASSERT_TRUE(p);
    const tcpConnectionPtr connection = p->getTcpSocket();
    // Timed from the moment the server took the First login, not from when this side saw it taken:
    // on a busy machine that may be a good part of the gap later.
    const uint64_t firstTakenMs = connection->lastLoginMs;
    auto sinceFirst = [&] { return std::chrono::milliseconds(connectionClockMs() - firstTakenMs); };

    link->send(watcherLogout() + peers::frameOf(additional(p->qport)) + steering(THRUST_UP));
    ASSERT_TRUE(step([&] { return dispatcher->isWaitingForItsClient(p); }, 2));
    // Well past the idle limit, and still inside the gap.
    step([&] { return sinceFirst() >= gap / 2; }, 3);
    ASSERT_LT(sinceFirst(), gap);
    EXPECT_TRUE(receiver->holdsLoginOf(connection));
    EXPECT_TRUE(dispatcher->isWaitingForItsClient(p));
    EXPECT_EQ(receiver->queuedEventsOf(connection), 2u) << "the held login and update still count";
    EXPECT_TRUE(connection->is_open()) << "not closed as idle";

    ASSERT_TRUE(step([&] { return !dispatcher->isWaitingForItsClient(p); }, 5));
    EXPECT_GE(std::chrono::milliseconds(connection->lastLoginMs - firstTakenMs), gap)
        << "the Additional login was taken a whole gap after the First";
    EXPECT_EQ(p->getTcpSocket(), connection);
    EXPECT_EQ(p->boostersOn, uint32_t{THRUST_UP}) << "the steering was handled after the login";
    EXPECT_FALSE(receiver->holdsLoginOf(connection));
    EXPECT_EQ(receiver->queuedEventsOf(connection), 0u);
}

// The client of a waiting login goes away before the login's turn: the login binds nothing and
// the player goes on waiting for its client. The close is seen whether the receiver has read it
// or its reading is paused with unread bytes in front of the close.
TEST_F(LoginsThatWait, AWaitingLoginWhoseClientHasGoneBindsNothing) {
    struct Case {
        const char* name;
        size_t queuedEvents;  // the per-connection limit
    };
    for (const Case& c : {Case{"its close read", connectionLimits().maxQueuedEventsPerConnection},
                          Case{"its close behind unread steering", 3}}) {
        SCOPED_TRACE(c.name);
        ConnectionLimits lowered = connectionLimits();
        lowered.maxQueuedEventsPerConnection = c.queuedEvents;
        testsupport::LimitsForTest limits(lowered);
        std::unique_ptr<peers::TcpLink> link = connect();
        Player* p = firstLogin(*link);
        ASSERT_TRUE(p);
        const tcpConnectionPtr connection = p->getTcpSocket();
        std::string later;
        for (int i = 0; i < 20; ++i)
            later += steering(THRUST_UP);
        link->send(watcherLogout() + peers::frameOf(additional(p->qport)) + later);
        ASSERT_TRUE(stepUntil([&] { return receiver->holdsLoginOf(connection); }));
        link->close();

        ASSERT_TRUE(stepUntil([&] { return !receiver->holdsLoginOf(connection); }, 0.5));
        EXPECT_TRUE(dispatcher->isWaitingForItsClient(p)) << "the player goes on waiting";
        EXPECT_EQ(p->getTcpSocket(), nullptr);
        EXPECT_EQ(p->boostersOn, 0u);
        EXPECT_TRUE(watchers().empty());
    }
}

// Additional logins from one address over its allowance (lowered to 2 a second, bursts of 2) wait
// and are taken as the allowance grows again; another address's are taken at once.
TEST_F(LoginsThatWait, AdditionalLoginsOverTheirAddresssAllowanceWaitAndAreNeverRefused) {
    dispatcher->setAdditionalLoginAllowance(2, 2);
    std::vector<std::unique_ptr<peers::TcpLink>> crowd = connections(3, "127.0.0.2");
    std::vector<std::unique_ptr<peers::TcpLink>> other = connections(1, "127.0.0.3");
    crowd.push_back(std::move(other.front()));
    uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
    uint64_t sent = 0;
    uint32_t qport = 0x7000;
    for (std::unique_ptr<peers::TcpLink>& link : crowd) {
        const std::string frame = peers::frameOf(additional(++qport));
        link->send(frame);
        sent += frame.size();
    }
    ASSERT_TRUE(readUntil([&] { return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= before + sent; }));
    receiver->dispatch(dispatcher);
    EXPECT_EQ(watchers().size(), 3u) << "two of 127.0.0.2's and 127.0.0.3's";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stepUntil([&] { return watchers().size() == 4; }, 3)) << "the third waits, never refused";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// Logins that are refused or bind nothing cost the frame nothing: however many of them are queued
// ahead of a newcomer's First login, the newcomer's player is made in the first receive step, and
// none of them is held for a later one. 200 of each kind, each connection's previous login (if any)
// well over its gap ago: a second First login on a connection that made its player and then logged
// out as a watcher; an Additional login naming a connected player's qport from that player's
// address; a First login over its address's allowance.
TEST_F(LoginsThatWait, RefusedLoginsQueuedAheadOfANewcomersTakeNothingFromTheFrame) {
    ConnectionLimits lowered = connectionLimits();
    lowered.loginGapMs = 1;  // the crowd's earlier logins are long enough ago
    testsupport::LimitsForTest limits(lowered);
    const size_t crowd = 200;
    struct Case {
        const char* name;
        const char* from;  // the crowd's address
        const char* line;  // the refusal's line
        // Readies the crowd's connections; the frame each of them then sends.
        std::function<std::string(std::vector<std::unique_ptr<peers::TcpLink>>&)> prepare;
    };
    const std::vector<Case> cases = {
        {"a second First login on a connection", "127.0.0.2", "Refusing a second First login on one connection\n",
         [&](std::vector<std::unique_ptr<peers::TcpLink>>& links) {
             const size_t before = players().size();
             sendAndRead(links, peers::frameOf(login(LoginType::First)));
             EXPECT_TRUE(stepUntil([&] { return players().size() == before + links.size(); }));
             sendAndRead(links, watcherLogout());
             EXPECT_TRUE(stepUntil([&] { return dispatcher->playersWhoLackAClient.size() == links.size(); }));
             return peers::frameOf(login(LoginType::First));
         }},
        {"an Additional login naming a connected player's qport", "127.0.0.3",
         "Ignoring an Additional login naming qport",
         [&](std::vector<std::unique_ptr<peers::TcpLink>>&) {
             std::unique_ptr<peers::TcpLink> client = connect("127.0.0.3");
             Player* p = firstLogin(*client);
             extra.push_back(std::move(client));
             return peers::frameOf(additional(p ? p->qport : 0));
         }},
        // Last: the allowance it sets holds for the rest of the test (each newcomer has an address
        // of its own, with the one First login it needs).
        {"a First login over its address's allowance", "127.0.0.4", "Refusing a First login from 127.0.0.4: over",
         [&](std::vector<std::unique_ptr<peers::TcpLink>>&) {
             dispatcher->setFirstLoginAllowance(0.001, 1);
             std::unique_ptr<peers::TcpLink> client = connect("127.0.0.4");
             EXPECT_TRUE(firstLogin(*client)) << "the address's one login";
             extra.push_back(std::move(client));
             return peers::frameOf(login(LoginType::First));
         }},
    };
    int newcomerAddress = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tcpConnectionPtr> crowdConnections;
        std::vector<std::unique_ptr<peers::TcpLink>> links = connections(crowd, c.from, &crowdConnections);
        const std::string frame = c.prepare(links);
        // Connected first: connecting runs receive steps.
        std::vector<std::unique_ptr<peers::TcpLink>> newcomer =
            connections(1, "127.0.0." + std::to_string(newcomerAddress++));
        worldtest::dropQueued();
        sendAndRead(links, frame);
        const size_t before = players().size();
        sendAndRead(newcomer, peers::frameOf(login(LoginType::First)));

        testsupport::StdoutCapture out;
        const size_t drains = drainsUntilPlayers(before + 1);
        const std::string text = out.text();
        EXPECT_EQ(drains, 1u) << "the receive step that made the newcomer's player";
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(players().size(), before + 1) << "the newcomer's player alone";
        size_t held = 0;
        for (const tcpConnectionPtr& connection : crowdConnections)
            held += receiver->holdsLoginOf(connection);
        EXPECT_EQ(held, 0u) << "refused at once, none held";
        worldtest::dropQueued();
    }
}

// A second First login on a connection is refused in the receive step that reaches it, even while
// the connection's gap after its first login runs, and the refusal does not start the gap again:
// the Additional login that follows waits only for the rest of the gap after the First login.
TEST_F(LoginsThatWait, ASecondFirstLoginIsRefusedAtOnceAndTheGapRunsFromTheLoginTaken) {
    ConnectionLimits lowered = connectionLimits();
    lowered.loginGapMs = 2000;
    const auto gap = std::chrono::milliseconds(lowered.loginGapMs);
    testsupport::LimitsForTest limits(lowered);
    std::unique_ptr<peers::TcpLink> link = connect();
    Player* p = firstLogin(*link);
    ASSERT_TRUE(p);
    const tcpConnectionPtr connection = p->getTcpSocket();
    // Timed from the moment the server took the First login, not from when this side saw it taken:
    // on a busy machine that may be a good part of the gap later.
    const uint64_t firstTakenMs = connection->lastLoginMs;
    // Halfway through the gap: had the refusal started it again, the next login would wait half a
    // gap longer.
    stepUntil([&] { return std::chrono::milliseconds(connectionClockMs() - firstTakenMs) >= gap / 2; }, 5);

    testsupport::StdoutCapture out;
    sendAndQueue(*link, watcherLogout() + peers::frameOf(login(LoginType::First)));
    const uint64_t beforeRefusalMs = connectionClockMs();
    receiver->dispatch(dispatcher);
    EXPECT_NE(out.text().find("Refusing a second First login on one connection\n"), std::string::npos)
        << out.text();
    EXPECT_FALSE(receiver->holdsLoginOf(connection)) << "refused, not held";
    EXPECT_EQ(players().size(), 1u);
    ASSERT_TRUE(dispatcher->isWaitingForItsClient(p));

    link->send(peers::frameOf(additional(p->qport)));
    ASSERT_TRUE(stepUntil([&] { return !dispatcher->isWaitingForItsClient(p); }, 5));
    const std::chrono::milliseconds found(connection->lastLoginMs - firstTakenMs);
    EXPECT_GE(found, gap);
    EXPECT_LT(std::chrono::milliseconds(connection->lastLoginMs - beforeRefusalMs), gap)
        << "waited for the gap after the First login taken, not after the refusal";
    EXPECT_EQ(p->getTcpSocket(), connection);
}

// A login that waits for the frame spends nothing: with an allowance of exactly 40 logins from one
// address, 40 logins from it are taken over five frames (the address's share of each frame, 8),
// none refused.
TEST_F(LoginsThatWait, LoginsWaitingForTheFrameKeepTheirAddresssAllowance) {
    const size_t share = connectionLimits().maxLoginsPerAddressPerFrame, frames = 5;
    const size_t allowance = share * frames;
    struct Case {
        const char* name;
        const char* from;
        uint32_t type;
    };
    for (const Case& c : {Case{"First", "127.0.0.2", LoginType::First},
                          Case{"Additional", "127.0.0.3", LoginType::Additional}}) {
        SCOPED_TRACE(c.name);
        dispatcher->setFirstLoginAllowance(0.001, static_cast<double>(allowance));
        dispatcher->setAdditionalLoginAllowance(0.001, static_cast<double>(allowance));
        std::vector<std::unique_ptr<peers::TcpLink>> links = connections(allowance, c.from);
        sendAndRead(links, peers::frameOf(c.type == LoginType::First ? login(LoginType::First) : additional(0x7001)));
        testsupport::StdoutCapture out;
        std::vector<size_t> takenByFrame;
        for (size_t frame = 0; frame < frames + 1; ++frame) {
            const size_t before = boundFrom(c.from);
            receiver->dispatch(dispatcher);
            takenByFrame.push_back(boundFrom(c.from) - before);
        }
        const std::string text = out.text();
        std::vector<size_t> expected(frames, share);
        expected.push_back(0);
        EXPECT_EQ(takenByFrame, expected) << "the address's share a frame, then nothing left";
        EXPECT_EQ(text.find("Refusing"), std::string::npos) << text;
        worldtest::dropQueued();
    }
}

// Of the frame's logins, one address takes its share (lowered to 2 of the frame's 6); its others
// wait for a later frame, spending nothing, while other addresses still take theirs in the same
// frame. Refused logins count for nothing, and a configured region's address (127.0.0.1, region 1's
// host) gets no more than any other. Each case's logins are all read before the first of its
// receive steps.
TEST_F(LoginsThatWait, OneAddressTakesItsShareOfTheFramesLoginsAndTheRestWait) {
    ConnectionLimits lowered = connectionLimits();
    lowered.maxLoginsPerFrame = 6;
    lowered.maxLoginsPerAddressPerFrame = 2;
    testsupport::LimitsForTest limits(lowered);
    enum Kind { First, Additional, Refused };
    struct Queued {
        int host;  // 127.0.0.<host>
        Kind kind;
        size_t count;
    };
    struct Case {
        const char* name;
        double firstLoginBurst;              // the First logins one address may make at all
        std::vector<Queued> queued;          // in the order they are read
        std::vector<size_t> firstFrame;      // taken in the first receive step, by entry of `queued`
        std::vector<size_t> secondFrame;     // and in the second
    };
    const std::vector<Case> cases = {
        {"one address's crowd and another's two behind it", 1000, {{10, First, 5}, {11, First, 2}}, {2, 2}, {2, 0}},
        {"Additional logins alike", 1000, {{12, Additional, 3}, {13, Additional, 1}}, {2, 1}, {1, 0}},
        {"refused logins ahead of the address's own count for nothing", 1000,
         {{14, Refused, 4}, {14, First, 2}}, {0, 2}, {0, 0}},
        {"a configured region's address", 1000, {{1, First, 3}}, {2}, {1}},
        {"a login that waited kept its address's allowance", 3, {{18, First, 3}}, {2}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dispatcher->setFirstLoginAllowance(0.001, c.firstLoginBurst);
        std::vector<std::vector<tcpConnectionPtr>> accepted(c.queued.size());
        std::vector<std::vector<std::unique_ptr<peers::TcpLink>>> links;
        std::vector<std::string> frames;
        for (size_t i = 0; i < c.queued.size(); ++i) {
            const Queued& q = c.queued[i];
            std::string frame = peers::frameOf(q.kind == Additional ? additional(0x7001) : login(LoginType::First));
            if (q.kind == Refused) {  // an Additional login naming the qport of a player of its address
                std::unique_ptr<peers::TcpLink> client = connect(address(q.host));
                Player* p = firstLogin(*client);
                extra.push_back(std::move(client));
                frame = peers::frameOf(additional(p ? p->qport : 0));
            }
            links.push_back(connections(q.count, address(q.host), &accepted[i]));
            frames.push_back(frame);
        }
        // Taken from each entry: its connections that a player or watcher now holds.
        auto taken = [&](size_t entry) {
            size_t n = 0;
            for (const tcpConnectionPtr& connection : accepted[entry])
                n += dispatcher->lookUpCommEndpointTcp(connection) != nullptr;
            return n;
        };
        for (size_t i = 0; i < links.size(); ++i)
            sendAndRead(links[i], frames[i]);
        testsupport::StdoutCapture out;
        std::vector<size_t> firstFrame, secondFrame;
        receiver->dispatch(dispatcher);
        for (size_t i = 0; i < c.queued.size(); ++i)
            firstFrame.push_back(taken(i));
        receiver->dispatch(dispatcher);
        for (size_t i = 0; i < c.queued.size(); ++i)
            secondFrame.push_back(taken(i) - firstFrame[i]);
        const std::string text = out.text();
        EXPECT_EQ(firstFrame, c.firstFrame);
        EXPECT_EQ(secondFrame, c.secondFrame);
        EXPECT_EQ(text.find("Refusing"), std::string::npos) << "nothing refused for waiting: " << text;
        worldtest::dropQueued();
    }
}

// Additional logins that wait for their address's allowance leave the frame its logins: the 32
// First logins queued behind them are all taken in the same receive step.
TEST_F(LoginsThatWait, AdditionalLoginsWaitingForTheirAddresssAllowanceLeaveTheFrameItsLogins) {
    dispatcher->setAdditionalLoginAllowance(0.001, 1);
    std::vector<tcpConnectionPtr> waiting;
    std::vector<std::unique_ptr<peers::TcpLink>> crowd = connections(11, "127.0.0.2", &waiting);
    sendAndRead(crowd, peers::frameOf(additional(0x7001)));
    std::vector<std::unique_ptr<peers::TcpLink>> clients = spreadConnections(connectionLimits().maxLoginsPerFrame, 10);
    const size_t before = players().size();
    sendAndRead(clients, peers::frameOf(login(LoginType::First)));

    receiver->dispatch(dispatcher);
    EXPECT_EQ(watchers().size(), 1u) << "the address's one Additional login";
    EXPECT_EQ(players().size(), before + clients.size()) << "every First login behind the waiting ones";
    size_t held = 0;
    for (const tcpConnectionPtr& connection : waiting)
        held += receiver->holdsLoginOf(connection);
    EXPECT_EQ(held, 10u) << "the others wait";
}

// The client of a First, Additional or NearServer login has closed its connection before the
// receive step reaches the login, and the server has not read the close yet: the login binds
// nothing and prints its line.
TEST_F(LoginsThatWait, ALoginWhoseClientHasClosedUnreadBindsNothing) {
    Player* waitingForClient = waitingPlayer(0x30007, "127.0.0.1");
    Region* region = RegionHandler::getInstance()->getRegion(1);
    struct Case {
        const char* name;
        Vemtra::Login login;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"First", login(LoginType::First), "Ignoring a First login on a closed connection\n"},
        {"Additional", additional(0x30007), "Ignoring an Additional login on a closed connection (qport: 30007)\n"},
        {"NearServer", nearServer(1, 0x10001), "Ignoring a NearServer login on a closed connection (region 1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<peers::TcpLink> link = connect();
        const tcpConnectionPtr connection = lastAccepted;
        sendAndQueue(*link, peers::frameOf(c.login));
        link->close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!connection->peerHasClosed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(connection->is_open()) << "the close is not read yet";

        testsupport::StdoutCapture out;
        receiver->dispatch(dispatcher);
        EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        EXPECT_TRUE(players().size() == 1 && players()[0] == waitingForClient) << "no new player";
        EXPECT_TRUE(dispatcher->isWaitingForItsClient(waitingForClient));
        EXPECT_TRUE(watchers().empty());
        EXPECT_EQ(region->getTcpSocket(), nullptr);
        EXPECT_EQ(region->qport, 0u);
        EXPECT_FALSE(receiver->holdsLoginOf(connection));
    }
}

// ------------------------------------------------------------------------------------------------
// With the I/O service on its own thread, as in the server

class ServerReceiveThreads : public ServerSide {
protected:
    void startIoThread() {
        work.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io.get_executor()));
        io.restart();
        ioThread = std::thread([this] { io.run(); });
    }
    ~ServerReceiveThreads() override {
        work.reset();
        io.stop();
        if (ioThread.joinable())
            ioThread.join();
        io.restart();
    }
    // The receive step alone, on this thread, until the condition holds.
    bool drainUntil(const std::function<bool()>& done, double seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            receiver->dispatch(dispatcher);
        }
        return true;
    }

    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread ioThread;
};

TEST_F(ServerReceiveThreads, AClientLogsInAndSteersWhileTheIoThreadReceives) {
    startIoThread();
    std::unique_ptr<peers::TcpLink> link = peers::TcpLink::connect("127.0.0.1", tcpPort(), 5);
    ASSERT_TRUE(link);
    link->sendMessage(login(LoginType::First));
    ASSERT_TRUE(drainUntil([&] { return players().size() == 1; }));
    Player* p = players()[0];

    peers::UdpLink udpClient;
    Vemtra::ClientUpdate update;
    update.mutable_orientation()->set_w(1);
    update.mutable_orientation()->set_x(0);
    update.mutable_orientation()->set_y(0);
    update.mutable_orientation()->set_z(0);
    for (uint32_t boosters = 1; boosters <= 20; ++boosters) {
        update.set_boosterson(boosters);
        udpClient.sendTo(udpPort(), peers::datagramOf(p->qport, peers::frameOf(update)));
        ASSERT_TRUE(drainUntil([&] { return p->boostersOn == boosters; }));
    }
    ASSERT_NE(p->getUdpEndpoint(), nullptr);
    EXPECT_EQ(p->getUdpEndpoint()->port(), udpClient.port());
}

}  // namespace
