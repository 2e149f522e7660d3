/*
 * Tests WatcherManager against a real Network hub whose sends are queued but never sent. The
 * fixture points the Network singleton at its two MessageSenders, its Sender and its manager, so
 * anything sent to a watcher lands in client.tcpBuffer_, where the tests split it into frames.
 * Players are attached to the SceneGraph singleton and become watchers in two steps:
 * playerToWatcher queues a request, then convertPlayersToWatchers moves the connection, UDP
 * endpoint and qport to a new endpoint at the back of watchers. Lookups, removal and log lines,
 * captured from stdout, are checked afterwards.
 */
#include "Common/Network/WatcherManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common/GameObjects/Player.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSenderTestSupport.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::udp;
using sendtest::WireFrame;

// The hub with real send queues (nothing is sent), one watcher manager, two regions and players
// attached to the scene.
class WatcherManagerTest : public ::testing::Test {
protected:
    // The singleton keeps raw pointers to these members, so the destructor must clear them. Both
    // regions share port and bounds and differ only in host, so the host in a ConnectToNearBy
    // tells which region was picked.
    WatcherManagerTest() : client(&io), server(&io), sender(&client, &server) {
        Network* net = Network::getInstance();
        net->clientMessageSender = &client;
        net->serverMessageSender = &server;
        net->networkSender = &sender;
        net->watcherManager = &manager;
        for (Region* r : {&north, &south}) {
            r->host = r == &north ? "10.0.0.4" : "10.0.0.5";
            r->port = "4004";
            r->min = Vector3(0, 0, 0);
            r->max = Vector3(10, 10, 10);
        }
    }
    ~WatcherManagerTest() override {
        Network* net = Network::getInstance();
        net->clientMessageSender = nullptr;
        net->serverMessageSender = nullptr;
        net->networkSender = nullptr;
        net->watcherManager = nullptr;
        // Tests hand their watchers over with addNewWatcher, and the fixture deletes every
        // endpoint still listed when the test ends.
        for (CommEndpoint* w : manager.watchers)
            delete w;
    }

    // The player is allocated here and attached to the scene graph singleton, and the fixture
    // never deletes it.
    Player* attachedPlayer(uint64_t id, uint32_t qport) {
        Player* p = new Player(id, Team::Red, 100);
        p->qport = qport;
        SceneGraph::getInstance()->attach(p);
        return p;
    }
    // A connection from 127.0.0.1, kept open for the test.
    tcpConnectionPtr connection() {
        // Each TcpClient is stored in clients, so the connection it makes stays open until the
        // fixture is destroyed.
        clients.emplace_back(new sendtest::TcpClient(io));
        return clients.back()->connection;
    }
    // A removal shows up as t being listed in the scene graph's removeList2, not as the object
    // going away.
    static bool queuedForRemoval(Transform* t) {
        const std::list<Transform*>& removals = SceneGraph::getInstance()->removeList2;
        return std::find(removals.begin(), removals.end(), t) != removals.end();
    }

    boost::asio::io_service io;
    MessageSender client;
    MessageSender server;
    Sender sender;
    WatcherManager manager;
    Region north, south;
    std::vector<std::unique_ptr<sendtest::TcpClient>> clients;
};

TEST_F(WatcherManagerTest, PlayerBecomesAWatcherToldOfItsNewMasterThenLeavesOrStaysAsAReplica) {
    struct Case {
        const char* what;
        bool udpAddress;
        bool deleteWhenWatcher;  // sent away by the coordinator, else handed over at a border
        const char* host;
    };
    // The host column is the temphost the player keeps: the UDP address when one is set, otherwise
    // the address of the connection.
    const Case cases[] = {
        {"sent away, with UDP address", true, true, "192.168.7.7"},
        {"border hand-over, with UDP address", true, false, "192.168.7.7"},
        {"border hand-over, connection only", false, false, "127.0.0.1"},
    };
    // The id is pre-incremented in each case, so every player gets its own id, and that id appears
    // in the log line checked below.
    uint64_t id = 0x300000100ull;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Player* p = attachedPlayer(++id, 0x30002);
        CommEndpoint* ep = p;
        tcpConnectionPtr socket = connection();
        ep->setTcpSocket(socket);
        if (c.udpAddress)
            ep->setUdpEndpoint(udp::endpoint(boost::asio::ip::address::from_string("192.168.7.7"), 6000));
        p->shouldBeDeletedWhenBecommingWatcher = c.deleteWhenWatcher;
        sender.sendWelcome(p);  // something still queued for the player: it must not follow the connection
        std::size_t before = manager.watchers.size();

        // The player goes to north, the first region requested, so the ConnectToNearBy below must
        // name north's host.
        manager.playerToWatcher(p, &north);
        manager.playerToWatcher(p, &south);  // a second request changes nothing
        // Only one entry is queued, even though two requests were made.
        ASSERT_EQ(manager.convert_to_watchers.size(), 1u);
        testsupport::StdoutCapture out;
        manager.convertPlayersToWatchers();
        std::string text = out.text();

        EXPECT_TRUE(manager.convert_to_watchers.empty());
        ASSERT_EQ(manager.watchers.size(), before + 1);
        // The new watcher is appended, so it is the last endpoint in the list.
        CommEndpoint* w = manager.watchers.back();
        EXPECT_EQ(w->endpointType, CommEndpointTypes::WatcherEndpoint);
        EXPECT_EQ(w->qport, 0x30002u);
        EXPECT_EQ(w->getTcpSocket(), socket);
        EXPECT_EQ(w->getUdpEndpoint() != nullptr, c.udpAddress);
        EXPECT_EQ(w->temphost, "");

        // The watcher's client is told to make the first request's region its master.
        std::vector<WireFrame> frames = sendtest::splitFrames(*client.tcpBuffer_.at(w).at(0));
        ASSERT_EQ(frames.size(), 1u);
        Vemtra::ConnectToNearBy connect = sendtest::parseAs<Vemtra::ConnectToNearBy>(frames[0]);
        EXPECT_EQ(connect.host(), "10.0.0.4");
        EXPECT_TRUE(connect.isyournewmaster());
        // The log names the id in lowercase hex without a prefix, as %llx prints it. For example,
        // the first case's id 0x300000101 appears as "(id:300000101)".
        EXPECT_NE(text.find("] Chaning active region for player (id:" + [&] {
            char hex[32];
            snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(p->id));
            return std::string(hex);
        }() + ")\n"), std::string::npos) << text;

        // The player keeps only its qport and host text, as a replica.
        EXPECT_TRUE(p->isReplica());
        EXPECT_EQ(ep->endpointType, CommEndpointTypes::Unknown);
        EXPECT_FALSE(ep->getTcpSocket());
        EXPECT_EQ(ep->getUdpEndpoint(), nullptr);
        EXPECT_EQ(ep->qport, 0x30002u);
        EXPECT_EQ(ep->temphost, c.host);
        EXPECT_EQ(client.tcpBuffer_.count(ep), 0u);  // its Welcome was dropped
        // Only a player flagged shouldBeDeletedWhenBecommingWatcher is queued for removal. After a
        // border hand-over the player stays in the scene as a replica.
        EXPECT_EQ(queuedForRemoval(p), c.deleteWhenWatcher);
        // Clearing the queues lets the next case's count(ep) check start from nothing.
        client.tcpBuffer_.clear();
    }
}

// Without a TCP connection no host string can be set, and a UDP endpoint alone is not enough. Each
// such player is reported and queued for removal, no watcher or message is made, and the request
// list still empties.
TEST_F(WatcherManagerTest, PlayerWithoutAConnectionIsRemovedAndNoWatcherIsMade) {
    Player* nothing = attachedPlayer(0x300000201ull, 0x30005);
    Player* udpOnly = attachedPlayer(0x300000202ull, 0x30006);
    udpOnly->setUdpEndpoint(udp::endpoint(boost::asio::ip::address::from_string("192.168.7.8"), 6000));
    for (Player* p : {nothing, udpOnly})
        manager.playerToWatcher(p, &north);
    testsupport::StdoutCapture out;
    manager.convertPlayersToWatchers();
    std::string text = out.text();
    for (const char* id : {"300000201", "300000202"})
        EXPECT_NE(text.find(std::string("] Error Could not set host string for (id:") + id +
                            ") when convert to watcher !!!!!!!!!!!!!!!!!! ARGH FEHLER !!!!!!!!\n"),
                  std::string::npos)
            << text;
    EXPECT_TRUE(manager.watchers.empty());
    EXPECT_TRUE(client.tcpBuffer_.empty());
    EXPECT_TRUE(queuedForRemoval(nothing));
    EXPECT_TRUE(queuedForRemoval(udpOnly));
    EXPECT_TRUE(manager.convert_to_watchers.empty());
}

TEST_F(WatcherManagerTest, DatagramsFindTheirWatcherByQportAndConnectionAddressWhateverThePort) {
    // This watcher has no connection but shares qport 0x30007 with match. Because it is listed
    // first, finding match proves that an endpoint without a connection is skipped.
    CommEndpoint* noConnection = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    noConnection->qport = 0x30007;
    CommEndpoint* otherQport = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    otherQport->qport = 0x30008;
    otherQport->setTcpSocket(connection());
    CommEndpoint* match = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    match->qport = 0x30007;
    match->setTcpSocket(connection());
    for (CommEndpoint* w : {noConnection, otherQport, match})
        manager.addNewWatcher(w);

    // Both addresses use source port 1, which no connection uses, so a hit shows that only the
    // address and the qport are compared.
    udp::endpoint loopback(boost::asio::ip::address::from_string("127.0.0.1"), 1);
    udp::endpoint elsewhere(boost::asio::ip::address::from_string("127.0.0.2"), 1);
    struct Case {
        udp::endpoint* from;
        unsigned int qport;
        CommEndpoint* expected;
    };
    // A null endpoint, an unknown qport or a different address all give nullptr.
    const Case cases[] = {
        {&loopback, 0x30007, match},  // any source port
        {&loopback, 0x30008, otherQport},
        {&loopback, 0x30009, nullptr},
        {&elsewhere, 0x30007, nullptr},
        {nullptr, 0x30007, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager.findByUdpEndpoint(c.from, c.qport), c.expected) << std::hex << c.qport;

    // findByTcpSocket compares the connection itself. An open connection that no watcher holds,
    // and a null pointer, both give nullptr.
    EXPECT_EQ(manager.findByTcpSocket(match->getTcpSocket()), match);
    EXPECT_EQ(manager.findByTcpSocket(connection()), nullptr);
    EXPECT_EQ(manager.findByTcpSocket(tcpConnectionPtr()), nullptr);
}

// The watcher is found from its connection, not by a search: only a listed watcher that still
// holds the connection is found.
TEST_F(WatcherManagerTest, AConnectionIsAWatchersOnlyWhileAListedWatcherHoldsIt) {
    CommEndpoint* listed = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    tcpConnectionPtr watched = connection();
    listed->setTcpSocket(watched);
    manager.addNewWatcher(listed);
    EXPECT_EQ(manager.findByTcpSocket(watched), listed);

    CommEndpoint unlisted(CommEndpointTypes::WatcherEndpoint);  // a copy not (yet) in the list
    tcpConnectionPtr other = connection();
    unlisted.setTcpSocket(other);
    EXPECT_EQ(manager.findByTcpSocket(other), nullptr);

    CommEndpoint player(CommEndpointTypes::ClientEndpoint);  // takes the watcher's connection over
    // The copy takes over the watcher's connection before the watcher is removed. After that, the
    // connection is no longer found at all.
    player.copyFromOther(listed);
    manager.removeWatcher(listed);
    EXPECT_EQ(manager.findByTcpSocket(watched), nullptr);
}

TEST_F(WatcherManagerTest, RemovingAWatcherForgetsItsQueuesAndAnUnknownOneIsOnlyReported) {
    CommEndpoint* first = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    CommEndpoint* second = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    first->setTcpSocket(connection());
    first->qport = 0x3000a;
    manager.addNewWatcher(first);
    manager.addNewWatcher(second);
    // A message is queued for first, so the removal below can be seen to drop its queue.
    sender.sendChangeActiveRegionTo(&north, first);

    CommEndpoint stranger(CommEndpointTypes::WatcherEndpoint);
    {
        testsupport::StdoutCapture out;
        // An endpoint that was never added is only reported, and the list keeps both watchers.
        manager.removeWatcher(&stranger);
        EXPECT_NE(out.text().find("] Error could not find watcher to remove\n"), std::string::npos);
    }
    EXPECT_EQ(manager.watchers.size(), 2u);

    {
        testsupport::StdoutCapture out;
        manager.printWatchers();
        // printWatchers prints the qport in hex and the host taken from the connection's address.
        EXPECT_EQ(out.text().find("] EP qport:3000a host:127.0.0.1\n") != std::string::npos, true);
    }
    tcpConnectionPtr socket = first->getTcpSocket();
    // The removed watcher's queued message is gone as well, as the empty tcpBuffer_ below shows.
    manager.removeWatcher(first);  // deleted here; the connection stays open
    EXPECT_EQ(manager.watchers, std::list<CommEndpoint*>{second});
    EXPECT_TRUE(client.tcpBuffer_.empty());
    EXPECT_TRUE(socket->is_open());
}

}  // namespace
