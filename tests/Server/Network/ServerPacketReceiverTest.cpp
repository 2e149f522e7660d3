// The server's TCP acceptor: what an accepted connection becomes for the main thread, binding the
// game port, and accepting on after a failed accept; and the reading of the connections it accepts,
// paused and resumed, with the server's own dispatcher.
#include "Server/Network/ServerPacketReceiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/system/system_error.hpp>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/Network.h"
#include "Object.pb.h"
#include "Server/Network/AddressShares.h"
#include "Server/Network/ServerTestSide.h"
#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// A connection to 127.0.0.1:port from `from`, started without blocking and given `seconds` to
// complete; its descriptor, or -1 when it did not complete in time.
int connectWithin(int port, double seconds, const char* from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in own{}, to{};
    own.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from, &own.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int started = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    bool done = started == 0 || (errno == EINPROGRESS && poll(&writable, 1, static_cast<int>(seconds * 1000)) == 1 &&
                                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
    if (!done) {
        close(fd);
        return -1;
    }
    return fd;
}

class ServerAcceptor : public ::testing::Test {
protected:
    ServerAcceptor() : udpSocket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        Network::getInstance()->udp_socket = &udpSocket;
    }

    ~ServerAcceptor() override {
        boost::system::error_code ignored;
        udpSocket.close(ignored);
        for (auto& receiver : receivers)
            receiver->acceptor_.close(ignored);
        io.restart();
        io.poll();
    }

    // A receiver whose acceptor listens on that port (0: any free one). Receivers are kept to the
    // end of the test: their handlers may still be queued.
    ServerPacketReceiver& start(int port = 0) {
        receivers.emplace_back(new ServerPacketReceiver(&io, 0, static_cast<short>(port)));
        return *receivers.back();
    }

    static int portOf(ServerPacketReceiver& r) { return r.acceptor_.local_endpoint().port(); }

    // Runs the I/O service in short slices until the condition holds or the time is up.
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        return testsupport::runIoUntil(io, done, seconds);
    }

    // The queued TCP events so far, taken out of the queue.
    static std::list<networkEventPtr> takeEvents(ServerPacketReceiver& r) {
        std::vector<networkEventPtr> events;
        r.takeQueuedTcpEvents(events);
        return std::list<networkEventPtr>(events.begin(), events.end());
    }

    // Adds the connections of the NewConnection events queued so far to `accepted`; its size.
    static size_t takeAccepted(ServerPacketReceiver& r, std::vector<tcpConnectionPtr>& accepted) {
        for (const networkEventPtr& e : takeEvents(r))
            if (e->eventType == EventTypes::NewConnection)
                accepted.push_back(e->getTcpSocket());
        return accepted.size();
    }

    static size_t queued(ServerPacketReceiver& r) { return r.queuedTcpEvents(); }

    boost::asio::io_service io;
    udp::socket udpSocket;
    std::vector<std::unique_ptr<ServerPacketReceiver>> receivers;
};

TEST_F(ServerAcceptor, EachConnectionIsANewConnectionEventAheadOfItsMessages) {
    ServerPacketReceiver& receiver = start();
    std::vector<std::unique_ptr<peers::TcpLink>> clients;
    std::list<networkEventPtr> events;
    for (uint32_t serial : {7u, 8u}) {
        clients.push_back(peers::TcpLink::connect("127.0.0.1", portOf(receiver), 5));
        ASSERT_TRUE(clients.back());
        Vemtra::Logout logout;
        logout.set_logoutastype(serial);
        clients.back()->sendMessage(logout);
        ASSERT_TRUE(runUntil([&] { return queued(receiver) >= 2; }));
        events.splice(events.end(), takeEvents(receiver));
    }

    struct Expected {
        int eventType;
        size_t client;
        uint32_t logoutType;  // for the message events
    };
    const std::vector<Expected> expected = {{EventTypes::NewConnection, 0, 0},
                                            {EventTypes::Message, 0, 7},
                                            {EventTypes::NewConnection, 1, 0},
                                            {EventTypes::Message, 1, 8}};
    ASSERT_EQ(events.size(), expected.size());
    auto event = events.begin();
    for (const Expected& e : expected) {
        const NetworkEvent& got = **event++;
        EXPECT_EQ(got.eventType, e.eventType);
        EXPECT_EQ(got.qport, 0u);
        EXPECT_FALSE(got.udpEndpointIsSet);
        ASSERT_TRUE(got.getTcpSocket());
        // The connection remembers its peer from the moment it is accepted.
        EXPECT_EQ(got.getTcpSocket()->peerAddress(),
                  tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                static_cast<unsigned short>(clients[e.client]->localPort())));
        if (e.eventType == EventTypes::Message) {
            EXPECT_EQ(static_cast<const Vemtra::Logout&>(*got.message).logoutastype(), e.logoutType);
        }
    }
}

TEST_F(ServerAcceptor, APortWithAListenerCannotBeBoundButOneInTimeWaitCan) {
    // Another listener: the constructor fails with the library's error.
    int held = testsupport::freePort();
    tcp::acceptor other(io, tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(held)));
    {
        boost::asio::io_service scratch;
        udp::socket scratchSocket(scratch, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        Network::getInstance()->udp_socket = &scratchSocket;
        try {
            ServerPacketReceiver bound(&scratch, 0, static_cast<short>(held));
            ADD_FAILURE() << "bound a port another socket listens on";
        } catch (boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
        }
        Network::getInstance()->udp_socket = &udpSocket;
    }

    // The server closes an accepted connection first, which leaves the port in TIME_WAIT; a server
    // started again on it right away can still listen there.
    ServerPacketReceiver& first = start();
    int port = portOf(first);
    std::unique_ptr<peers::TcpLink> client = peers::TcpLink::connect("127.0.0.1", port, 5);
    ASSERT_TRUE(client);
    ASSERT_TRUE(runUntil([&] { return queued(first) >= 1; }));
    takeEvents(first).front()->getTcpSocket()->close();
    while (!client->closed() && client->receiveSome(1)) {
    }
    client.reset();
    first.acceptor_.close();
    EXPECT_NO_THROW(start(port));
}

// Out of descriptors, an accept fails at once for as long as it lasts: accepting pauses between
// tries instead of spinning, and the waiting connection is taken once descriptors are free again.
TEST_F(ServerAcceptor, AcceptingGoesOnAfterRunningOutOfDescriptors) {
    ServerPacketReceiver& receiver = start();
    // A connection and a timer beforehand, so that nothing on the accept path or the pause meets a
    // type for the first time while descriptors are out: the sanitizers' first look at a type needs
    // descriptors of its own.
    std::unique_ptr<peers::TcpLink> before = peers::TcpLink::connect("127.0.0.1", portOf(receiver), 5);
    ASSERT_TRUE(runUntil([&] { return queued(receiver) >= 1; }));
    takeEvents(receiver);
    boost::asio::deadline_timer warmUp(io, boost::posix_time::milliseconds(1));
    bool waited = false;
    warmUp.async_wait([&](const boost::system::error_code&) { waited = true; });
    ASSERT_TRUE(runUntil([&] { return waited; }));

    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(portOf(receiver)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Enough descriptors open that the accepted connections stay clear of the reserve, which the
    // acceptor checks before each accept: the accept itself is what fails.
    std::vector<int> held;
    for (int i = 0; i < ServerPacketReceiver::RESERVED_DESCRIPTORS + 8; ++i)
        held.push_back(dup(0));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    // The connection completes in the listen backlog; only accepting it needs a descriptor.
    int connected = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto start = std::chrono::steady_clock::now();
    io.restart();
    io.run_for(std::chrono::milliseconds(350));
    double exhaustedFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);

    std::list<networkEventPtr> failures = takeEvents(receiver);
    ASSERT_GE(failures.size(), 1u) << "the accept failed and its socket is reported closed";
    for (const networkEventPtr& e : failures)
        EXPECT_EQ(e->eventType, EventTypes::ClosedConnection);
    EXPECT_LE(failures.size(), static_cast<size_t>(exhaustedFor / 0.1) + 1) << "one try every 100 ms at most";

    // A failed accept that completed just as the slice above ended is reported only now: such late
    // failures may come first, but then the connection must be accepted.
    std::list<networkEventPtr> events;
    auto accepted = [&] {
        events.splice(events.end(), takeEvents(receiver));
        for (const networkEventPtr& e : events)
            if (e->eventType != EventTypes::ClosedConnection)
                return true;
        return false;
    };
    ASSERT_TRUE(runUntil(accepted, 2));
    while (events.front()->eventType == EventTypes::ClosedConnection)
        events.pop_front();
    EXPECT_EQ(events.front()->eventType, EventTypes::NewConnection);
    close(client);
    for (int fd : held)
        close(fd);
}

// However many connections peers open, accepted connections never take the last descriptors: the
// server still needs them for the connections it opens itself and for its files. Past that limit a
// connection waits in the listen backlog until an accepted one has closed.
TEST_F(ServerAcceptor, AcceptedConnectionsLeaveTheReservedDescriptorsFree) {
    ServerPacketReceiver& receiver = start();
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = ServerPacketReceiver::RESERVED_DESCRIPTORS + 3;  // room for 3 accepted connections
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::vector<std::unique_ptr<peers::TcpLink>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(peers::TcpLink::connect("127.0.0.1", portOf(receiver), 5));
    std::vector<tcpConnectionPtr> accepted;
    auto take = [&] { return takeAccepted(receiver, accepted); };
    EXPECT_TRUE(runUntil([&] { return take() >= 3; }));
    runUntil([&] { return take() > 3; }, 0.3);
    EXPECT_EQ(accepted.size(), 3u) << "the fourth waits while the reserve would be touched";
    int spare = dup(0);
    EXPECT_GE(spare, 0) << "a descriptor is still free for the server's own use";
    if (spare >= 0)
        close(spare);

    accepted.front()->close();
    EXPECT_TRUE(runUntil([&] { return take() >= 4; }, 2)) << "taken once an accepted one has closed";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// One address holds its share of the connections and no more: a connection over it is closed as it
// is accepted and never reaches the main thread, while other addresses still get in. A connection
// holds its place until the receiver has forgotten it. The reserve is kept against the total of
// descriptors.
TEST_F(ServerAcceptor, OneAddressHoldsItsShareOfConnectionsUntilTheyAreForgotten) {
    ConnectionLimits limits;
    limits.maxConnectionsPerAddress = 3;
    setConnectionLimitsForTests(limits);
    const std::string attacker = "127.0.0.2", newcomer = "127.0.0.3", other = "127.0.0.4";
    ServerPacketReceiver& receiver = start();
    auto heldBy = [](const std::string& address) {
        return AddressShares::instance().heldBy(boost::asio::ip::make_address(address));
    };

    std::vector<tcpConnectionPtr> accepted;
    auto take = [&] { return takeAccepted(receiver, accepted); };
    std::vector<std::unique_ptr<peers::TcpLink>> links;
    auto open = [&](const std::string& from, int count) {
        for (int i = 0; i < count; ++i) {
            links.push_back(peers::TcpLink::connect("127.0.0.1", portOf(receiver), 5, from));
            ASSERT_TRUE(links.back());
        }
    };
    auto closedByServer = [&](size_t first, size_t end) {
        size_t closed = 0;
        for (size_t i = first; i < end; ++i) {
            links[i]->receiveSome(0);
            closed += links[i]->closed();
        }
        return closed;
    };

    testsupport::StdoutCapture out;
    open(attacker, 5);
    ASSERT_TRUE(runUntil([&] { return closedByServer(0, 5) == 2; })) << "the two over the share are closed";
    take();
    EXPECT_EQ(accepted.size(), 3u);
    EXPECT_EQ(heldBy(attacker), 3u);
    EXPECT_NE(out.text().find("Connection from 127.0.0.2 closed: the address holds its share of 3 connections\n"),
              std::string::npos)
        << out.text();

    open(newcomer, 1);
    ASSERT_TRUE(runUntil([&] { return take() == 4; })) << "another address gets in";
    open(other, 3);
    ASSERT_TRUE(runUntil([&] { return take() == 7; })) << "a third address has a share of its own";
    EXPECT_EQ(closedByServer(6, 9), 0u);
    EXPECT_EQ(AddressShares::instance().heldByAll(), 7u) << "the reserve is kept against them all";

    // A closed descriptor is given back at once, its place once its closed event has been drained.
    accepted[0]->close();
    EXPECT_EQ(AddressShares::instance().heldByAll(), 6u);
    ASSERT_TRUE(runUntil([&] { return queued(receiver) == 1; })) << "its failed read queues its closed event";
    EXPECT_EQ(heldBy(attacker), 3u) << "its place waits for the drain";
    take();
    EXPECT_EQ(heldBy(attacker), 2u);
    open(attacker, 1);
    ASSERT_TRUE(runUntil([&] { return take() == 8; })) << "taken once its place is back";
    EXPECT_EQ(heldBy(attacker), 3u);

    // A connection its peer closes is closed by the reading side; its place comes back with the drain.
    links[1]->close();
    EXPECT_TRUE(runUntil([&] {
        take();
        return heldBy(attacker) == 2;
    }));
}

// A connection over its address's share is reset, not closed in order: its peer reads an error at
// once, and the server's kernel keeps nothing of it.
TEST_F(ServerAcceptor, AConnectionOverItsAddresssShareIsReset) {
    ConnectionLimits limits;
    limits.maxConnectionsPerAddress = 1;
    testsupport::LimitsForTest lowered(limits);
    ServerPacketReceiver& receiver = start();
    int within = connectWithin(portOf(receiver), 5, "127.0.0.2");
    int over = connectWithin(portOf(receiver), 5, "127.0.0.2");
    ASSERT_GE(within, 0);
    ASSERT_GE(over, 0);
    pollfd answered{over, POLLIN, 0};
    EXPECT_TRUE(runUntil([&] { return poll(&answered, 1, 0) == 1; })) << "the server answers the one over";
    char byte;
    errno = 0;
    ssize_t read = recv(over, &byte, 1, 0);
    const int readError = errno;
    EXPECT_EQ(read, -1) << "a reset, not an end of stream";
    EXPECT_EQ(readError, ECONNRESET);
    close(within);
    close(over);
}

// Every wake-up of the acceptor takes all the connections waiting: 300 connects made while the
// server runs nothing (all fit in the listen queue, which is the system's largest, not 128) are
// accepted by the first handler that accepts at all. Each accepted socket has the listening
// socket's send buffer of 128 KiB, which the kernel reports doubled.
TEST_F(ServerAcceptor, OneWakeUpAcceptsEveryConnectionWaitingInTheLongestListenQueue) {
    ServerPacketReceiver& receiver = start();
    const size_t connects = 300;
    std::vector<int> clients;
    for (size_t i = 0; i < connects; ++i) {
        int fd = connectWithin(portOf(receiver), 0.5);
        if (fd < 0)
            break;
        clients.push_back(fd);
    }
    EXPECT_EQ(clients.size(), connects) << "connects completed in the listen queue, none accepted yet";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io.restart();
    while (queued(receiver) == 0 && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    std::vector<tcpConnectionPtr> accepted;
    EXPECT_EQ(takeAccepted(receiver, accepted), clients.size()) << "all taken by one handler";

    for (const tcpConnectionPtr& connection : accepted) {
        int bytes = 0;
        socklen_t length = sizeof bytes;
        ASSERT_EQ(getsockopt(connection->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, &length), 0);
        ASSERT_EQ(bytes, 2 * 128 * 1024);
    }
    for (int fd : clients)
        close(fd);
}

// The share is a quarter of the descriptor limit, capped; without a limit only the cap counts.
TEST_F(ServerAcceptor, AnAddressShareIsAQuarterOfTheDescriptorLimitAtMostTheCap) {
    setConnectionLimitsForTests(ConnectionLimits());
    const struct {
        uint64_t limit;
        size_t share;
    } cases[] = {{1024, 256}, {16387, 4096}, {16383, 4095}, {1048576, 4096}, {RLIM_INFINITY, 4096}, {3, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ServerPacketReceiver::addressShare(c.limit), c.share) << "limit " << c.limit;
}

// ------------------------------------------------------------------------------------------------
// Accepted connections read by the server's receive side, with the server's dispatcher

class AcceptedConnections : public servertest::ServerSide {
protected:
    // A client connection from `from` to the receiver's own acceptor, which counts it in its
    // address's share and marks it as one that may be shed; `accepted` is the server's side of it,
    // found by its NewConnection event before any receive step takes that.
    std::unique_ptr<peers::TcpLink> connectToAcceptor(const std::string& from, tcpConnectionPtr& accepted) {
        std::unique_ptr<peers::TcpLink> link =
            peers::TcpLink::connect("127.0.0.1", receiver->acceptor_.local_endpoint().port(), 5, from);
        EXPECT_TRUE(link);
        if (!link)
            return link;
        const int port = link->localPort();
        EXPECT_TRUE(readUntil([&] { return (accepted = queuedNewConnectionFrom(port)) != nullptr; }));
        return link;
    }

    // Runs the I/O service alone until `bytes` more bytes than `before` have been read over TCP.
    bool readBytes(uint64_t before, uint64_t bytes, double seconds) {
        return readUntil([&] { return tcpBytesRead() >= before + bytes; }, seconds);
    }
    static uint64_t tcpBytesRead() { return Logger::getInstance()->bandwidth[CS_TCP_RCVD]; }

    static size_t heldBy(const std::string& address) {
        return AddressShares::instance().heldBy(boost::asio::ip::make_address(address));
    }

    static std::string destroyFrames(uint64_t first, uint64_t last) {
        std::string frames;
        for (uint64_t id = first; id <= last; ++id) {
            Vemtra::ObjectDestroy destroy;
            destroy.set_id(id);
            frames += peers::frameOf(destroy);
        }
        return frames;
    }

private:
    tcpConnectionPtr queuedNewConnectionFrom(int port) {
        tcpConnectionPtr found;
        receiver->forEachQueuedTcpEvent([&](const networkEventPtr& e) {
            if (e->eventType == EventTypes::NewConnection && e->getTcpSocket()->peerAddress().port() == port)
                found = e->getTcpSocket();
        });
        return found;
    }
};

// A client's Additional login waits (the login gap raised to 5 s), and its reading is paused behind
// it, while two other clients hold unfinished frames larger than the cap over all connections,
// lowered to 100,000 bytes. When its peer closes, or the server shuts it down (as the write cap
// would), everything of it comes back within a second, long before its login's turn: its events
// (the held login binds nothing) and its closed-connection event handled, its bytes, its descriptor
// and its address's share.
TEST_F(AcceptedConnections, OnePausedBehindAWaitingLoginGivesAllBackWithinASecondOfItsClose) {
    ConnectionLimits lowered = connectionLimits();
    lowered.loginGapMs = 5000;
    lowered.maxQueuedBytesTotal = 100000;
    testsupport::LimitsForTest limits(lowered);
    struct Client {
        const char* name;
        std::string from;
        bool shutDownHere;
        std::unique_ptr<peers::TcpLink> link;
        tcpConnectionPtr connection;
        Player* player;
    };
    Client clients[] = {{"its peer closes", "127.0.0.5", false, nullptr, nullptr, nullptr},
                        {"shut down here", "127.0.0.6", true, nullptr, nullptr, nullptr}};
    for (Client& c : clients) {
        c.link = connectToAcceptor(c.from, c.connection);
        ASSERT_TRUE(c.link && c.connection);
        c.player = firstLogin(*c.link);
        ASSERT_TRUE(c.player);
    }
    std::vector<std::unique_ptr<peers::TcpLink>> holders;
    const uint64_t before = tcpBytesRead();
    for (int i = 0; i < 2; ++i) {
        tcpConnectionPtr holder;
        holders.push_back(connectToAcceptor("127.0.0.7", holder));
        Vemtra::ObjectDestroy destroy;
        destroy.set_id(1);
        destroy.GetReflection()->MutableUnknownFields(&destroy)->AddLengthDelimited(1000, std::string(65520, 'x'));
        holders.back()->send(peers::frameOf(destroy).substr(0, 65000));
    }
    EXPECT_TRUE(readBytes(before, 2 * 65000, 1)) << "the unfinished frames are read";

    Vemtra::Logout watcherLogout;
    watcherLogout.set_logoutastype(LogoutType::Watcher);
    for (Client& c : clients) {
        SCOPED_TRACE(c.name);
        Vemtra::Login additional = login(LoginType::Additional);
        additional.set_qport(c.player->qport);
        c.link->send(peers::frameOf(watcherLogout) + peers::frameOf(additional) +
                     peers::frameOf(hostile::steering(0x10)));
        ASSERT_TRUE(stepUntil([&] { return receiver->holdsLoginOf(c.connection) && receiver->isPaused(c.connection); }));
        EXPECT_EQ(heldBy(c.from), 1u);
        EXPECT_GT(receiver->queuedBytesOf(c.connection), 0u);

        testsupport::StdoutCapture out;
        const auto start = std::chrono::steady_clock::now();
        if (c.shutDownHere)
            c.connection->shutdown();
        else
            c.link->close();
        EXPECT_TRUE(stepUntil([&] {
            return !receiver->holdsLoginOf(c.connection) && receiver->queuedEventsOf(c.connection) == 0 &&
                   !c.connection->socket().is_open() && heldBy(c.from) == 0;
        }, 1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(receiver->queuedBytesOf(c.connection), 0u);
        EXPECT_TRUE(dispatcher->isWaitingForItsClient(c.player)) << "the held login bound nothing";
        const std::string text = out.text();
        EXPECT_NE(text.find("TCP Error: "), std::string::npos) << text;
        EXPECT_NE(text.find("Connected Client with unknown type disconnected\n"), std::string::npos) << text;
    }
}

// A neighbour's link accepted here may be shed until its NearServer login is taken: with the cap
// over all connections full of a client's frames it pauses like any client. The drain that takes
// its login resumes it, and from then on the total never pauses it: it reads on while the client
// has filled the total again, and its frames are delivered.
TEST_F(AcceptedConnections, ALinkReadsPastTheTotalOnceItsNeighboursLoginIsTaken) {
    ConnectionLimits lowered = connectionLimits();
    lowered.maxQueuedBytesTotal = 300;
    testsupport::LimitsForTest limits(lowered);
    tcpConnectionPtr linkConnection, clientConnection;
    std::unique_ptr<peers::TcpLink> link = connectToAcceptor("127.0.0.1", linkConnection);  // region 1's host
    std::unique_ptr<peers::TcpLink> client = connectToAcceptor("127.0.0.2", clientConnection);
    ASSERT_TRUE(link && client && linkConnection && clientConnection);
    EXPECT_TRUE(linkConnection->mayBeShed()) << "nobody knows yet it is a link";
    auto fillTheTotal = [&](uint64_t first) {
        client->send(destroyFrames(first, first + 99));
        EXPECT_TRUE(readUntil([&] { return receiver->isPaused(clientConnection); }));
        EXPECT_GE(receiver->queuedBytesTotal(), lowered.maxQueuedBytesTotal);
    };

    fillTheTotal(1);
    Vemtra::Login nearServer = login(LoginType::NearServer);
    nearServer.set_serverid(1);
    nearServer.set_qport(0x10001);
    link->send(peers::frameOf(nearServer));
    ASSERT_TRUE(readUntil([&] { return receiver->isPaused(linkConnection); })) << "paused by the total";

    receiver->dispatch(dispatcher);
    Region* region = RegionHandler::getInstance()->getRegion(1);
    ASSERT_EQ(region->getTcpSocket(), linkConnection) << "the neighbour's login is taken";
    EXPECT_FALSE(linkConnection->mayBeShed());
    EXPECT_FALSE(receiver->isPaused(linkConnection)) << "the drain that took its login resumed it";

    fillTheTotal(101);
    link->send(destroyFrames(1001, 1200));  // more than the one read that may pass the total
    EXPECT_TRUE(readUntil([&] { return receiver->queuedEventsOf(linkConnection) == 200; }))
        << "the link reads on past the full total";
    EXPECT_GE(receiver->queuedBytesTotal(), lowered.maxQueuedBytesTotal);
    EXPECT_FALSE(receiver->isPaused(linkConnection));
    receiver->dispatch(dispatcher);
    EXPECT_EQ(receiver->queuedEventsOf(linkConnection), 0u) << "its frames are delivered";
}

// A receiver whose game port another socket holds fails to construct and leaves nothing behind on
// the I/O service it shares with the process: a datagram arriving afterwards on the process's UDP
// socket finds no receive of the failed receiver's waiting for it, and stays unread.
TEST_F(ServerAcceptor, AReceiverThatCannotBindLeavesNothingForTheIoServiceToRun) {
    tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    const int taken = holder.local_endpoint().port();
    try {
        start(taken);
        ADD_FAILURE() << "bound a port another socket listens on";
    } catch (boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    }

    const std::string datagram = peers::datagramOf(1, peers::frameOf(Vemtra::Logout()));
    peers::UdpLink sender;
    sender.sendTo(udpSocket.local_endpoint().port(), datagram);
    ASSERT_TRUE(peers::readable(udpSocket.native_handle(), 5));
    io.restart();
    EXPECT_EQ(io.run_for(std::chrono::milliseconds(100)), 0u) << "a handler of the failed receiver ran";
    EXPECT_EQ(udpSocket.available(), datagram.size()) << "the datagram waits unread";
}

// A connection's descriptor is given back at its close, its place in its address's share only once
// the receiver has forgotten it: when its closed event has been drained, also when it was shut down
// here while a read was outstanding (it is not open any more, but its read has yet to end). One that
// closes with nothing but its arrival queued is forgotten at once, on the I/O thread, and leaves no
// event for the drain.
TEST_F(AcceptedConnections, AClosedConnectionHoldsItsPlaceUntilTheReceiverHasForgottenIt) {
    enum class Close { ByItsPeer, ShutDownHere };
    const struct {
        const char* name;
        const char* from;
        bool sendsAFrame;  // handed out before its close is read
        Close close;
    } cases[] = {
        {"its peer closes after a frame", "127.0.0.5", true, Close::ByItsPeer},
        {"shut down here after a frame, with a read outstanding", "127.0.0.6", true, Close::ShutDownHere},
        {"its peer closes with only its arrival queued", "127.0.0.7", false, Close::ByItsPeer},
        {"shut down here with only its arrival queued", "127.0.0.8", false, Close::ShutDownHere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcpConnectionPtr connection;
        std::unique_ptr<peers::TcpLink> link = connectToAcceptor(c.from, connection);
        ASSERT_TRUE(link && connection);
        EXPECT_EQ(heldBy(c.from), 1u);
        if (c.sendsAFrame) {
            link->send(destroyFrames(1, 1));
            ASSERT_TRUE(readUntil([&] { return receiver->queuedEventsOf(connection) == 2; }));
        }
        if (c.close == Close::ShutDownHere)
            connection->shutdown();
        else
            link->close();
        if (c.sendsAFrame) {
            receiver->dispatch(dispatcher);  // its arrival and its frame, while its next read is outstanding
            EXPECT_EQ(heldBy(c.from), 1u) << "forgotten before its closed event was queued";
            ASSERT_TRUE(readUntil([&] { return receiver->queuedEventsOf(connection) == 1; })) << "its closed event";
            EXPECT_FALSE(connection->socket().is_open()) << "its descriptor is closed";
            EXPECT_EQ(heldBy(c.from), 1u) << "its place waits for the drain of its closed event";
            receiver->dispatch(dispatcher);
        } else {
            ASSERT_TRUE(readUntil([&] { return !connection->socket().is_open(); }));
            EXPECT_EQ(receiver->queuedEventsOf(connection), 0u) << "its arrival dropped, no closed event queued";
            EXPECT_EQ(receiver->queuedTcpEvents(), 0u);
        }
        EXPECT_EQ(heldBy(c.from), 0u) << "its place is back once it is forgotten";
    }
}

// The idle rule asks whether a connection's login is still undecided, wherever it waits: one the
// drain holds (here every login offered waits, the frame's logins lowered to none), or one still
// queued that no drain has offered yet, keeps its connection open past the idle limit; a connection
// without one is shut down.
TEST_F(AcceptedConnections, AnUndecidedLoginHeldOrQueuedKeepsItsConnectionFromBeingIdle) {
    ConnectionLimits lowered = connectionLimits();
    lowered.idleCloseMs = 200;
    lowered.maxLoginsPerFrame = 0;
    testsupport::LimitsForTest limits(lowered);
    const struct {
        const char* name;
        bool logsIn;
        bool drained;  // a drain has offered its events
        bool staysOpen;
    } cases[] = {
        {"no login", false, true, false},
        {"a login still queued", true, false, true},
        {"a login held", true, true, true},
    };
    uint32_t qport = 0x70000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcpConnectionPtr connection;
        std::unique_ptr<peers::TcpLink> link = connectToAcceptor("127.0.0.9", connection);
        ASSERT_TRUE(link && connection);
        if (c.logsIn) {
            Vemtra::Login additional = login(LoginType::Additional);
            additional.set_qport(++qport);
            link->send(peers::frameOf(additional));
            ASSERT_TRUE(readUntil([&] { return receiver->queuedEventsOf(connection) == 2; }));
        }
        if (c.drained)
            receiver->dispatch(dispatcher);
        EXPECT_EQ(receiver->holdsLoginOf(connection), c.logsIn && c.drained);
        std::this_thread::sleep_for(std::chrono::milliseconds(lowered.idleCloseMs + 50));
        receiver->closeIdleConnections(dispatcher);
        EXPECT_EQ(connection->is_open(), c.staysOpen);
        connection->shutdown();
    }
}

// A configured region's address (region 1's host, 127.0.0.1) counts in the share like any other:
// its connections over the share are reset. A link from it, connecting while it is under its share,
// is taken, and leaves the share as its neighbour's login is taken, so one more client fits.
TEST_F(AcceptedConnections, ARegionsAddressHasAShareThatOnlyItsTakenLinkLeaves) {
    ConnectionLimits lowered = connectionLimits();
    lowered.maxConnectionsPerAddress = 2;
    testsupport::LimitsForTest limits(lowered);
    const std::string region = "127.0.0.1";
    tcpConnectionPtr linkConnection, clientConnection;
    std::unique_ptr<peers::TcpLink> link = connectToAcceptor(region, linkConnection);
    std::unique_ptr<peers::TcpLink> client = connectToAcceptor(region, clientConnection);
    ASSERT_TRUE(link && client && linkConnection && clientConnection);
    EXPECT_EQ(heldBy(region), 2u);
    auto resetOver = [&] {
        std::unique_ptr<peers::TcpLink> over =
            peers::TcpLink::connect("127.0.0.1", receiver->acceptor_.local_endpoint().port(), 5, region);
        EXPECT_TRUE(over);
        return over && readUntil([&] {
                   over->receiveSome(0);
                   return over->closed();
               });
    };
    EXPECT_TRUE(resetOver()) << "a third connection from the region's address is over its share";

    Vemtra::Login nearServer = login(LoginType::NearServer);
    nearServer.set_serverid(1);
    nearServer.set_qport(0x10001);
    link->send(peers::frameOf(nearServer));
    ASSERT_TRUE(stepUntil([&] { return RegionHandler::getInstance()->getRegion(1)->getTcpSocket() == linkConnection; }))
        << "the link is taken";
    EXPECT_EQ(heldBy(region), 1u) << "the link left its address's share";
    tcpConnectionPtr another;
    std::unique_ptr<peers::TcpLink> next = connectToAcceptor(region, another);
    EXPECT_TRUE(next && another) << "its place is free for a client";
    EXPECT_EQ(heldBy(region), 2u);
    EXPECT_TRUE(resetOver()) << "and then the share is full again";
}

}  // namespace
