/*
 * Tests how the server's dispatcher finds who sent a message and what a client update does to a
 * player. A datagram is matched to a player by its qport and source host, whatever its source
 * port, and the player's UDP address then follows that port. Each kind of endpoint is found by its
 * own TCP connection and, except the coordinator, by its datagrams' qport. A client update steers
 * a player only when its orientation is finite and non-zero. The fixture builds on ServerSide,
 * which supplies connect, login, stepUntil, players and the dispatcher.
 */
#include "Server/Network/ServerMessageDispatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Common/Network/WatcherManager.h"
#include "Server/Network/ServerTestSide.h"

namespace {

using servertest::ServerSide;
using boost::asio::ip::udp;

class ServerLookUps : public ServerSide {
protected:
    // A player logged in by its client over a real connection.
    Player* loggedInPlayer(std::unique_ptr<peers::TcpLink>& link) {
        link = connect();
        link->sendMessage(login(LoginType::First));
        size_t before = players().size();
        EXPECT_TRUE(stepUntil([&] { return players().size() > before; }));
        return players().back();
    }

    // The defaults give the identity orientation (w = 1). The booster bits serve as a marker that
    // shows whether the update was applied.
    static Vemtra::ClientUpdate clientUpdate(uint32_t boosters, float w = 1, float x = 0, float y = 0, float z = 0) {
        Vemtra::ClientUpdate update;
        Vemtra::Orientation* o = update.mutable_orientation();
        o->set_w(w);
        o->set_x(x);
        o->set_y(y);
        o->set_z(z);
        update.set_boosterson(boosters);
        return update;
    }
};

// A UDP socket on another loopback address than the client's connection.
struct OtherHost {
    boost::asio::io_service io;
    udp::socket socket{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0)};
    void sendTo(int port, const std::string& datagram) {
        socket.send_to(boost::asio::buffer(datagram),
                       udp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    }
};

TEST_F(ServerLookUps, ADatagramFindsItsPlayerByQportAndHostWhateverItsSourcePort) {
    std::unique_ptr<peers::TcpLink> link;
    Player* p = loggedInPlayer(link);
    // The cases rely on this qport; 0x30003 differs from it by one and must not match.
    ASSERT_EQ(p->qport, 0x30002u);
    peers::UdpLink firstPort, secondPort;
    OtherHost otherHost;

    struct Case {
        const char* name;
        std::function<void(const std::string&)> send;
        uint32_t qport;
        bool found;
        int fromPort;  // the source port the player's address must then have
    };
    const std::vector<Case> cases = {
        {"from the client's host", [&](const std::string& d) { firstPort.sendTo(udpPort(), d); }, 0x30002, true,
         firstPort.port()},
        {"from the same host, another port", [&](const std::string& d) { secondPort.sendTo(udpPort(), d); }, 0x30002,
         true, secondPort.port()},
        {"with a wrong qport", [&](const std::string& d) { firstPort.sendTo(udpPort(), d); }, 0x30003, false, 0},
        {"from another host", [&](const std::string& d) { otherHost.sendTo(udpPort(), d); }, 0x30002, false, 0},
    };
    // The counter gives each case a distinct booster value. Because boostersOn is reset to 0
    // before each send, a leftover value from an earlier case cannot pass a later check.
    uint32_t boosters = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p->boostersOn = 0;
        udp::endpoint addressBefore = p->udpEndpoint;
        // The server's received-datagram count is compared before and after the send. This proves
        // the datagram was read before the checks, so a not-found case cannot pass only because
        // nothing arrived yet.
        uint64_t received = Logger::getInstance()->packages[CS_UDP_RCVD];
        Vemtra::ClientUpdate update = clientUpdate(++boosters);
        c.send(peers::datagramOf(c.qport, peers::frameOf(update)));
        ASSERT_TRUE(stepUntil([&] { return Logger::getInstance()->packages[CS_UDP_RCVD] > received; }));
        // A short extra step lets the dispatch that follows the receipt run.
        stepFor(0.02);
        if (c.found) {
            EXPECT_EQ(p->boostersOn, boosters);
            ASSERT_NE(p->getUdpEndpoint(), nullptr);
            // Order matters: the first case sets the player's address to firstPort, and the second
            // moves it to secondPort. Both ports are on loopback.
            EXPECT_EQ(*p->getUdpEndpoint(),
                      udp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(c.fromPort)));
        } else {
            EXPECT_EQ(p->boostersOn, 0u);
            EXPECT_EQ(p->udpEndpoint, addressBefore);
        }
    }
}

TEST_F(ServerLookUps, EachKindOfPeerIsFoundByItsConnectionAndByItsDatagrams) {
    std::vector<std::unique_ptr<peers::TcpLink>> links;
    std::vector<tcpConnectionPtr> connections;
    for (int i = 0; i < 5; ++i) {
        links.push_back(connect());
        // lastAccepted is the server's side of each connection. Keeping it lets endpoints be bound
        // to these connections directly, without logins.
        connections.push_back(lastAccepted);
    }
    Network* net = Network::getInstance();
    CommEndpoint* watcher = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    watcher->qport = 0x20005;
    watcher->setTcpSocket(connections[0]);
    net->getWatcherManager()->addNewWatcher(watcher);
    Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(), Quaternion(), 100,
                                                                             Team::None, 0);
    player->endpointType = CommEndpointTypes::ClientEndpoint;
    player->qport = 0x30007;
    player->setTcpSocket(connections[1]);
    Region* region = RegionHandler::getInstance()->getRegion(1);
    region->endpointType = CommEndpointTypes::ServerEndpoint;
    region->setTcpSocket(connections[2]);
    region->qport = 0x10001;
    net->coordinator.setTcpSocket(connections[3]);

    struct Case {
        const char* name;
        tcpConnectionPtr connection;
        uint32_t datagramQport;
        CommEndpoint* byConnection;
        CommEndpoint* byDatagram;
    };
    const std::vector<Case> cases = {
        {"watcher", connections[0], 0x20005, watcher, watcher},
        {"player", connections[1], 0x30007, player, player},
        {"neighbour region", connections[2], 0x10001, region, region},
        {"coordinator, never by datagram", connections[3], 0x30001, &net->coordinator, nullptr},
        {"a connection nobody holds", connections[4], 0x40004, nullptr, nullptr},
    };
    // Matching goes by host and qport, so any source port on loopback will do here.
    udp::endpoint from(boost::asio::ip::address_v4::loopback(), 40123);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatcher->lookUpCommEndpointTcp(c.connection), c.byConnection);
        EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(&from, c.datagramQport), c.byDatagram);
    }
    // An empty connection pointer and a null source address both find nobody.
    EXPECT_EQ(dispatcher->lookUpCommEndpointTcp(tcpConnectionPtr()), nullptr);
    EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(nullptr, 0x30007), nullptr);

    // The first match wins: a watcher of the same qport and host comes before the player.
    watcher->qport = player->qport;
    EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(&from, player->qport), watcher);
}

TEST_F(ServerLookUps, AClientUpdateSteersOnlyWithAUsableOrientation) {
    Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(), Quaternion(), 100,
                                                                        Team::None, 0);
    p->endpointType = CommEndpointTypes::ClientEndpoint;
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float Inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Vemtra::ClientUpdate update;
        bool taken;
        Quaternion orientation;  // when taken
    };
    // For the second case, (w 0, x 2, y 0, z 0) has length √4 = 2, and dividing by it gives (0, 1,
    // 0, 0). The rejected cases expect the player to be left unchanged.
    const std::vector<Case> cases = {
        {"unit orientation", clientUpdate(1, 0, 0, 1, 0), true, Quaternion(0, 0, 1, 0)},
        {"orientation of length 2 is normalised", clientUpdate(2, 0, 2, 0, 0), true, Quaternion(0, 1, 0, 0)},
        {"NaN component", clientUpdate(3, NaN, 0, 0, 0), false, Quaternion()},
        {"infinite component", clientUpdate(4, 1, Inf, 0, 0), false, Quaternion()},
        {"zero length", clientUpdate(5, 0, 0, 0, 0), false, Quaternion()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is reset before each case so that a rejected update can be told apart. A taken
        // update changes the orientation and boosters and zeroes the silence timer, which
        // otherwise stays at 3.
        p->orientation = Quaternion(1, 0, 0, 0);
        p->boostersOn = 0;
        p->timeSinceLastHeardFromPlayer = 3;
        Vemtra::ClientUpdate update = c.update;
        // The call reports true even when it rejects the orientation.
        EXPECT_TRUE(dispatcher->dispatchClientUpdate(p, &update, 0));
        if (c.taken) {
            EXPECT_EQ(p->orientation, c.orientation);
            EXPECT_EQ(p->boostersOn, c.update.boosterson());
            EXPECT_FLOAT_EQ(p->timeSinceLastHeardFromPlayer, 0);
        } else {
            EXPECT_EQ(p->orientation, Quaternion(1, 0, 0, 0));
            EXPECT_EQ(p->boostersOn, 0u);
            EXPECT_FLOAT_EQ(p->timeSinceLastHeardFromPlayer, 3);
        }
    }

    // From a watcher's connection it steers nobody.
    CommEndpoint watcher(CommEndpointTypes::WatcherEndpoint);
    Vemtra::ClientUpdate update = clientUpdate(7, 0, 0, 1, 0);
    // The update is still reported as handled, but p's boosters stay at 0.
    EXPECT_TRUE(dispatcher->dispatchClientUpdate(&watcher, &update, 0));
    EXPECT_EQ(p->boostersOn, 0u);
}

}  // namespace
