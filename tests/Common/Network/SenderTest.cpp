/*
 * Tests the Sender, which turns game events into protobuf frames and hands them to one of two
 * message senders. The tests check which sender it picks, and which queue each operation fills:
 * per peer or broadcast, UDP or TCP, with or without the own qport in front. SenderTest points the
 * Network and RegionHandler singletons at its own senders, region and clock, reads the senders'
 * queue members directly and parses them with the sendtest helpers. SenderThreads adds a UDP
 * socket, a watcher manager and an I/O thread held open by a work guard, so sendMessages, sendPing
 * and sendLogoutImmidiately can be checked on real sockets. Both fixtures undo the singleton
 * pointers in their destructors.
 */
#include "Common/Network/Sender.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/LoopbackPair.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSenderTestSupport.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::udp;
using sendtest::ScriptedClock;
using sendtest::WireFrame;

// Set as the Network's own qport by the fixture. framesIn expects prefixed packets to start with
// its little-endian bytes, and the server Login and ServerWelcome to carry it.
const uint32_t kOwnQport = 0x30001;

udp::endpoint address(const char* ip, unsigned short port) {
    return udp::endpoint(boost::asio::ip::address::from_string(ip), port);
}

// The frames of a list of packets, after the qport when prefixed (which it must then carry).
std::vector<WireFrame> framesIn(const MessageSender::bufferList& packets, bool prefixed) {
    // Packets are checked one by one, so a list that mixes prefixed and bare packets fails on the
    // odd ones out.
    std::vector<WireFrame> frames;
    for (const auto& packet : packets) {
        // The negative check on bare packets makes a stray qport prefix fail the test instead of
        // being misread as frame bytes.
        if (prefixed)
            EXPECT_EQ(packet->substr(0, 4), sendtest::le32(kOwnQport));
        else
            EXPECT_NE(packet->substr(0, 4), sendtest::le32(kOwnQport));
        // splitFrames reports in rest the bytes left over after the last whole frame, so a
        // truncated or padded packet shows up as a nonzero rest.
        std::size_t rest = 0;
        for (const WireFrame& f : sendtest::splitFrames(packet->substr(prefixed ? 4 : 0), &rest))
            frames.push_back(f);
        EXPECT_EQ(rest, 0u);
    }
    return frames;
}

// Exact float equality: the messages are expected to carry the object's values unchanged, with no
// rounding on the way.
void expectPosition(const Vemtra::Position& p, const Vector3& v) {
    EXPECT_EQ(p.x(), v.x);
    EXPECT_EQ(p.y(), v.y);
    EXPECT_EQ(p.z(), v.z);
}

void expectOrientation(const Vemtra::Orientation& o, const Quaternion& q) {
    EXPECT_EQ(o.x(), q.x);
    EXPECT_EQ(o.y(), q.y);
    EXPECT_EQ(o.z(), q.z);
    EXPECT_EQ(o.w(), q.w);
}

// The hub's two message senders and a Sender over them, nothing sent; a region table whose own
// region is server 3's, a clock that stands still, and a few objects and peers to send about.
class SenderTest : public ::testing::Test {
protected:
    // The test time source is installed before the scripted clock is set, so every Timer read in
    // the fixture and the tests sees the scripted time. The ids are used as given; the Network
    // pointers are set so that code reaching the singletons finds these senders.
    SenderTest()
        : client(&io), server(&io), sender(&client, &server), red(0x300000001ull, Team::Red, 100),
          blue(0x300000002ull, Team::Blue, 100), nobody(0x300000003ull, Team::None, 100), shot(0x300000009ull),
          region(CommEndpointTypes::ServerEndpoint), coordinator(CommEndpointTypes::CoordinatorEndpoint),
          watcher(CommEndpointTypes::WatcherEndpoint) {
        Timer::setTimeSourceForTest(&ScriptedClock::now);
        ScriptedClock::set(0x1234567890ull);
        Network* net = Network::getInstance();
        net->myQport = kOwnQport;
        net->clientMessageSender = &client;
        net->serverMessageSender = &server;
        net->networkSender = &sender;

        own.id = 3;
        own.host = "10.0.0.3";
        own.port = "4003";
        own.min = Vector3(-100, -50, -25);
        own.max = Vector3(100, 50, 25);
        // sendWelcome takes the region box from here: the Welcome test expects own.min and own.max
        // in the message.
        RegionHandler::getInstance()->myself = &own;
        neighbour.id = 4;
        neighbour.host = "10.0.0.4";
        neighbour.port = "4004";
        neighbour.min = Vector3(100, -50, -25);
        neighbour.max = Vector3(300, 50, 25);

        red.name = "red one";
        red.score = 7;
        red.health = 57.58f;
        red.position = Vector3(1.5f, -2.25f, 3);
        red.velocity = Vector3(4, 5, 6);
        red.orientation = Quaternion(0.5f, 0.1f, 0.2f, 0.3f);  // w, x, y, z
        red.last_latency_serial_number = 4711;
        // red is the fully equipped player, with a qport and a UDP address, and the
        // TransferControl test expects that address as the host. blue only gets a qport, and
        // nobody gets neither, which drives the failure paths below.
        red.qport = 0x30002;
        red.setUdpEndpoint(address("192.168.1.20", 5555));
        blue.qport = 0x30003;
        shot.position = Vector3(7, 8, 9);
        shot.velocity = Vector3(-1, -2, -3);
        shot.orientation = Quaternion(0.9f, 0.0f, 0.4f, 0.1f);
        shot.team = Team::Blue;
        shot.shooterID = blue.id;
    }
    // The singletons outlive the fixture, so their pointers to its members are cleared. Otherwise
    // the next test could reach a destroyed sender or region.
    ~SenderTest() override {
        RegionHandler::getInstance()->myself = nullptr;
        Network* net = Network::getInstance();
        net->clientMessageSender = nullptr;
        net->serverMessageSender = nullptr;
        net->networkSender = nullptr;
    }

    // The one frame queued anywhere in both senders, after checking it was queued where expected.
    WireFrame onlyFrame(const MessageSender::bufferList& where, bool prefixed) {
        // Every packet in both senders is counted, across the per-peer maps and both broadcast
        // queues. A frame queued in the right place plus a stray one anywhere else therefore fails
        // the count of one.
        std::size_t packets = 0;
        for (MessageSender* s : {&client, &server}) {
            packets += s->udpBroadcastBuffer_.size() + s->tcpBroadcastBuffer_.size();
            for (auto& e : s->udpBuffer_)
                packets += e.second.size();
            for (auto& e : s->tcpBuffer_)
                packets += e.second.size();
        }
        EXPECT_EQ(packets, 1u) << "queued elsewhere too";
        std::vector<WireFrame> frames = framesIn(where, prefixed);
        EXPECT_EQ(frames.size(), 1u);
        // An empty default frame is returned when nothing was found, so the caller's parse fails
        // with a test error instead of reading out of range.
        return frames.empty() ? WireFrame() : frames[0];
    }

    enum Queue { PeerUdp, PeerTcp, BroadcastUdp, BroadcastTcp };
    // operator[] inserts an empty list for a peer with no entry, so a queue never filled reads as
    // zero frames. peer is ignored for the two broadcast queues, and every value other than the
    // first three picks the TCP broadcast queue.
    static MessageSender::bufferList& queueOf(MessageSender& s, Queue q, CommEndpoint* peer) {
        switch (q) {
        case PeerUdp: return s.udpBuffer_[peer];
        case PeerTcp: return s.tcpBuffer_[peer];
        case BroadcastUdp: return s.udpBroadcastBuffer_;
        default: return s.tcpBroadcastBuffer_;
        }
    }
    // All four containers of both senders are emptied, so each case of a table starts from
    // nothing, as onlyFrame's count of one requires.
    void dropQueued() {
        for (MessageSender* s : {&client, &server}) {
            s->udpBuffer_.clear();
            s->tcpBuffer_.clear();
            s->udpBroadcastBuffer_.clear();
            s->tcpBroadcastBuffer_.clear();
        }
    }

    // Both team scores must be present and zero whatever the player. blueteam is true only for
    // Team::Blue, so red and a teamless player both give false.
    void expectPlayerData(const Vemtra::PlayerData& d, const Player& p) {
        EXPECT_EQ(d.health(), p.health);
        EXPECT_TRUE(d.has_blueteam());
        EXPECT_EQ(d.blueteam(), p.team == Team::Blue);
        EXPECT_EQ(d.name(), p.name);
        EXPECT_EQ(d.score(), p.score);
        EXPECT_TRUE(d.has_redteamscore() && d.has_blueteamscore());
        EXPECT_EQ(d.redteamscore(), 0);
        EXPECT_EQ(d.blueteamscore(), 0);
    }

    // The ObjectInfo of obj, stamped with `stamp` (by default the synchronised clock of now).
    void expectInfoOf(const Vemtra::ObjectInfo& info, Transform& obj, uint32_t stamp = Timer::getCurSyncedTime()) {
        // stamp defaults to the synced time read at the call. With the clock standing still, that
        // equals the time the message was filled in.
        EXPECT_EQ(info.id(), obj.id);
        EXPECT_EQ(info.objecttype(), static_cast<uint32_t>(obj.type));
        EXPECT_EQ(info.timestamp(), stamp);
        expectPosition(info.position(), obj.position);
        expectOrientation(info.orientation(), obj.orientation);
        // The object's type picks the cast. Any type other than Player is treated as a Projectile,
        // so only those two kinds may be passed.
        if (obj.type == SceneGraphType::Player) {
            ASSERT_TRUE(info.has_playerdata());
            EXPECT_FALSE(info.has_projectiledata());
            expectPlayerData(info.playerdata(), static_cast<Player&>(obj));
        } else {
            Projectile& p = static_cast<Projectile&>(obj);
            EXPECT_FALSE(info.has_playerdata());
            ASSERT_TRUE(info.has_projectiledata());
            expectPosition(info.projectiledata().velocity(), p.velocity);
            EXPECT_EQ(info.projectiledata().blueteam(), p.team == Team::Blue);
            EXPECT_EQ(info.projectiledata().shooterid(), p.shooterID);
        }
    }

    // io is declared first, so it is constructed before, and destroyed after, the senders that
    // take its address. sender is declared after the two senders it is built over.
    boost::asio::io_service io;
    MessageSender client;
    MessageSender server;
    Sender sender;
    Player red, blue, nobody;
    Projectile shot;
    Region own, neighbour;
    CommEndpoint region, coordinator, watcher;
};

// Servers and the coordinator map to the server sender. Clients, watchers and unknown types map to
// the client sender, and only the unknown type also prints an error line.
TEST_F(SenderTest, RecipientTypePicksTheServerOrTheClientSender) {
    struct Case {
        CommEndpointTypes::CommEndpoint type;
        MessageSender* expected;
        bool errorLine;
    };
    const Case cases[] = {
        {CommEndpointTypes::ServerEndpoint, &server, false},
        {CommEndpointTypes::CoordinatorEndpoint, &server, false},
        {CommEndpointTypes::ClientEndpoint, &client, false},
        {CommEndpointTypes::WatcherEndpoint, &client, false},
        {CommEndpointTypes::Unknown, &client, true},
    };
    for (const Case& c : cases) {
        CommEndpoint ep(c.type);
        // A fresh capture for each case keeps one case's error line out of the next case's text.
        testsupport::StdoutCapture out;
        EXPECT_EQ(sender.getCorrectSender(&ep), c.expected) << "type " << c.type;
        std::string text = out.text();
        EXPECT_EQ(text.find("] Error sending to an unknown endpoint type\n") != std::string::npos, c.errorLine)
            << text;
    }
}

// Creates always go by TCP. A per-peer create goes to the sender matching the recipient's type,
// while both broadcasts use only the client sender's TCP broadcast queue. In every case the frame
// type is 43.
TEST_F(SenderTest, ObjectInfosCarryThePoseAndTheKindsDataWithScoresAlwaysZero) {
    struct Case {
        const char* what;
        Transform* obj;
        std::function<void()> send;
        MessageSender* by;
        Queue queue;
        CommEndpoint* peer;
    };
    const std::vector<Case> cases = {
        {"red player to a region", &red, [&] { sender.sendCreateObject(&red, &region); }, &server, PeerTcp, &region},
        {"blue player to a watcher", &blue, [&] { sender.sendCreateObject(&blue, &watcher); }, &client, PeerTcp,
         &watcher},
        {"teamless player to the coordinator", &nobody, [&] { sender.sendCreateObject(&nobody, &coordinator); },
         &server, PeerTcp, &coordinator},
        {"projectile to a client", &shot, [&] { sender.sendCreateObject(&shot, &red); }, &client, PeerTcp, &red},
        {"player broadcast", &red, [&] { sender.broadcastCreateObject(&red); }, &client, BroadcastTcp, nullptr},
        {"projectile broadcast", &shot, [&] { sender.broadcastCreateObject(&shot); }, &client, BroadcastTcp, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        WireFrame frame = onlyFrame(queueOf(*c.by, c.queue, c.peer), false);
        // The frame type expected for an ObjectInfo, whichever path queued it.
        EXPECT_EQ(frame.type, 43);
        expectInfoOf(sendtest::parseAs<Vemtra::ObjectInfo>(frame), *c.obj);
        dropQueued();
    }
}

// Updates go by UDP and carry the qport prefix only when sent to a region through the server
// sender. A destroy to a region goes by TCP. A projectile's destroy broadcast goes by UDP, but a
// player's goes by TCP.
TEST_F(SenderTest, UpdatesAndDestroysGoByTheTransportTheirRecipientAndKindCallFor) {
    struct Case {
        const char* what;
        std::function<void()> send;
        MessageSender* by;
        Queue queue;
        CommEndpoint* peer;
        bool prefixed;
        int type;
        Transform* obj;
    };
    const std::vector<Case> cases = {
        {"player update to a region", [&] { sender.sendUpdateObject(&red, &region); }, &server, PeerUdp, &region,
         true, 44, &red},
        {"projectile update to a client", [&] { sender.sendUpdateObject(&shot, &red); }, &client, PeerUdp, &red,
         false, 44, &shot},
        {"player update broadcast", [&] { sender.broadcastUpdateObject(&red); }, &client, BroadcastUdp, nullptr,
         false, 44, &red},
        {"projectile update broadcast", [&] { sender.broadcastUpdateObject(&shot); }, &client, BroadcastUdp, nullptr,
         false, 44, &shot},
        {"destroy to a region", [&] { sender.sendObjectDestroy(&shot, &region); }, &server, PeerTcp, &region, false,
         45, &shot},
        {"projectile destroy broadcast", [&] { sender.broadcastObjectDestroy(&shot); }, &client, BroadcastUdp,
         nullptr, false, 45, &shot},
        {"player destroy broadcast", [&] { sender.broadcastObjectDestroy(&red); }, &client, BroadcastTcp, nullptr,
         false, 45, &red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        WireFrame frame = onlyFrame(queueOf(*c.by, c.queue, c.peer), c.prefixed);
        ASSERT_EQ(frame.type, c.type);
        if (c.type == 44) {
            Vemtra::ObjectUpdate update = sendtest::parseAs<Vemtra::ObjectUpdate>(frame);
            EXPECT_EQ(update.id(), c.obj->id);
            EXPECT_EQ(update.timestamp(), Timer::getCurSyncedTime());
            expectPosition(update.position(), c.obj->position);
            expectOrientation(update.orientation(), c.obj->orientation);
            // The latency serial is expected only on red's updates, carrying red's
            // last_latency_serial_number of 4711. A projectile's update must leave it unset.
            EXPECT_EQ(update.has_latency_serial_num(), c.obj == &red);
            if (c.obj == &red) {
                EXPECT_EQ(update.latency_serial_num(), 4711u);
            }
        } else {
            EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectDestroy>(frame).id(), c.obj->id);
        }
        dropQueued();
    }
}

// The Welcome goes on red's TCP list in the client sender. It carries red's qport 0x30002, red's
// player data and the own region's box from RegionHandler.
TEST_F(SenderTest, WelcomeCarriesThePlayersQportDataAndTheOwnRegionsBox) {
    sender.sendWelcome(&red);
    Vemtra::Welcome welcome = sendtest::parseAs<Vemtra::Welcome>(onlyFrame(client.tcpBuffer_[&red], false));
    EXPECT_EQ(welcome.id(), red.id);
    EXPECT_EQ(welcome.qport(), 0x30002u);
    expectPlayerData(welcome.playerdata(), red);
    expectPosition(welcome.min(), own.min);
    expectPosition(welcome.max(), own.max);
}

TEST_F(SenderTest, WelcomeToAPeerThatIsNoClientIsReportedAndQueuedAllTheSame) {
    // blue's type is changed through its CommEndpoint base, so the error path is taken while blue
    // stays a Player. The frame is still expected in the client sender, where unknown types are
    // routed.
    static_cast<CommEndpoint&>(blue).endpointType = CommEndpointTypes::Unknown;
    testsupport::StdoutCapture out;
    sender.sendWelcome(&blue);
    std::string text = out.text();
    EXPECT_NE(text.find("] Sending welcome to wrong type\n"), std::string::npos) << text;
    EXPECT_EQ(sendtest::parseAs<Vemtra::Welcome>(onlyFrame(client.tcpBuffer_[&blue], false)).id(), blue.id);
}

TEST_F(SenderTest, ConnectToNearByNamesTheRegionAndWhetherItBecomesTheMaster) {
    // master=true goes through sendChangeActiveRegionTo to the watcher, and master=false through
    // sendConnectToAsWatcher to red. Both use the client sender's TCP lists.
    for (bool master : {true, false}) {
        if (master)
            sender.sendChangeActiveRegionTo(&neighbour, &watcher);
        else
            sender.sendConnectToAsWatcher(&neighbour, &red);
        MessageSender::bufferList& where = master ? client.tcpBuffer_[&watcher] : client.tcpBuffer_[&red];
        Vemtra::ConnectToNearBy c = sendtest::parseAs<Vemtra::ConnectToNearBy>(onlyFrame(where, false));
        EXPECT_EQ(c.host(), "10.0.0.4");
        EXPECT_EQ(c.port(), "4004");
        EXPECT_EQ(c.isyournewmaster(), master);
        expectPosition(c.min(), neighbour.min);
        expectPosition(c.max(), neighbour.max);
        // The whole map is cleared between rounds, so onlyFrame sees only the next round's
        // message.
        client.tcpBuffer_.clear();
    }
    testsupport::StdoutCapture out;
    // With no region, both calls print the error and leave the map without even an empty entry for
    // the peer.
    sender.sendChangeActiveRegionTo(nullptr, &watcher);
    sender.sendConnectToAsWatcher(nullptr, &red);
    EXPECT_NE(out.text().find("] Error no region"), std::string::npos);
    EXPECT_TRUE(client.tcpBuffer_.empty());
}

TEST_F(SenderTest, TransferControlNamesTheClientByUdpAddressElseByItsConnection) {
    // With a UDP address: that address, and the ObjectInfo as filled in, not stamped again when
    // queued. The clock reads the fill time once and a time 5 s later ever after, so a second stamp
    // would show.
    const uint64_t fillMs = 0x1234567890ull;
    ScriptedClock::set(fillMs);
    const uint32_t fillTime = Timer::getCurSyncedTime();
    ScriptedClock::script({fillMs, fillMs + 5000});
    EXPECT_TRUE(sender.sendTransferControl(&red, &coordinator, true));
    // Proves the send took the first scripted value. The fillTime check below only shows the
    // message was not stamped again if the clock had moved on to fillTime + 5000.
    ASSERT_EQ(Timer::getCurSyncedTime(), fillTime + 5000) << "the clock did not move on after the fill";
    Vemtra::TransferControl t =
        sendtest::parseAs<Vemtra::TransferControl>(onlyFrame(server.tcpBuffer_[&coordinator], false));
    EXPECT_EQ(t.id(), red.id);
    expectPosition(t.data().position(), red.position);
    expectPosition(t.data().velocity(), red.velocity);
    ASSERT_TRUE(t.has_playerinfo());
    EXPECT_EQ(t.playerinfo().qport(), 0x30002u);
    EXPECT_EQ(t.playerinfo().host(), "192.168.1.20");
    ASSERT_TRUE(t.has_objectinfo());
    expectInfoOf(t.objectinfo(), red, fillTime);
    server.tcpBuffer_.clear();

    // Without a UDP address: the connection's peer address; without the ObjectInfo when not asked.
    sendtest::TcpClient connection(io);  // on the fixture's I/O service, which outlives blue
    // blue has no UDP address, so the host must come from the connection's remote address. That is
    // the loopback address the TcpClient connected from.
    blue.setTcpSocket(connection.connection);
    EXPECT_TRUE(sender.sendTransferControl(&blue, &region, false));
    t = sendtest::parseAs<Vemtra::TransferControl>(onlyFrame(server.tcpBuffer_[&region], false));
    EXPECT_EQ(t.playerinfo().qport(), 0x30003u);
    EXPECT_EQ(t.playerinfo().host(), "127.0.0.1");
    EXPECT_FALSE(t.has_objectinfo());
    server.tcpBuffer_.clear();

    // A projectile has no client.
    EXPECT_TRUE(sender.sendTransferControl(&shot, &region, true));
    // The clock now stays at fillMs + 5000, so the default stamp of expectInfoOf matches this
    // fresh ObjectInfo.
    t = sendtest::parseAs<Vemtra::TransferControl>(onlyFrame(server.tcpBuffer_[&region], false));
    EXPECT_EQ(t.id(), shot.id);
    EXPECT_FALSE(t.has_playerinfo());
    expectInfoOf(t.objectinfo(), shot);
    server.tcpBuffer_.clear();

    // Neither address nor connection: no host to give, so nothing goes and the caller is told.
    testsupport::StdoutCapture out;
    // nobody has neither a UDP address nor a connection: the call returns false, prints the id in
    // hex (0x300000003 as 300000003) and queues nothing.
    EXPECT_FALSE(sender.sendTransferControl(&nobody, &coordinator, true));
    EXPECT_NE(out.text().find("] Error no host address of (id:300000003)"), std::string::npos);
    EXPECT_TRUE(server.tcpBuffer_.empty());
}

TEST_F(SenderTest, ServerLoginAndWelcomeCarryTheOwnQportAndNoName) {
    // The server Login is expected with login type 2 and the given server id, the own qport and
    // the current synced time, and no name.
    sender.sendServerLogin(3, &coordinator);
    Vemtra::Login login = sendtest::parseAs<Vemtra::Login>(onlyFrame(server.tcpBuffer_[&coordinator], false));
    EXPECT_EQ(login.logintype(), 2u);
    EXPECT_EQ(login.serverid(), 3u);
    EXPECT_EQ(login.qport(), kOwnQport);
    EXPECT_EQ(login.timestamp(), Timer::getCurSyncedTime());
    EXPECT_FALSE(login.has_name());
    server.tcpBuffer_.clear();

    sender.sendServerWelcome(kOwnQport, &neighbour);
    EXPECT_EQ(sendtest::parseAs<Vemtra::ServerWelcome>(onlyFrame(server.tcpBuffer_[&neighbour], false)).qport(),
              kOwnQport);
}

TEST_F(SenderTest, ClientProgramOperationsBuildTheirMessages) {
    // A first login is type 0 and carries the name, while an additional login is type 1 and adds
    // the given qport. Both go on the server sender's TCP list for the region.
    sender.sendLogin("pilot", &region);
    Vemtra::Login first = sendtest::parseAs<Vemtra::Login>(onlyFrame(server.tcpBuffer_[&region], false));
    EXPECT_EQ(first.logintype(), 0u);
    EXPECT_EQ(first.name(), "pilot");
    server.tcpBuffer_.clear();

    sender.sendAdditionalLogin("pilot", 0x40005, &region);
    Vemtra::Login additional = sendtest::parseAs<Vemtra::Login>(onlyFrame(server.tcpBuffer_[&region], false));
    EXPECT_EQ(additional.logintype(), 1u);
    EXPECT_EQ(additional.name(), "pilot");
    EXPECT_EQ(additional.qport(), 0x40005u);
    server.tcpBuffer_.clear();

    Quaternion q(0.5f, 0.1f, 0.2f, 0.3f);
    sender.sendClientData(&q, 0x40000009u, &region);
    // Client data goes by UDP with the own qport in front. The booster bits are carried as given,
    // and the Quaternion keeps the w, x, y, z constructor order used for red.
    Vemtra::ClientUpdate update = sendtest::parseAs<Vemtra::ClientUpdate>(onlyFrame(server.udpBuffer_[&region], true));
    expectOrientation(update.orientation(), q);
    EXPECT_EQ(update.boosterson(), 0x40000009u);
    EXPECT_FALSE(update.has_latency_serial_num());
    server.udpBuffer_.clear();

    sender.sendCoordinatorWelcome(&watcher);
    EXPECT_EQ(
        sendtest::parseAs<Vemtra::CoordinatorWelcome>(onlyFrame(client.tcpBuffer_[&watcher], false)).timestamp(),
        Timer::getCurSyncedTime());
    client.tcpBuffer_.clear();

    Vemtra::TransferControl ctl;
    ctl.set_id(99);
    ctl.mutable_data()->mutable_position()->set_x(1);
    ctl.mutable_data()->mutable_position()->set_y(2);
    ctl.mutable_data()->mutable_position()->set_z(3);
    *ctl.mutable_data()->mutable_velocity() = ctl.data().position();
    sender.sendTransferControl(ctl, &region);
    // Comparing the serialized bytes checks that the given TransferControl goes out exactly as
    // passed.
    EXPECT_EQ(sendtest::parseAs<Vemtra::TransferControl>(onlyFrame(server.tcpBuffer_[&region], false))
                  .SerializeAsString(),
              ctl.SerializeAsString());
}

TEST_F(SenderTest, ExistingPlayersAreAllAnnouncedToANewPeerReplicasAndItselfIncluded) {
    // The scene graph is a program-wide singleton that keeps attached players. The empty first
    // call therefore requires that no earlier test in this program attached any.
    SceneGraph* scene = SceneGraph::getInstance();
    // No player was ever attached: nothing to announce.
    sender.sendPlayerUpdateAboutExistingPlayers(&red);
    EXPECT_TRUE(client.tcpBuffer_.empty());

    Player* a = new Player(0x300000011ull, Team::Red, 100);
    Player* replica = new Player(0x400000012ull, Team::Blue, 100);
    replica->setIsReplica(true);
    scene->attach(a);
    scene->attach(replica);
    sender.sendPlayerUpdateAboutExistingPlayers(a);
    // Both players are announced to a, in attach order: a itself first, then the replica.
    std::vector<WireFrame> frames = framesIn(client.tcpBuffer_[a], false);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectInfo>(frames[0]).id(), a->id);
    EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectInfo>(frames[1]).id(), replica->id);
}

TEST_F(SenderTest, WantToDeleteEndpointClearsThePeerInBothSenders) {
    sender.sendCreateObject(&red, &region);   // server sender
    sender.sendUpdateObject(&red, &region);
    sender.sendCreateObject(&red, &watcher);  // client sender
    // Deleting an endpoint removes its entries from both senders, so the region's TCP and UDP
    // lists go. The watcher's list in the client sender stays until its own call.
    sender.wantToDeleteEndpoint(&region);
    EXPECT_TRUE(server.tcpBuffer_.empty());
    EXPECT_TRUE(server.udpBuffer_.empty());
    EXPECT_EQ(client.tcpBuffer_.size(), 1u);
    sender.wantToDeleteEndpoint(&watcher);
    EXPECT_TRUE(client.tcpBuffer_.empty());
}

// sendMessages on real sockets, the I/O service on a thread of its own as in the server.
class SenderThreads : public SenderTest {
protected:
    // The base is built first, so io exists when the guard and thread are made. The guard,
    // declared before ioThread, keeps io.run from returning while nothing is pending.
    SenderThreads() : work(boost::asio::make_work_guard(io)), ioThread([this] { io.run(); }) {
        Network* net = Network::getInstance();
        net->udp_socket = new udp::socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        net->watcherManager = &watchers;
    }
    // The TCP connections are closed first, then the guard is dropped so run returns and the
    // thread can be joined. The UDP socket is deleted only after that, so no handler on the I/O
    // thread can still touch it. Watchers added by the tests are deleted here too.
    ~SenderThreads() override {
        for (auto& c : tcpClients)
            c->connection->close();
        work.reset();
        ioThread.join();
        Network* net = Network::getInstance();
        delete net->udp_socket;
        net->udp_socket = nullptr;
        net->watcherManager = nullptr;
        for (CommEndpoint* w : watchers.watchers)
            delete w;
    }
    sendtest::TcpClient& connect(CommEndpoint& ep) {
        // The fixture owns each TcpClient, so the far end stays open for the whole test and is
        // closed in the destructor.
        tcpClients.emplace_back(new sendtest::TcpClient(io));
        ep.setTcpSocket(tcpClients.back()->connection);
        return *tcpClients.back();
    }

    WatcherManager watchers;
    std::vector<std::unique_ptr<sendtest::TcpClient>> tcpClients;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread ioThread;
};

TEST_F(SenderThreads, WithNoPlayersAndNoWatchersThePerPeerQueuesStillGo) {
    sendtest::TcpClient& coordinatorEnd = connect(coordinator);
    sender.sendServerLogin(3, &coordinator);
    sender.broadcastObjectDestroy(&red);  // nobody to broadcast to
    sender.sendMessages();
    // Reads up to 64 KiB for half a second. Only the Login arrives: the destroy broadcast has no
    // recipient, yet its queue is still emptied.
    std::vector<WireFrame> frames = sendtest::splitFrames(testnet::readFor(coordinatorEnd.socket, 1 << 16, 0.5));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(sendtest::parseAs<Vemtra::Login>(frames[0]).serverid(), 3u);
    EXPECT_TRUE(client.tcpBroadcastBuffer_.empty());
}

// The two operations for client programs that write at once instead of queueing.

// A Ping goes as one datagram of its own: the own qport, then the Ping with the logger's next
// serial, whose sending time the latency ring keeps for the Pong.
TEST_F(SenderThreads, PingCarriesTheOwnQportAndTheNextSerialWhoseSendingTimeIsKept) {
    // Round trips are timed on the monotonic source, so scripting it makes the measured latency a
    // known number.
    Timer::setMonotonicSourceForTest(&ScriptedClock::now);  // round trips are timed on it
    sendtest::UdpReceiver clientSide;
    red.setUdpEndpoint(clientSide.endpoint());
    Logger* logger = Logger::getInstance();
    // The serial is read before sending: the two Pings must carry serial and serial + 1.
    const uint32_t serial = logger->ping_serial_counter;
    const uint64_t sentAt = 0x1234567890ull;
    for (int i = 0; i < 2; ++i) {
        // The Pings are sent at sentAt and sentAt + 10.
        ScriptedClock::set(sentAt + 10 * i);
        sender.sendPing(&red);
        std::string datagram;
        ASSERT_TRUE(clientSide.receive(datagram, 2.0)) << "no Ping arrived";
        EXPECT_EQ(datagram.substr(0, 4), sendtest::le32(kOwnQport));
        std::size_t rest = 0;
        std::vector<WireFrame> frames = sendtest::splitFrames(datagram.substr(4), &rest);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(rest, 0u);
        EXPECT_EQ(frames[0].type, 54);
        EXPECT_EQ(sendtest::parseAs<Vemtra::Ping>(frames[0]).ping_serial_num(), serial + i);
    }
    // The answer to the second, from the address it went to, 25 ms after it was sent.
    ScriptedClock::set(sentAt + 10 + 25);
    // The Pong for serial + 1 arrives at sentAt + 35, and its Ping left at sentAt + 10, so the
    // latency is 35 − 10 = 25 ms.
    logger->received_latency_serial(serial + 1, clientSide.endpoint().address());
    EXPECT_EQ(logger->lastLatency.load(), 25u);
}

TEST_F(SenderThreads, PingThatCannotGoRaisesTheSystemError) {
    // Without SO_BROADCAST the kernel refuses a datagram to the broadcast address.
    blue.setUdpEndpoint(udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9));
    EXPECT_THROW(sender.sendPing(&blue), boost::system::system_error);
    // Sending to a player with no UDP address is expected to throw as well.
    EXPECT_THROW(sender.sendPing(&nobody), boost::system::system_error) << "no UDP address";
}

// The Logout is written whole before sendLogoutImmidiately returns, as one bare frame on the
// connection's stream after what was sent before it.
TEST_F(SenderThreads, LogoutIsWrittenAsOneBareFrameAfterWhatWasSentBefore) {
    sendtest::TcpClient& end = connect(watcher);
    // Each round queues and flushes a create, then writes the Logout at once. The create's frame
    // (43) must come before the Logout's (42) on the same stream.
    for (LogoutType::LogoutType type : {LogoutType::Primary, LogoutType::Watcher}) {
        SCOPED_TRACE(type);
        sender.sendCreateObject(&red, &watcher);
        sender.sendMessages();
        sender.sendLogoutImmidiately(type, &watcher);
        std::string stream;
        std::vector<WireFrame> frames;
        // Reads in 0.1 s steps, up to 20 times, until both frames have arrived.
        for (int i = 0; i < 20 && frames.size() < 2; ++i) {
            stream += testnet::readFor(end.socket, 1 << 16, 0.1);
            frames = sendtest::splitFrames(stream);
        }
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].type, 43);
        EXPECT_EQ(frames[1].type, 42);
        EXPECT_EQ(sendtest::parseAs<Vemtra::Logout>(frames[1]).logoutastype(), static_cast<uint32_t>(type));
        std::size_t rest = 0;
        // No bytes may follow the two frames: the Logout goes bare, with no qport and nothing
        // trailing.
        sendtest::splitFrames(stream, &rest);
        EXPECT_EQ(rest, 0u);
    }
}

TEST_F(SenderThreads, LogoutThatCannotBeWrittenRaisesTheSystemError) {
    // Throws first because the region has no connection at all, then because its connection was
    // closed.
    EXPECT_THROW(sender.sendLogoutImmidiately(LogoutType::Watcher, &region), boost::system::system_error)
        << "no connection";
    connect(region).connection->close();
    EXPECT_THROW(sender.sendLogoutImmidiately(LogoutType::Watcher, &region), boost::system::system_error)
        << "a closed connection";
}

// Broadcasts reach every player of the scene (replicas too, which count as drops for lack of an
// address) and every watcher; the server sender's and the client sender's own queues go too.
TEST_F(SenderThreads, SendMessagesBroadcastsToEveryPlayerAndWatcherAndFlushesBothSenders) {
    // owned has both a UDP and a TCP address, while the replica has neither. The watcher and the
    // neighbour can only be reached by UDP.
    sendtest::UdpReceiver playerSide, watcherSide, neighbourSide;
    Player* owned = new Player(0x300000021ull, Team::Red, 100);
    owned->setUdpEndpoint(playerSide.endpoint());
    sendtest::TcpClient& playerEnd = connect(*owned);
    Player* replica = new Player(0x400000022ull, Team::Blue, 100);
    replica->setIsReplica(true);
    SceneGraph::getInstance()->attach(owned);
    SceneGraph::getInstance()->attach(replica);
    CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    w->setUdpEndpoint(watcherSide.endpoint());
    watchers.addNewWatcher(w);
    neighbour.setUdpEndpoint(neighbourSide.endpoint());

    sender.broadcastUpdateObject(owned);
    sender.broadcastCreateObject(replica);
    sender.sendUpdateObject(owned, &neighbour);
    sender.sendWelcome(owned);
    sender.sendMessages();

    // The update broadcast reaches the player and the watcher as one bare frame each.
    for (sendtest::UdpReceiver* r : {&playerSide, &watcherSide}) {
        std::string datagram;
        ASSERT_TRUE(r->receive(datagram, 2.0));
        std::vector<WireFrame> frames = sendtest::splitFrames(datagram);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectUpdate>(frames[0]).id(), owned->id);
    }
    std::string datagram;
    ASSERT_TRUE(neighbourSide.receive(datagram, 2.0));
    // The update to the neighbour region goes through the server sender, prefixed with the own
    // qport.
    EXPECT_EQ(datagram.substr(0, 4), sendtest::le32(kOwnQport));

    // The player's stream: the broadcast ObjectInfo first, then its own Welcome.
    std::string stream;
    std::vector<WireFrame> frames;
    for (int i = 0; i < 20 && frames.size() < 2; ++i) {
        stream += testnet::readFor(playerEnd.socket, 1 << 16, 0.1);
        frames = sendtest::splitFrames(stream);
    }
    // On the player's TCP stream the broadcast ObjectInfo comes first and the Welcome queued after
    // it comes second.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectInfo>(frames[0]).id(), replica->id);
    EXPECT_EQ(sendtest::parseAs<Vemtra::Welcome>(frames[1]).id(), owned->id);

    EXPECT_EQ(Logger::getInstance()->droppedPackages, 1u);  // the replica
    EXPECT_EQ(client.NumPgkSentSinceLast, 3u);
    // The Logger's counters are polled for up to 5 s, since they may be updated on the I/O thread
    // after sendMessages returns.
    ASSERT_TRUE(sendtest::waitUntil([] {
        Logger* log = Logger::getInstance();
        return log->packages[CS_UDP_SENT] == 2 && log->packages[SS_UDP_SENT] == 1 && log->packages[CS_TCP_SENT] == 2;
    }, 5.0));
}

// The recipients, frame after frame as the world changes: the players in the scene's list order
// (replicas included), then the watchers in registration order, each once and nobody from an
// earlier frame. The datagrams' destinations show the order.
TEST_F(SenderThreads, EachFrameBroadcastsToThatFramesPlayersInSceneOrderThenItsWatchers) {
    sendtest::UdpReceiver sides[6];
    auto player = [&](uint64_t id, int side) {
        Player* p = new Player(id, Team::Red, 100);
        p->setUdpEndpoint(sides[side].endpoint());
        SceneGraph::getInstance()->attach(p);
        return p;
    };
    auto watcher = [&](int side) {
        CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
        w->setUdpEndpoint(sides[side].endpoint());
        watchers.addNewWatcher(w);
        return w;
    };
    auto destinations = [&](const sendtest::ScriptedDatagramSend& kernel) {
        std::vector<udp::endpoint> to;
        for (const auto& call : kernel.recorded())
            to.push_back(call.to);
        return to;
    };
    // Attach order gives scene order first, second, with firstWatcher registered in between.
    Player* first = player(0x300000021ull, 0);
    CommEndpoint* firstWatcher = watcher(1);
    Player* second = player(0x300000022ull, 2);

    std::vector<udp::endpoint> frames[2];
    {
        // A recorder per frame, in a block of its own, so each frame's destinations are read apart
        // from the other's.
        sendtest::ScriptedDatagramSend kernel;
        sender.broadcastUpdateObject(first);
        sender.sendMessages();
        frames[0] = destinations(kernel);
    }
    // Removal takes effect only when the remove list is applied.
    SceneGraph::getInstance()->addToRemoveList(first);
    SceneGraph::getInstance()->applyRemoveList();
    watchers.removeWatcher(firstWatcher);
    watcher(3);
    player(0x300000023ull, 4);
    watcher(5);
    {
        sendtest::ScriptedDatagramSend kernel;
        sender.broadcastUpdateObject(second);
        sender.sendMessages();
        frames[1] = destinations(kernel);
    }
    // Frame one goes to the players first and second (sides 0, 2), then to the watcher (side 1).
    // Frame two goes to the players second and the new one (2, 4), then to the watchers in
    // registration order (3, 5).
    EXPECT_EQ(frames[0], (std::vector<udp::endpoint>{sides[0].endpoint(), sides[2].endpoint(), sides[1].endpoint()}));
    EXPECT_EQ(frames[1], (std::vector<udp::endpoint>{sides[2].endpoint(), sides[4].endpoint(), sides[3].endpoint(),
                                                     sides[5].endpoint()}));
    // Three datagrams in the first frame and four in the second make 7, so the count builds up
    // across both sendMessages calls.
    EXPECT_EQ(client.NumPgkSentSinceLast, 7u);
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 0u);
}

}  // namespace
