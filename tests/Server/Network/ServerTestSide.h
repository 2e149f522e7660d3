#pragma once

// The receive side of a region server with id 3 (the 2x2x1 sample table) on loopback sockets: the
// hub's UDP socket, the server's receiver and dispatcher, real send queues that nothing flushes,
// and a test acceptor that hands each accepted connection to the receiver as the server's acceptor
// does. The test runs the I/O service and the receive step itself, on its own thread.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Server/Network/ServerMessageDispatcher.h"
#include "Server/Network/ServerPacketReceiver.h"
#include "Server/RegionHandler.h"
#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"
#include "support/TestSupport.h"

namespace servertest {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

class ServerSide : public ::testing::Test {
protected:
    ServerSide()
        : io(worldtest::ioService()),
          udpSocket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        Network* net = Network::getInstance();
        net->udp_socket = &udpSocket;
        net->ownId = 3;
        worldtest::installSendQueues();
        RegionHandler* regions = RegionHandler::getInstance();
        regions->loadRegions(std::string(VEMTRA_SOURCE_DIR) + "/config/four-regions.cfg");
        regions->myself = regions->getRegion(3);
        SceneObjectFactory::getInstance()->init(3);
        // Kept by the hub like the server's own, so nothing of them is freed while the service may
        // still call them.
        net->messageDispatcher = dispatcher = new ServerMessageDispatcher(&io);
        net->packetReceiver = receiver = new ServerPacketReceiver(&io, 0, 0);
        net->myQport = dispatcher->getNextQport();
        acceptNext();
    }

    ~ServerSide() override {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        udpSocket.close(ignored);
        io.poll();
    }

    int tcpPort() { return acceptor.local_endpoint().port(); }
    int udpPort() { return udpSocket.local_endpoint().port(); }

    // Runs the I/O service and one receive step after another until the condition holds.
    bool stepUntil(const std::function<bool()>& done, double seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
            receiver->dispatch(dispatcher);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        }
    }

    // Runs the I/O service alone, with no receive step, until the condition holds: what the I/O
    // thread does before the frame's receive step.
    bool readUntil(const std::function<bool()>& done, double seconds = 5) {
        return testsupport::runIoUntil(io, done, seconds);
    }

    // Runs the I/O service and the receive step for a while: for checking that nothing happens.
    void stepFor(double seconds) {
        stepUntil([] { return false; }, seconds);
    }

    // A client connection to the server, accepted and handed to the receiver; `from` is its own
    // loopback address (empty: 127.0.0.1).
    std::unique_ptr<peers::TcpLink> connect(const std::string& from = "") {
        size_t before = accepted;
        std::unique_ptr<peers::TcpLink> link = peers::TcpLink::connect("127.0.0.1", tcpPort(), 5, from);
        EXPECT_TRUE(stepUntil([&] { return accepted > before; }));
        return link;
    }

    static std::vector<Player*> players() {
        std::vector<Player*> result;
        if (std::list<Transform*>* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
            for (Transform* t : *list)
                result.push_back(static_cast<Player*>(t));
        return result;
    }

    static Vemtra::Login login(uint32_t type) {
        Vemtra::Login l;
        l.set_logintype(type);
        return l;
    }

    // A First login on the link, run until its player exists; that player.
    Player* firstLogin(peers::TcpLink& link) {
        const std::vector<Player*> before = players();
        link.send(peers::frameOf(login(LoginType::First)));
        Player* created = nullptr;
        EXPECT_TRUE(stepUntil([&] {
            for (Player* p : players())
                if (std::find(before.begin(), before.end(), p) == before.end())
                    created = p;
            return created != nullptr;
        }));
        return created;
    }

    boost::asio::io_service& io;
    udp::socket udpSocket;
    tcp::acceptor acceptor;
    ServerMessageDispatcher* dispatcher;
    ServerPacketReceiver* receiver;
    tcpConnectionPtr lastAccepted;
    size_t accepted = 0;

    // A connection accepted here whose peer is `host`, on a client socket bound to that address.
    tcpConnectionPtr connectionFrom(const char* host) {
        clients.push_back(std::make_unique<tcp::socket>(io));
        tcp::socket& client = *clients.back();
        client.open(tcp::v4());
        client.bind(tcp::endpoint(boost::asio::ip::make_address(host), 0));
        client.connect(listener.local_endpoint());
        tcpConnectionPtr connection = TcpConnection::create(io);
        listener.accept(connection->socket());
        connection->connected();
        return connection;
    }
    // A plain acceptor of the test's own for connectionFrom, apart from the one the receiver reads.
    tcp::acceptor listener{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::vector<std::unique_ptr<tcp::socket>> clients;

private:
    void acceptNext() {
        tcpConnectionPtr connection = TcpConnection::create(io);
        acceptor.async_accept(connection->socket(), [this, connection](const boost::system::error_code& error) {
            if (error)
                return;
            connection->connected();
            networkEventPtr event(new NetworkEvent);
            event->eventType = EventTypes::NewConnection;
            event->setTcpSocket(connection);
            receiver->addTCPNetworkEvent(event);
            receiver->asyncReceive(connection);
            lastAccepted = connection;
            ++accepted;
            acceptNext();
        });
    }
};

}  // namespace servertest
