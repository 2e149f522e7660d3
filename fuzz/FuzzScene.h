#pragma once

// The region server that the network fuzz targets (and their regression tests) feed.
//
// Once per process the server is started as main starts it: region table from
// config/four-regions.cfg, own id 3, the two mother ships, Network::init on a free port. Per input a
// small scene of peers is built over loopback sockets, the input is delivered through the real
// sockets and receiver, one frame runs (more when the server waits for a drain, below), and every
// peer goes away again:
//
//   buildPeers   three players (First logins, one connection each, the first one alive), the
//                neighbour region 1 linked by its NearServer login, the coordinator connected
//   feed         the input, as a TCP stream on one of the connections or as one datagram
//   frame        receive (and the ageing of players waiting for a client, then the check of idle and
//                stalled connections, on the real clock: no input lasts their 10 s), collision,
//                scene update, send, convert and remove, as the main loop runs them, with a fixed
//                time step
//   teardown     every connection closed from the peer's side; one more frame must leave no player,
//                watcher or link holding a connection; then whatever the input created is removed,
//                one more frame runs over the emptied scene (so a pointer still held to a removed
//                object is used while the sanitizers watch), and the queues are cleared
//
// The server reads nothing more of a connection until a drain has decided the login it read
// there (or taken its queue below its limits). The harness never sits out such a pause on a
// clock: when a stream or a close waits for a drain, it runs a frame, as the main loop would a
// moment later. A login that waits for its connection's gap since its last login is decided by no
// frame within the input; the rest of that stream stays unread, as it would for that second.
// Each input's waits are counted (InputWaits), so a test can see that none was sat out.
//
// So every input starts from the same state and everything it causes happens inside its own run,
// which is what lets libFuzzer replay a crash from the single input. The peers frame their messages
// with the small code below, not with the server's framing classes.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include "Common/Collision/CollisionHandler.h"
#include "Common/Debug/Logger.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Object.pb.h"
#include "Server/Gamelogic/VemtraEntryPoint.h"
#include "Server/Network/ServerPacketReceiver.h"
#include "Server/RegionHandler.h"

namespace fuzzscene {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

enum : uint32_t {
    OWN_ID = 3,
    NEIGHBOUR_ID = 1,
    NEIGHBOUR_QPORT = 0x10001,  // the neighbour's own qport, in front of its datagrams
    PLAYERS = 3,                // with the qports 0x30002, 0x30003, 0x30004
};

// A TCP input is one or more segments separated by SEGMENT_MARK; each segment's first byte picks
// the connection (modulo TCP_SENDERS) that its other bytes arrive on, in segment order, each read
// by the server before the next is sent and, unless a login makes the server wait for a drain
// (see above), all before the frame's receive step. So one input can, say, hand over a player on
// the neighbour's link and then log its client in on a new connection.
enum TcpSender {
    NewConnection = 0,    // a new client connection
    LivePlayerLink = 1,   // the first player's (alive)
    NeighbourLink = 2,    // the linked neighbour region 1
    CoordinatorLink = 3,  // the coordinator's
    LastNewConnection = 4,  // the input's last new connection again (a new one if there is none yet)
    DeadPlayerLink = 5,   // the third player's (dead, waiting for the coordinator)
    TCP_SENDERS = 6
};
const char SEGMENT_MARK[] = "|NEXT|";

// ------------------------------------------------------------------------------------------------
// The peers' own framing: 2-byte little-endian length (type byte + payload), type, payload.

inline std::string frameOf(int type, const google::protobuf::Message& message) {
    std::string payload = message.SerializePartialAsString();
    std::size_t length = payload.size() + 1;
    std::string frame;
    frame += static_cast<char>(length & 0xFF);
    frame += static_cast<char>((length >> 8) & 0xFF);
    frame += static_cast<char>(type);
    return frame + payload;
}

inline std::string qportBytes(uint32_t qport) {
    std::string bytes;
    for (int i = 0; i < 4; i++)
        bytes += static_cast<char>((qport >> (8 * i)) & 0xFF);
    return bytes;
}

inline std::string loginFrame(uint32_t type, const std::string& name, uint32_t serverId, uint32_t qport) {
    Vemtra::Login login;
    login.set_logintype(type);
    if (!name.empty())
        login.set_name(name);
    if (type == LoginType::NearServer)
        login.set_serverid(serverId);
    if (type != LoginType::First)
        login.set_qport(qport);
    return frameOf(MessageTypes::Login, login);
}

// ------------------------------------------------------------------------------------------------

// How one input's waits for the server ended.
struct InputWaits {
    int framesForADrain = 0;     // run while a stream's connection was paused until a drain
    int streamsLeftWaiting = 0;  // streams left unread behind a login that waits for a clock
    int streamsStalled = 0;      // streams given up after 50 ms without progress or pause
};

// One connection of the scene: the peer's end, and the server's end as its receiver knows it
// (not kept alive here: whether the server still holds it is the server's business).
struct Link {
    explicit Link(boost::asio::io_service& io) : peer(io) {}
    tcp::socket peer;
    boost::weak_ptr<TcpConnection> server;
};

class Harness {
public:
    static Harness& instance() {
        // Never destroyed: the server's singletons refer to its I/O service.
        static Harness* harness = new Harness();
        return *harness;
    }

    // Segments as described at TcpSender.
    void runTcp(const uint8_t* data, std::size_t size) {
        buildPeers();
        const std::string input(reinterpret_cast<const char*>(data), size);
        const std::string mark(SEGMENT_MARK);
        for (std::size_t start = 0; start < input.size();) {
            std::size_t end = std::min(input.find(mark, start), input.size());
            if (end > start) {
                auto sender = static_cast<TcpSender>(static_cast<unsigned char>(input[start]) % TCP_SENDERS);
                feedTcp(sender, input.substr(start + 1, end - start - 1));
            }
            start = end + mark.size();
        }
        frame();
        teardown();
    }

    // How the last input's waits ended.
    const InputWaits& lastInputWaits() const { return waits_; }

    // The whole input is one datagram, qport included, from 127.0.0.1.
    void runUdp(const uint8_t* data, std::size_t size) {
        buildPeers();
        feedUdp(std::string(reinterpret_cast<const char*>(data), size));
        frame();
        teardown();
    }

private:
    Harness() : io_(*new boost::asio::io_service()), coordinatorListener_(io_), udpClient_(io_) {
        std::signal(SIGPIPE, SIG_IGN);
        // The library's own line for each message that does not parse would be most of the output.
        google::protobuf::SetLogHandler(nullptr);
        startServer();
        coordinatorListener_.open(tcp::v4());
        coordinatorListener_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        coordinatorListener_.listen();
        udpClient_.open(udp::v4());
        udpClient_.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        udpClient_.non_blocking(true);
    }

    // As main does it: the table, the own region, the ids, the mother ships, the network hub.
    void startServer() {
        RegionHandler* regions = RegionHandler::getInstance();
        regions->loadRegions(std::string(VEMTRA_SOURCE_DIR) + "/config/four-regions.cfg");
        regions->service = &io_;
        regions->myself = regions->getRegion(OWN_ID);
        if (regions->myself == nullptr)
            fail("the sample table has no region 3");
        Network* network = Network::getInstance();
        network->ownId = OWN_ID;
        SceneObjectFactory::getInstance()->init(OWN_ID);
        // Every peer of an input comes from 127.0.0.1: with room for one more player than the
        // input's own and for one watcher, an input's further logins are refused or dormant.
        ConnectionLimits limits = connectionLimits();
        limits.maxPlayersPerAddress = PLAYERS + 1;
        limits.maxWatchersPerAddress = 1;
        setConnectionLimitsForTests(limits);
        entryPoint_ = new VemtraEntryPoint();
        entryPoint_->init();
        for (int attempt = 0;; attempt++) {
            port_ = freePort();
            try {
                network->init(static_cast<short>(port_), &io_);
                // Every input logs three players in from 127.0.0.1, thousands of inputs a second.
                network->messageDispatcher->setFirstLoginAllowance(1e12, 1e12);
                // Nor may one input's Additional logins use up the next one's allowance, which would
                // make an input's logins wait depending on the inputs run before it.
                network->messageDispatcher->setAdditionalLoginAllowance(1e12, 1e12);
                return;
            } catch (const boost::system::system_error&) {
                if (attempt == 10)
                    throw;  // the port was taken in between, ten times: give up
            }
        }
    }

    // A port that is free for UDP and TCP on every address a moment ago.
    uint16_t freePort() {
        for (;;) {
            udp::socket probe(io_, udp::endpoint(udp::v4(), 0));
            uint16_t port = probe.local_endpoint().port();
            tcp::acceptor tcpProbe(io_);
            boost::system::error_code error;
            tcpProbe.open(tcp::v4());
            tcpProbe.set_option(tcp::acceptor::reuse_address(true));
            tcpProbe.bind(tcp::endpoint(tcp::v4(), port), error);
            if (!error)
                return port;
        }
    }

    // ---------------------------------------------------------------------------------------------
    // One input's peers

    void buildPeers() {
        Network* network = Network::getInstance();
        // The same qports and object ids for every input.
        network->messageDispatcher->lastQPort = 2;
        SceneObjectFactory::getInstance()->init(OWN_ID);
        waits_ = InputWaits();

        for (uint32_t i = 0; i < PLAYERS; i++) {
            // One at a time, so each connection gets the same player and qport every time.
            std::size_t before = players().size();
            Link& link = connect(loginFrame(LoginType::First, "pilot" + std::to_string(i), 0, 0));
            settle([&] { return players().size() > before; }, "a player login");
            link.server = playerConnectedBy(link);
            playerLinks_.push_back(&link);
        }
        // The first player is alive, as if the coordinator had handed it back: it can steer and fire.
        players().front()->isDead = false;

        Region* neighbour = RegionHandler::getInstance()->getRegion(NEIGHBOUR_ID);
        neighbourLink_ = &connect(loginFrame(LoginType::NearServer, "", NEIGHBOUR_ID, NEIGHBOUR_QPORT));
        settle([&] { return neighbour->getTcpSocket() != nullptr; }, "the neighbour's login");
        neighbourLink_->server = neighbour->getTcpSocket();

        std::string coordinatorPort = std::to_string(coordinatorListener_.local_endpoint().port());
        if (!network->connectToCoordinator("127.0.0.1", coordinatorPort, &io_))
            fail("the coordinator connection");
        coordinatorLink_ = &links_.emplace_back(io_);
        coordinatorLink_->server = network->coordinator.getTcpSocket();
        boost::system::error_code error;
        untilNotInterrupted(error, [&] { coordinatorListener_.accept(coordinatorLink_->peer, error); });
        if (!error)
            sendsAtOnce(coordinatorLink_->peer, error);
        if (error)
            fail("accepting the coordinator connection");
    }

    void feedTcp(TcpSender which, const std::string& bytes) {
        Link* link = nullptr;
        switch (which) {
            case LivePlayerLink: link = playerLinks_.front(); break;
            case DeadPlayerLink: link = playerLinks_.back(); break;
            case NeighbourLink: link = neighbourLink_; break;
            case CoordinatorLink: link = coordinatorLink_; break;
            default: link = which == LastNewConnection && lastNewLink_ ? lastNewLink_ : newConnection(); break;
        }
        // A connection that the server has closed (after a frame length of 0 in an earlier segment)
        // reads nothing more: the bytes are lost as they would be for a real client.
        if (closedByServer(link->peer))
            return;
        uint64_t target = Logger::getInstance()->bandwidth[CS_TCP_RCVD] + bytes.size();
        std::size_t closedBefore = closedSoFar();
        boost::system::error_code error;
        writeAll(link->peer, bytes, error);
        // Read whole, unless the server closed a connection on the way (a frame length of 0).
        waitForStream(*link, [&] {
            return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= target || closedSoFar() > closedBefore;
        });
    }

    // The server's end is closed or shut down: its FIN or reset has arrived at this end.
    static bool closedByServer(tcp::socket& link) {
        pollfd p{link.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    Link* newConnection() {
        std::size_t before = queuedTcpEvents();
        lastNewLink_ = &connect("");
        waitFor([&] { return queuedTcpEvents() > before; }, "a new connection's accept");
        lastNewLink_->server = acceptedConnectionOf(*lastNewLink_);
        return lastNewLink_;
    }

    // The server's end of a connection it has just accepted, from its NewConnection event.
    static tcpConnectionPtr acceptedConnectionOf(const Link& link) {
        tcpConnectionPtr accepted;
        Network::getInstance()->packetReceiver->forEachQueuedTcpEvent([&](const networkEventPtr& event) {
            if (!accepted && event->eventType == EventTypes::NewConnection && isServerEndOf(event->getTcpSocket(), link))
                accepted = event->getTcpSocket();
        });
        if (!accepted)
            fail("the server's end of a new connection");
        return accepted;
    }

    // The server's end of the connection whose login made a player.
    static tcpConnectionPtr playerConnectedBy(const Link& link) {
        for (Player* p : players())
            if (isServerEndOf(p->getTcpSocket(), link))
                return p->getTcpSocket();
        fail("the server's end of a player's connection");
    }

    // Both ends are on loopback: the server's end has the peer's local address as its peer.
    static bool isServerEndOf(const tcpConnectionPtr& server, const Link& link) {
        boost::system::error_code error;
        return server && server->peerAddress() == link.peer.local_endpoint(error) && !error;
    }

    void feedUdp(const std::string& datagram) {
        uint64_t before = Logger::getInstance()->packages[CS_UDP_RCVD];
        boost::system::error_code error;
        udpClient_.send_to(boost::asio::buffer(datagram),
                           udp::endpoint(boost::asio::ip::address_v4::loopback(), port_), 0, error);
        waitFor([&] { return Logger::getInstance()->packages[CS_UDP_RCVD] > before; }, "the datagram", !error);
    }

    // One frame as the server's main loop runs it, with a fixed time step. Like the main loop it
    // goes on after an exception in the scene update, the send step or the remove step.
    void frame() {
        const float dt = 1.0f / 30;
        SceneGraph* scene = SceneGraph::getInstance();
        Network* network = Network::getInstance();
        network->dispatchReceivedMessages(scene);
        network->messageDispatcher->ageWaitingPlayers(dt);
        static_cast<ServerPacketReceiver*>(network->packetReceiver)->closeIdleConnections(network->messageDispatcher);
        CollisionHandler::handleCollissionsBetween(scene->getListOfType(SceneGraphType::Player),
                                                   scene->getListOfType(SceneGraphType::Projectile));
        CollisionHandler::handleCollissionsBetween(scene->getListOfType(SceneGraphType::MotherShip),
                                                   scene->getListOfType(SceneGraphType::Projectile));
        try {
            scene->update(dt);
        } catch (...) {
        }
        try {
            network->networkSender->sendMessages();
        } catch (...) {
        }
        network->watcherManager->convertPlayersToWatchers();
        try {
            scene->applyRemoveList();
        } catch (...) {
        }
        pollAll();
    }

    void teardown() {
        // Every peer leaves at once (a reset, so no connection lingers in the kernel). The server
        // closes its end of every link, and its own handling must then let go of them all.
        for (Link& link : links_) {
            boost::system::error_code ignored;
            link.peer.set_option(boost::asio::socket_base::linger(true, 0), ignored);
            link.peer.close(ignored);
        }
        waitForCloses(links_.size());
        links_.clear();
        playerLinks_.clear();
        lastNewLink_ = nullptr;
        frame();
        checkNothingHoldsAConnection();
        removeWhatTheInputLeft();
    }

    // After every peer's connection closed and one frame ran, no player, watcher, region or the
    // coordinator may still hold a connection: it would be a peer left behind.
    void checkNothingHoldsAConnection() {
        Network* network = Network::getInstance();
        for (Player* p : players())
            if (p->getTcpSocket())
                fail("a player still holds its connection after it closed");
        if (!network->watcherManager->watchers.empty() || !network->watcherManager->awake.empty() ||
            network->watcherManager->addressesHeld() != 0)
            fail("a watcher, or an address's count of them, is left after every connection closed");
        RegionHandler* table = RegionHandler::getInstance();
        for (int i = 0; i < table->totalRegions; i++)
            if (table->regions[i].getTcpSocket())
                fail("a region still holds its link after it closed");
        if (network->coordinator.getTcpSocket())
            fail("the coordinator's connection is still held after it closed");
    }

    // The objects the input created (replicas, projectiles, players that wait for a client), the
    // neighbour's qport, and whatever is still queued, so the next input starts from the same state.
    void removeWhatTheInputLeft() {
        SceneGraph* scene = SceneGraph::getInstance();
        for (SceneGraphType::SceneGraphType type : {SceneGraphType::Player, SceneGraphType::Projectile}) {
            if (std::list<Transform*>* objects = scene->getListOfType(type))
                for (Transform* t : *objects)
                    scene->addToRemoveList(t);
        }
        scene->applyRemoveList();
        // One more frame over the emptied scene: whatever still points to a removed object (the
        // waiting players, the send queues, the watchers' conversions) is used now, where the
        // sanitizers see it, instead of being cleared unseen below.
        frame();
        MessageDispatcher* dispatcher = Network::getInstance()->messageDispatcher;
        if (!dispatcher->playersWhoLackAClient.empty())
            fail("a removed player is still listed as waiting for its client");
        if (dispatcher->playersFrom(boost::asio::ip::address_v4::loopback().to_uint()) != 0)
            fail("the clients' address still counts players after every one was removed");
        RegionHandler* table = RegionHandler::getInstance();
        for (int i = 0; i < table->totalRegions; i++) {
            table->regions[i].qport = 0;
            table->regions[i].udpEndpointIsSet = false;
        }
        Network* network = Network::getInstance();
        for (MessageSender* sender : {network->clientMessageSender, network->serverMessageSender}) {
            sender->udpBuffer_.clear();
            sender->tcpBuffer_.clear();
            sender->udpBroadcastBuffer_.clear();
            sender->tcpBroadcastBuffer_.clear();
        }
        pollAll();
        AbstractPacketReceiver* receiver = network->packetReceiver;
        {
            boost::mutex::scoped_lock lock(receiver->udp_mutex_);
            receiver->udp_buffer1_.clear();
        }
        {
            std::vector<networkEventPtr> queued;
            receiver->takeQueuedTcpEvents(queued);
        }
        receiver->restTcpBuffer.clear();
        drainUdpClient();
    }

    // ---------------------------------------------------------------------------------------------
    // Sockets and waiting

    // A new client connection to the server, with `bytes` sent on it.
    Link& connect(const std::string& bytes) {
        Link& link = links_.emplace_back(io_);
        boost::system::error_code error;
        untilNotInterrupted(error, [&] {
            link.peer.close(error);
            link.peer.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), error);
        });
        if (!error)
            sendsAtOnce(link.peer, error);
        if (!error && !bytes.empty())
            writeAll(link.peer, bytes, error);
        if (error)
            fail("a client connection");
        return link;
    }

    // Each segment goes out when it is written. With Nagle's algorithm a small write waits for the
    // ACK of the one before, which the server's kernel delays by 40 ms when the server has not read
    // all it holds (a connection paused behind a login, a read sized to the frame in progress).
    static void sendsAtOnce(tcp::socket& link, boost::system::error_code& error) {
        link.set_option(tcp::no_delay(true), error);
    }

    // Writes every byte, going on after an interruption where it stopped; other errors end it.
    static void writeAll(tcp::socket& link, const std::string& bytes, boost::system::error_code& error) {
        std::size_t written = 0;
        do {
            error.clear();
            written += boost::asio::write(link, boost::asio::buffer(bytes) + written, error);
        } while (error == boost::asio::error::interrupted);
    }

    // libFuzzer's timer signal can interrupt a blocking call: it is tried again.
    template <typename Call>
    static void untilNotInterrupted(boost::system::error_code& error, Call call) {
        do {
            error.clear();
            call();
        } while (error == boost::asio::error::interrupted);
    }

    void drainUdpClient() {
        char buffer[4096];
        udp::endpoint from;
        boost::system::error_code error;
        while (!error)
            udpClient_.receive_from(boost::asio::buffer(buffer), from, 0, error);
    }

    // Runs every ready completion of the I/O service.
    void pollAll() {
        for (;;) {
            io_.restart();
            if (io_.poll() == 0)
                return;
        }
    }

    // Runs the I/O service until the condition holds. Loopback delivers at once, so the time limit
    // is only a guard: when `required`, missing it means the scene is broken and the run stops.
    void waitFor(const std::function<bool()>& done, const char* what, bool required = true) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        pollAll();
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                if (required)
                    fail(what);
                return;
            }
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(1));
        }
    }

    // Runs the I/O service until the condition holds. While the server's end of `link` waits for a
    // drain, a frame runs; when the server reads nothing even after a frame, its login waits (for
    // the connection's gap, or for a later frame's share of logins) and the stream is left unread.
    // 50 ms without progress is only a guard.
    void waitForStream(const Link& link, const std::function<bool()>& done) {
        const auto stall = std::chrono::milliseconds(50);
        uint64_t lastRead = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        auto lastProgress = std::chrono::steady_clock::now();
        bool framedSinceProgress = false;
        pollAll();
        while (!done()) {
            uint64_t read = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
            if (read != lastRead) {
                lastRead = read;
                lastProgress = std::chrono::steady_clock::now();
                framedSinceProgress = false;
            } else if (waitsForDrain(link)) {
                if (framedSinceProgress) {
                    waits_.streamsLeftWaiting++;
                    return;
                }
                waits_.framesForADrain++;
                frame();
                framedSinceProgress = true;
                continue;
            } else if (std::chrono::steady_clock::now() - lastProgress > stall) {
                waits_.streamsStalled++;
                return;
            }
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(1));
        }
    }

    // Whether the server has stopped reading its end of the link until a drain (a login to
    // decide, a full queue), or until its login's turn comes.
    static bool waitsForDrain(const Link& link) {
        tcpConnectionPtr server = link.server.lock();
        return server && Network::getInstance()->packetReceiver->isPaused(server);
    }

    // Runs the I/O service until the server has closed its end of every one of the input's
    // connections.
    // A connection paused behind a login sees its peer's close only when a drain decides that
    // login (or when the receiver's poll of paused connections comes round): a frame runs for it.
    void waitForCloses(std::size_t expected) {
        pollAll();
        if (closedSoFar() < expected)
            frame();
        waitFor([&] { return closedSoFar() >= expected; }, "the closed connections");
    }

    // waitFor with the receive step run in between: for building the scene.
    void settle(const std::function<bool()>& done, const char* what) {
        waitFor([&] {
            Network::getInstance()->dispatchReceivedMessages(SceneGraph::getInstance());
            return done();
        }, what);
    }

    std::size_t queuedTcpEvents() {
        return Network::getInstance()->packetReceiver->queuedTcpEvents();
    }

    // The input's ClosedConnection events, handed to the dispatcher or still queued.
    // The input's connections whose server end is closed: each then brought its closed event, or,
    // with nothing but its arrival queued, was forgotten without one.
    std::size_t closedSoFar() const {
        std::size_t closed = 0;
        for (const Link& link : links_) {
            tcpConnectionPtr server = link.server.lock();
            closed += !server || !server->socket().is_open();
        }
        return closed;
    }

    static std::vector<Player*> players() {
        std::vector<Player*> result;
        if (std::list<Transform*>* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
            for (Transform* t : *list)
                result.push_back(static_cast<Player*>(t));
        return result;
    }

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "fuzz scene: %s\n", what);
        std::abort();
    }

    boost::asio::io_service& io_;
    VemtraEntryPoint* entryPoint_ = nullptr;  // kept, as main keeps it
    uint16_t port_ = 0;
    tcp::acceptor coordinatorListener_;
    udp::socket udpClient_;
    // This input's connections (a list: the pointers below stay valid); the players' in player order.
    std::list<Link> links_;
    std::vector<Link*> playerLinks_;
    Link* neighbourLink_ = nullptr;
    Link* coordinatorLink_ = nullptr;
    Link* lastNewLink_ = nullptr;
    // ClosedConnection events handed to the dispatcher during this input.
    InputWaits waits_;
};

// ------------------------------------------------------------------------------------------------
// The region configuration file

// Loads the bytes as the region configuration file and asks the table the questions the server
// asks of it, for every region as the own one. Each load replaces the table whole.
inline void runConfig(const uint8_t* data, std::size_t size) {
    static const std::string* path =
        new std::string("/tmp/vemtra-fuzz-config-" + std::to_string(static_cast<long>(getpid())) + ".cfg");
    {
        std::ofstream file(*path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    RegionHandler* table = RegionHandler::getInstance();
    table->loadRegions(*path);
    table->getRegion(-1);
    table->getRegion(table->totalRegions);
    // The first regions of the table are enough to walk every neighbour list the file gave.
    int asked = 0;
    for (int id = 0; id < table->totalRegions && asked < 64; id++) {
        Region* r = table->getRegion(id);
        if (r == nullptr)
            continue;
        asked++;
        Vector3 centre((r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2, (r->min.z + r->max.z) / 2);
        table->myself = r;
        table->pointNearMyself(centre, 20);
        table->pointNearMyself(r->max, 20);
        table->pointInRegions(r->min, 20, false);
    }
    table->regionsPointIsIn(Vector3(), 20);
    table->myself = nullptr;
}

}  // namespace fuzzscene
