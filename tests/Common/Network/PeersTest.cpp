// The scripted peers over real loopback sockets: against each other, and against a stand-in
// region server that frames with the server's own MessageSerializer.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "Common/Network/LoopbackPair.h"
#include "Common/Network/MessageSerializer.h"
#include "peers/ScriptedClient.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ScriptedNeighbour.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using peers::Record;

// Seconds each wait in these tests may take before it counts as a failure.
const double kWait = 5.0;

// A region server's game port as the tests need it: a TCP acceptor and a UDP socket on one port
// number, reading and writing with the server's own framing.
class StandInServer {
public:
    // Port 0 lets the system pick a free TCP port; the UDP socket is then bound to the same
    // number, read back through port(). The binding needs acceptor_ already open.
    StandInServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), udp_(io_) {
        udp_.open(udp::v4());
        udp_.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), port()));
    }

    // The acceptor's port, which is also the UDP socket's.
    int port() const { return acceptor_.local_endpoint().port(); }

    // Accepts the next connection; the peer has connected already, so this does not wait.
    void accept() {
        // Links are held by pointer, so each Link stays at one address as links_ grows. The index
        // of a link is the order in which it was accepted.
        links_.emplace_back(new Link{tcp::socket(io_), "", {}});
        acceptor_.accept(links_.back()->socket);
    }

    void send(size_t link, const std::string& frame) {
        // Writes the whole frame, blocking until done; at() throws on a link index never accepted.
        boost::asio::write(links_.at(link)->socket, boost::asio::buffer(frame));
    }
    void sendDatagram(int port, const std::string& datagram) {
        // Sends the bytes as given: a qport in front is the caller's to add, as the neighbour test
        // does with qportToString, while datagrams to the client go out bare.
        udp_.send_to(boost::asio::buffer(datagram), udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    }

    // Reads the next message on a link with the server's reader.
    networkEventPtr nextMessage(size_t index) {
        Link& link = *links_.at(index);
        // At most five seconds in all, read in passes of up to half a second each.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (link.pending.empty() && std::chrono::steady_clock::now() < deadline) {
            std::string bytes = testnet::readFor(link.socket, 1, 0.5);
            // The link's leftovers carry a frame cut between two reads into the next call. Every
            // event a read yields is moved onto `pending`, not just the first.
            link.pending.splice(link.pending.end(), MessageSerializer::deserializeMessageArray(
                                                        bytes.data(), bytes.size(), &link.leftovers));
        }
        // A null event after the deadline; callers assert on it.
        if (link.pending.empty())
            return networkEventPtr();
        // One event per call; frames that arrived in the same read wait in `pending` for later
        // calls.
        networkEventPtr event = link.pending.front();
        link.pending.pop_front();
        return event;
    }

    // Receives the next datagram: its qport and its events, read with the server's reader.
    bool nextDatagram(uint32_t& qport, std::list<networkEventPtr>& events, udp::endpoint& from) {
        pollfd p{udp_.native_handle(), POLLIN, 0};
        // Waits up to 5,000 ms for a datagram before giving up.
        if (poll(&p, 1, 5000) <= 0)
            return false;
        char data[2048];
        size_t n = udp_.receive_from(boost::asio::buffer(data), from);
        // Too short to hold the four-byte qport.
        if (n < 4)
            return false;
        // The first four bytes are the sender's qport; only the bytes after it are frames.
        qport = get_le32(data);
        std::string leftovers;
        events = MessageSerializer::deserializeMessageArray(data + 4, n - 4, &leftovers);
        // True only when the datagram ended on a frame boundary; the events are filled either way.
        return leftovers.empty();
    }

private:
    struct Link {
        tcp::socket socket;
        std::string leftovers;
        std::list<networkEventPtr> pending;
    };

    // Declared before acceptor_ and udp_ because both are constructed from it, and members are
    // built in declaration order.
    boost::asio::io_service io_;
    tcp::acceptor acceptor_;
    udp::socket udp_;
    std::vector<std::unique_ptr<Link>> links_;
};

template <typename M>
const M& messageOf(const networkEventPtr& event) {
    // dynamic_cast on a reference throws std::bad_cast when the event holds another type, so a
    // wrong message fails the test with an exception.
    return dynamic_cast<const M&>(*event->message);
}

// A player with negative health, at x = 50 moving at +3 along x, carrying a client's qport and
// host. The tests check that the coordinator's answer replaces health, position and velocity but
// keeps these.
Vemtra::TransferControl deadPlayer(uint64_t id) {
    Vemtra::TransferControl dead;
    dead.set_id(id);
    peers::setPosition(dead.mutable_data()->mutable_position(), {50, 0, 0});
    peers::setPosition(dead.mutable_data()->mutable_velocity(), {3, 0, 0});
    dead.mutable_playerinfo()->set_qport(2);
    dead.mutable_playerinfo()->set_host("127.0.0.1");
    Vemtra::ObjectInfo* info = dead.mutable_objectinfo();
    info->set_id(id);
    info->set_objecttype(0);
    info->set_timestamp(1);
    peers::setPosition(info->mutable_position(), {50, 0, 0});
    peers::setOrientation(info->mutable_orientation(), {});
    info->mutable_playerdata()->set_health(-26.26f);
    info->mutable_playerdata()->set_blueteam(true);
    info->mutable_playerdata()->set_name("alice");
    return dead;
}

TEST(Peers, CoordinatorWelcomesServersAndRevivesDeadPlayersWhereTheyDied) {
    peers::ScriptedCoordinator coordinator;
    coordinator.spawnPosition = {7, 8, 9};
    coordinator.spawnVelocity = {1, 0, 0};
    // Id 4 with qport 0x40001, the qport the coordinator must see in the Login.
    peers::ScriptedNeighbour server(4, 0x40001);  // plays a region server logging in
    ASSERT_TRUE(server.connectTo(coordinator.port(), kWait));
    ASSERT_TRUE(coordinator.waitForServer(4, kWait));

    const Record* welcome = server.waitFor(peers::CoordinatorWelcomeFrame, kWait);
    ASSERT_NE(welcome, nullptr);
    uint64_t now = peers::wallClockMs();
    // The welcome's timestamp is compared with the wall clock in milliseconds cut to 32 bits,
    // within 5,000 ms.
    EXPECT_NEAR(static_cast<double>(welcome->as<Vemtra::CoordinatorWelcome>().timestamp()),
                static_cast<double>(static_cast<uint32_t>(now)), 5000.0);
    // A wait of 0: the Login was recorded by the time waitForServer returned.
    const Record* login = coordinator.waitFor(peers::LoginFrame, 0);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->as<Vemtra::Login>().qport(), 0x40001u);

    Vemtra::TransferControl dead = deadPlayer(0x400000002ull);
    server.send(dead);
    ASSERT_NE(coordinator.waitFor(peers::TransferControlFrame, kWait), nullptr);
    const Record* back = server.waitFor(peers::TransferControlFrame, kWait);
    ASSERT_NE(back, nullptr);
    const auto& alive = back->as<Vemtra::TransferControl>();
    EXPECT_TRUE(alive.IsInitialized());
    EXPECT_EQ(alive.id(), dead.id());
    // Revived at the coordinator's spawnPosition (7, 8, 9) with its spawnVelocity, not where the
    // dead copy was.
    EXPECT_EQ(alive.data().position().x(), 7.0f);
    EXPECT_EQ(alive.data().velocity().x(), 1.0f);
    EXPECT_EQ(alive.objectinfo().position().z(), 9.0f);
    EXPECT_EQ(alive.objectinfo().playerdata().health(), 100.0f);
    EXPECT_EQ(alive.objectinfo().playerdata().name(), "alice");
    EXPECT_EQ(alive.playerinfo().qport(), 2u);
    EXPECT_EQ(alive.playerinfo().host(), "127.0.0.1");
    // The revived ObjectInfo carries a new timestamp instead of the dead copy's 1.
    EXPECT_NE(alive.objectinfo().timestamp(), 1u);
    // Revived on the server it died on, so no order to move the player goes out.
    EXPECT_EQ(server.count(peers::TransferPlayerToFrame), 0u);
}

TEST(Peers, CoordinatorCanRespawnElsewhereAndOrdersTheOldServerToLetGo) {
    peers::ScriptedCoordinator coordinator;
    // Revivals go to server 0 whichever server the player died on.
    coordinator.respawnServerId = 0;
    peers::ScriptedNeighbour s0(0, 1);
    peers::ScriptedNeighbour s1(1, 0x10001);
    ASSERT_TRUE(s0.connectTo(coordinator.port(), kWait));
    ASSERT_TRUE(coordinator.waitForServer(0, kWait));
    ASSERT_TRUE(s1.connectTo(coordinator.port(), kWait));
    ASSERT_TRUE(coordinator.waitForServer(1, kWait));

    // The player dies on server 1, so server 1 is told to hand it to region 0 and server 0
    // receives the revived player.
    s1.send(deadPlayer(0x100000002ull));
    ASSERT_NE(coordinator.waitFor(peers::TransferControlFrame, kWait), nullptr);  // answers as it reads
    const Record* move = s1.waitFor(peers::TransferPlayerToFrame, kWait);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->as<Vemtra::TransferPlayerTo>().playerid(), 0x100000002ull);
    EXPECT_EQ(move->as<Vemtra::TransferPlayerTo>().regionid(), 0u);
    const Record* control = s0.waitFor(peers::TransferControlFrame, kWait);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->as<Vemtra::TransferControl>().objectinfo().playerdata().health(), 100.0f);
    // The server the player died on gets only the order to move it, never the player itself.
    EXPECT_EQ(s1.count(peers::TransferControlFrame), 0u);

    // Anything else goes out only on demand.
    coordinator.sendTransferPlayerTo(0, 5, 1);
    const Record* order = s0.waitFor(peers::TransferPlayerToFrame, kWait);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->as<Vemtra::TransferPlayerTo>().playerid(), 5u);
    // Server 9 never logged in, so the coordinator throws rather than sending.
    EXPECT_THROW(coordinator.sendTransferPlayerTo(9, 5, 1), std::invalid_argument);
}

TEST(Peers, CoordinatorReadsServerFramesAndAnswersInFramesTheServerReads) {
    peers::ScriptedCoordinator coordinator;
    // A bare TCP link stands in for the region server, writing with the server's own serializer.
    std::unique_ptr<peers::TcpLink> server = peers::TcpLink::connect("127.0.0.1", coordinator.port(), kWait);
    ASSERT_TRUE(server);
    Vemtra::Login login;
    login.set_logintype(2);
    login.set_serverid(3);
    login.set_qport(0x30001);
    login.set_timestamp(123);
    Vemtra::TransferControl dead = deadPlayer(0x300000002ull);
    // Both frames in one write, as the server's send queue packs them.
    server->send(MessageSerializer::serializeMessage(login) + MessageSerializer::serializeMessage(dead));
    ASSERT_NE(coordinator.waitFor(peers::TransferControlFrame, kWait), nullptr);

    std::string leftovers, bytes;
    std::list<networkEventPtr> events;
    // Reads until both answers have arrived or five seconds pass; `leftovers` joins a frame cut
    // between two recv calls.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(peers::readable(server->fd(), 5.0));
        char data[4096];
        ssize_t n = recv(server->fd(), data, sizeof data, 0);
        ASSERT_GT(n, 0);
        events.splice(events.end(), MessageSerializer::deserializeMessageArray(data, static_cast<size_t>(n), &leftovers));
    }
    ASSERT_EQ(events.size(), 2u);
    // The welcome answers the Login and comes before the revived player, in the order the two
    // frames were written.
    EXPECT_EQ(events.front()->messageType, MessageTypes::CoordinatorWelcome);
    EXPECT_EQ(events.back()->messageType, MessageTypes::TransferControl);
    EXPECT_EQ(messageOf<Vemtra::TransferControl>(events.back()).objectinfo().playerdata().health(), 100.0f);
}

TEST(Peers, ClientLogsInSteersAndFollowsItsServersInTheServersFraming) {
    StandInServer s0, s1;
    peers::ScriptedClient client("alice");
    // The client connects before accept() is called, so accept() finds the connection pending.
    ASSERT_TRUE(client.loginFirst(s0.port(), kWait));
    s0.accept();

    networkEventPtr login = s0.nextMessage(0);
    ASSERT_TRUE(login);
    ASSERT_EQ(login->messageType, MessageTypes::Login);
    // Login type 0 for the first server; the later login to a neighbour uses type 1.
    EXPECT_EQ(messageOf<Vemtra::Login>(login).logintype(), 0u);
    EXPECT_EQ(messageOf<Vemtra::Login>(login).name(), "alice");

    // The player's own ObjectInfo comes before the Welcome.
    Vemtra::ObjectInfo info;
    info.set_id(2);
    info.set_objecttype(0);
    info.set_timestamp(10);
    peers::setPosition(info.mutable_position(), {0, 0, 0});
    peers::setOrientation(info.mutable_orientation(), {});
    info.mutable_playerdata()->set_health(100);
    Vemtra::Welcome welcome;
    welcome.set_id(2);
    welcome.set_qport(0x2);
    *welcome.mutable_playerdata() = info.playerdata();
    peers::setPosition(welcome.mutable_min(), {-100, -100, -100});
    peers::setPosition(welcome.mutable_max(), {100, 100, 100});
    s0.send(0, MessageSerializer::serializeMessage(info) + MessageSerializer::serializeMessage(welcome));
    ASSERT_TRUE(client.waitForWelcome(kWait));
    // The client keeps the id, qport and region box from the Welcome, and tracks its own object by
    // id.
    EXPECT_EQ(client.id, 2u);
    EXPECT_EQ(client.qport, 2u);
    EXPECT_EQ(client.boxMax.y, 100.0f);
    ASSERT_EQ(client.objects.count(2), 1u);

    // Steering: a datagram with the qport in front, read by the server's reader.
    client.sendClientUpdate(0x1, peers::Quat{0.5f, 0.5f, 0.5f, 0.5f}, 9);
    uint32_t qport = 0;
    std::list<networkEventPtr> events;
    udp::endpoint clientAddress;
    ASSERT_TRUE(s0.nextDatagram(qport, events, clientAddress));
    // The qport in front of the datagram is the one the Welcome gave.
    EXPECT_EQ(qport, 2u);
    ASSERT_EQ(events.size(), 1u);
    const auto& update = messageOf<Vemtra::ClientUpdate>(events.front());
    EXPECT_EQ(update.boosterson(), 1u);
    EXPECT_EQ(update.orientation().w(), 0.5f);
    EXPECT_EQ(update.latency_serial_num(), 9u);

    // Updates come back as bare frames and move the tracked object; a ping gets its pong.
    Vemtra::ObjectUpdate moved;
    moved.set_id(2);
    moved.set_timestamp(11);
    peers::setPosition(moved.mutable_position(), {4, 5, 6});
    Vemtra::Pong pong;
    pong.set_ping_serial_num(7);
    // Sent to the port the client's steering came from; the two frames go out bare, with no qport
    // in front.
    s0.sendDatagram(clientAddress.port(), MessageSerializer::serializeMessage(moved) + MessageSerializer::serializeMessage(pong));
    ASSERT_NE(client.waitFor(peers::PongFrame, kWait), nullptr);
    EXPECT_EQ(client.objects[2].position().y(), 5.0f);

    // Told of a neighbour, the client logs in there as Additional and sends it a datagram; told it
    // is the new master, it sends its steering there.
    Vemtra::ConnectToNearBy near;
    near.set_host("127.0.0.1");
    near.set_port(std::to_string(s1.port()));
    near.set_isyournewmaster(false);
    peers::setPosition(near.mutable_min(), {100, -100, -100});
    peers::setPosition(near.mutable_max(), {300, 100, 100});
    s0.send(0, MessageSerializer::serializeMessage(near) + MessageSerializer::serializeMessage(near));
    // Gives the client 0.3 seconds to read the two ConnectToNearBy frames and connect to s1.
    client.pumpFor(0.3);
    EXPECT_TRUE(client.isConnectedTo(s1.port()));
    // Neither message named s1 the new master, so steering still goes to s0.
    EXPECT_EQ(client.masterPort, s0.port());
    // The client connected during pumpFor, so this accept does not wait.
    s1.accept();
    networkEventPtr additional = s1.nextMessage(0);
    ASSERT_TRUE(additional);
    EXPECT_EQ(messageOf<Vemtra::Login>(additional).logintype(), 1u);
    // The Additional login carries the qport the first server gave.
    EXPECT_EQ(messageOf<Vemtra::Login>(additional).qport(), 2u);
    // The client also sends a datagram to the neighbour, with the same qport in front.
    ASSERT_TRUE(s1.nextDatagram(qport, events, clientAddress));
    EXPECT_EQ(qport, 2u);
    EXPECT_EQ(events.front()->messageType, MessageTypes::ClientUpdate);

    near.set_isyournewmaster(true);
    s0.send(0, MessageSerializer::serializeMessage(near));
    // The predicate skips the two earlier ConnectToNearBy records and waits for the one naming the
    // new master.
    ASSERT_NE(client.waitFor(peers::ConnectToNearByFrame, kWait,
                             [](const Record& r) { return r.as<Vemtra::ConnectToNearBy>().isyournewmaster(); }),
              nullptr);
    EXPECT_EQ(client.masterPort, s1.port());
    // With s1 as master the ping goes to s1, and the test reads it there.
    client.sendPing(7);
    ASSERT_TRUE(s1.nextDatagram(qport, events, clientAddress));
    EXPECT_EQ(events.front()->messageType, MessageTypes::Ping);

    // An ObjectDestroy forgets the object.
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(2);
    // s1's only accepted link is the client's Additional login, at index 0.
    s1.send(0, MessageSerializer::serializeMessage(destroy));
    ASSERT_NE(client.waitFor(peers::ObjectDestroyFrame, kWait), nullptr);
    EXPECT_EQ(client.objects.count(2), 0u);
}

TEST(Peers, NeighbourAnswersALoginAndPrefixesItsDatagrams) {
    peers::ScriptedNeighbour s1(1, 0x10001);
    StandInServer s0;
    // The region server with the lower id connects and logs in.
    std::unique_ptr<peers::TcpLink> link = peers::TcpLink::connect("127.0.0.1", s1.port(), kWait);
    ASSERT_TRUE(link);
    Vemtra::Login login;
    login.set_logintype(2);
    login.set_serverid(0);
    login.set_qport(1);
    login.set_timestamp(5);
    link->send(MessageSerializer::serializeMessage(login));
    ASSERT_TRUE(s1.waitForLink(kWait));
    // The neighbour learns the peer's qport from the Login it received.
    EXPECT_EQ(s1.peerQport, 1u);
    ASSERT_TRUE(peers::readable(link->fd(), kWait));
    char data[64];
    // A single recv of up to 64 bytes; the ServerWelcome must come whole in that one read.
    ssize_t n = recv(link->fd(), data, sizeof data, 0);
    std::string leftovers;
    std::list<networkEventPtr> events =
        MessageSerializer::deserializeMessageArray(data, static_cast<size_t>(n > 0 ? n : 0), &leftovers);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(messageOf<Vemtra::ServerWelcome>(events.front()).qport(), 0x10001u);

    // Its datagrams carry its qport; datagrams it receives have theirs taken off.
    Vemtra::ObjectUpdate update;
    update.set_id(0x100000002ull);
    update.set_timestamp(3);
    // The neighbour puts its own qport in front of the frame.
    s1.sendDatagram(update, s0.port());
    uint32_t qport = 0;
    udp::endpoint from;
    ASSERT_TRUE(s0.nextDatagram(qport, events, from));
    EXPECT_EQ(qport, 0x10001u);
    // The datagram comes from the neighbour's own game port.
    EXPECT_EQ(from.port(), s1.port());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(messageOf<Vemtra::ObjectUpdate>(events.front()).id(), 0x100000002ull);

    // The qport in front of the frame must be stripped by the neighbour and recorded with the
    // message.
    s0.sendDatagram(s1.port(), MessageSerializer::qportToString(1) + MessageSerializer::serializeMessage(update));
    const Record* received = s1.waitFor(peers::ObjectUpdateFrame, kWait);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->link, Record::Datagram);
    EXPECT_EQ(received->qport, 1u);
}

TEST(Peers, NeighbourLoggingInLearnsTheServersQport) {
    peers::ScriptedNeighbour s0(0, 1);
    peers::ScriptedNeighbour s1(1, 0x10001);
    // s0 logs in to s1; each side must then know the other's qport, s0 from the ServerWelcome and
    // s1 from the Login.
    ASSERT_TRUE(s0.connectTo(s1.port(), kWait));
    ASSERT_TRUE(s1.waitForLink(kWait));
    ASSERT_TRUE(s0.waitForLink(kWait));
    EXPECT_EQ(s0.peerQport, 0x10001u);
    EXPECT_EQ(s1.peerQport, 1u);
}

TEST(ServerProcess, ConfigurationListsTheRegionsInARow) {
    // Three regions side by side along x, each 100 wide.
    std::vector<peers::RegionEntry> regions = peers::regionsInARow(3, 100);
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_NE(regions[0].port, regions[1].port);
    std::string path = testsupport::makeTempDir() + "/regions.cfg";
    peers::writeRegionConfig(path, regions);
    auto p = [](const peers::RegionEntry& r) { return std::to_string(r.port); };
    // A grid of 3x1x1, then the whole world's box, then one line per region: id, host, port, its
    // box, and after the # the ids of its neighbours, so an end region lists one neighbour and the
    // middle one two.
    EXPECT_EQ(testsupport::readFile(path),
              "3x1x1\n"
              "(0.000000,-50.000000,-50.000000) (300.000000,50.000000,50.000000)\n"
              "0 127.0.0.1 " + p(regions[0]) + " (0.000000,-50.000000,-50.000000) (100.000000,50.000000,50.000000) # 1\n"
              "1 127.0.0.1 " + p(regions[1]) + " (100.000000,-50.000000,-50.000000) (200.000000,50.000000,50.000000) # 0 2\n"
              "2 127.0.0.1 " + p(regions[2]) + " (200.000000,-50.000000,-50.000000) (300.000000,50.000000,50.000000) # 1\n");
}

TEST(ServerProcess, WaitsForAMatchingLineWithinItsTime) {
    // A shell script standing in for a server: two lines apart in time, then a sleep long enough
    // that only kill() ends it.
    peers::ServerProcess process({"/bin/sh", "-c", "echo 'Listening on port 4242'; sleep 0.3; echo 'Connected!'; sleep 30"},
                                 testsupport::makeTempDir());
    // Patterns are regular expressions matched against whole output lines.
    EXPECT_TRUE(process.waitForLine("^Listening on port [0-9]+$", 5.0));
    EXPECT_TRUE(process.waitForLine("Connected!", 5.0));
    auto start = std::chrono::steady_clock::now();
    // Times out after 0.3 seconds; the check below shows the wait does not run much past its
    // limit.
    EXPECT_FALSE(process.waitForLine("never", 0.3));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    // Only the lines the script printed are kept, in order.
    EXPECT_EQ(process.lines(), (std::vector<std::string>{"Listening on port 4242", "Connected!"}));
    process.kill();
    // A process ended by signal 9 reports 128 + 9.
    EXPECT_EQ(process.waitForExit(5.0), 128 + 9);

    peers::ServerProcess ended({"/bin/sh", "-c", "echo done; exit 3"}, testsupport::makeTempDir());
    EXPECT_FALSE(ended.waitForLine("not there", 30.0));  // returns once the program has ended
    EXPECT_EQ(ended.waitForExit(5.0), 3);
}

// The coordinator program, built next to the server, wraps the scripted coordinator.
TEST(CoordinatorProgram, WelcomesServersAndRevivesAtItsSpawnPoint) {
    // REGION_SERVER_BINARY is the server's path; the coordinator program is looked for in the same
    // directory.
    std::string server = REGION_SERVER_BINARY;
    std::string binary = server.substr(0, server.rfind('/')) + "/coordinator";
    int port = testsupport::freePort();
    peers::ServerProcess coordinator({binary, "--port=" + std::to_string(port), "--spawn=5,6,-7", "--seconds=60"},
                                     testsupport::makeTempDir());
    // On failure the message prints every line the program has written so far.
    ASSERT_TRUE(coordinator.waitForLine("^Coordinator listening on 127.0.0.1:" + std::to_string(port) + "$", kWait))
        << testing::PrintToString(coordinator.lines());

    peers::ScriptedNeighbour regionServer(0, 1);
    ASSERT_TRUE(regionServer.connectTo(port, kWait));
    ASSERT_NE(regionServer.waitFor(peers::CoordinatorWelcomeFrame, kWait), nullptr);
    regionServer.send(deadPlayer(2));
    const Record* back = regionServer.waitFor(peers::TransferControlFrame, kWait);
    ASSERT_NE(back, nullptr);
    const auto& alive = back->as<Vemtra::TransferControl>();
    // The spawn point 5,6,-7 from the command line shows up as the revived player's position.
    EXPECT_EQ(alive.data().position().z(), -7.0f);
    EXPECT_EQ(alive.objectinfo().position().y(), 6.0f);
    EXPECT_EQ(alive.objectinfo().playerdata().health(), 100.0f);
    EXPECT_TRUE(coordinator.waitForLine("^server 0 logged in$", kWait));
    EXPECT_TRUE(coordinator.waitForLine("^revived player 2 on server 0$", kWait));

    // A spawn of only two coordinates makes the program exit with status 2.
    EXPECT_EQ(peers::ServerProcess({binary, "--spawn=1,2"}, testsupport::makeTempDir()).waitForExit(kWait), 2);
}

}  // namespace
