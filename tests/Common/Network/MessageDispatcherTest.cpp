/*
 * Exercises MessageDispatcher against the singletons of one server. Events are built by hand, as
 * the frame reader would build them, and go through dispatchEvent, deliverEvent or straight into a
 * handler. The tests then check the scene graph, the prediction history, the qport counter, the
 * list of players waiting for a client and what was printed to stdout. FixtureDispatcher replaces
 * the server's peer look-ups with two maps that the tests fill, and it records the senders that
 * some handlers see. RoutingDispatcher replaces every handler with a recorder, so the trust table
 * checks only which messages get through. Each DispatcherTest first makes this process server 3 of
 * the region table.
 */
#include "Common/Network/MessageDispatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Common/GameObjects/WorldTestSupport.h"
#include "Server/RegionHandler.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::udp;

// Non-finite values that the replica and update tests put into positions, orientations, health and
// velocity, to check that such messages are refused.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// The loopback address with the given UDP port. The tests compare recorded datagram addresses with
// it, so the same port must give an equal endpoint.
udp::endpoint loopbackPort(unsigned short port) { return udp::endpoint(boost::asio::ip::address_v4::loopback(), port); }

// An event carrying a copy of the message, as the frame reader makes it.
networkEventPtr messageEvent(MessageTypes::MessageType type, const google::protobuf::Message& message) {
    networkEventPtr e(new NetworkEvent);
    e->eventType = EventTypes::Message;
    e->messageType = type;
    // New() makes an empty message of the argument's concrete type and CopyFrom fills it. The
    // event therefore holds its own copy, and the caller may pass a temporary or a shared
    // default_instance.
    e->message.reset(message.New());
    e->message->CopyFrom(message);
    return e;
}

// A message event as if it had come by datagram. The dispatcher looks the sender up by this qport,
// and fromPort becomes the loopback source address.
networkEventPtr datagramEvent(MessageTypes::MessageType type, const google::protobuf::Message& message,
                              uint32_t qport, unsigned short fromPort) {
    networkEventPtr e = messageEvent(type, message);
    e->qport = qport;
    e->setUdpEndpoint(loopbackPort(fromPort));
    return e;
}

// A message event as if it had arrived over the given TCP connection.
networkEventPtr streamEvent(MessageTypes::MessageType type, const google::protobuf::Message& message,
                            const tcpConnectionPtr& connection) {
    networkEventPtr e = messageEvent(type, message);
    e->setTcpSocket(connection);
    return e;
}

// An event with no message, such as NewConnection or ClosedConnection, tied to a connection.
networkEventPtr connectionEvent(EventTypes::EventTypes kind, const tcpConnectionPtr& connection) {
    networkEventPtr e(new NetworkEvent);
    e->eventType = kind;
    e->setTcpSocket(connection);
    return e;
}

// What a handler saw of its sender; the sender itself may be a temporary that is gone afterwards.
struct SenderSeen {
    std::string handler;
    // Only compared as an address. It must not be dereferenced after dispatch, because a temporary
    // sender no longer exists by then.
    CommEndpoint* sender;
    CommEndpointTypes::CommEndpoint type;
    uint32_t qport;
    // False when the sender had no datagram address; udpAddress then holds a default endpoint.
    bool hasUdp;
    udp::endpoint udpAddress;
    tcpConnectionPtr tcp;
};

// The base dispatcher with look-ups that find the peers a test registers, by qport and by
// connection, and a record of the sender that the connection handlers and ClientUpdate saw.
class FixtureDispatcher : public MessageDispatcher {
public:
    // The base is built with nullptr; every test here works through dispatchEvent, deliverEvent or
    // the handlers directly.
    FixtureDispatcher() : MessageDispatcher(nullptr) {}

    // Finds a peer only when the event has a datagram address and its qport is in byQport. Without
    // an address, even a registered qport finds nobody.
    CommEndpoint* lookUpCommEndpointUdp(udp::endpoint* from, uint32_t qport) override {
        auto found = byQport.find(qport);
        return from && found != byQport.end() ? found->second : nullptr;
    }
    // Looks the connection up by its raw pointer, so a test must register the same TcpConnection
    // object that the event carries.
    CommEndpoint* lookUpCommEndpointTcp(const tcpConnectionPtr& connection) override {
        auto found = byConnection.find(connection.get());
        return found != byConnection.end() ? found->second : nullptr;
    }

    // Records the sender and then runs the base handler, so the real NewConnection behaviour,
    // including its log line, still happens.
    bool dispatchNewConnection(CommEndpoint* sender) override {
        note("NewConnection", sender);
        return MessageDispatcher::dispatchNewConnection(sender);
    }
    // Records the sender and returns true without calling the base, so here a ClosedConnection
    // event has no other effect.
    bool dispatchClosedConnection(CommEndpoint* sender) override { return note("ClosedConnection", sender); }
    bool dispatchClientUpdate(CommEndpoint* sender, Vemtra::ClientUpdate* info, unsigned int qport) override {
        note("ClientUpdate", sender);
        return MessageDispatcher::dispatchClientUpdate(sender, info, qport);
    }

    // Copies the sender's type, qport, datagram address and connection at the moment the handler
    // runs. Later assertions therefore never read through a pointer that may dangle.
    bool note(const std::string& handler, CommEndpoint* sender) {
        udp::endpoint* from = sender->getUdpEndpoint();
        seen.push_back(SenderSeen{handler, sender, sender->endpointType, sender->qport, from != nullptr,
                                  from ? *from : udp::endpoint(), sender->getTcpSocket()});
        return true;
    }

    // Filled by the tests: byQport serves the datagram look-up and byConnection the TCP look-up;
    // seen grows in call order.
    std::map<uint32_t, CommEndpoint*> byQport;
    std::map<TcpConnection*, CommEndpoint*> byConnection;
    std::vector<SenderSeen> seen;
};

// The world of a server with id 3 in the 2x2x1 sample table: real send queues (nothing sent), the
// scene graph and the object factory.
class DispatcherTest : public ::testing::Test {
protected:
    // Every test starts as server 3 in region 3. The send queues replace real sending, the region
    // table is loaded from the source tree, and the object factory gets id 3; the qport
    // expectations such as 0x30001 depend on this id.
    DispatcherTest() {
        worldtest::installSendQueues();
        RegionHandler* regions = RegionHandler::getInstance();
        regions->loadRegions(std::string(VEMTRA_SOURCE_DIR) + "/config/four-regions.cfg");
        regions->myself = regions->getRegion(3);
        Network::getInstance()->ownId = 3;
        SceneObjectFactory::getInstance()->init(3);
    }

    // A player made by this server's own factory at (1,2,3) with health 100 and no team. It is not
    // a replica, unlike the objects that ObjectInfo creates.
    Player* ownPlayer(const std::string& name = "owned") {
        return SceneObjectFactory::getInstance()->createAndAttachPlayer(name, Vector3(1, 2, 3), Quaternion(), 100,
                                                                       Team::None, 0);
    }

    // A complete header with no type-specific data. Timestamp 1234 and position (5,6,7) are what
    // the replica tests later find in the prediction history; the orientation (w 0, x 1) is
    // finite, so only the field a case changes decides the outcome.
    static Vemtra::ObjectInfo objectInfo(uint64_t id, uint32_t type, Vector3 p = Vector3(5, 6, 7)) {
        Vemtra::ObjectInfo info;
        info.set_id(id);
        info.set_objecttype(type);
        info.set_timestamp(1234);
        info.mutable_position()->set_x(p.x);
        info.mutable_position()->set_y(p.y);
        info.mutable_position()->set_z(p.z);
        Vemtra::Orientation* o = info.mutable_orientation();
        o->set_w(0);
        o->set_x(1);
        o->set_y(0);
        o->set_z(0);
        return info;
    }

    // Adds the player part. Leaving out the team or the name makes the description incomplete; a
    // set blueteam is expected to become Team::Blue.
    static void addPlayerData(Vemtra::ObjectInfo& info, bool withTeam, bool withName, float health = 55) {
        Vemtra::PlayerData* d = info.mutable_playerdata();
        d->set_health(health);
        if (withTeam)
            d->set_blueteam(true);
        if (withName)
            d->set_name("remote");
    }

    // Adds the projectile part with velocity (vx,0,0) and blueteam false, which the tests expect
    // as Team::Red. The shooter is optional so that one test can leave it out.
    static void addProjectileData(Vemtra::ObjectInfo& info, bool withShooter, float vx = 9) {
        Vemtra::ProjectileData* d = info.mutable_projectiledata();
        d->mutable_velocity()->set_x(vx);
        d->mutable_velocity()->set_y(0);
        d->mutable_velocity()->set_z(0);
        d->set_blueteam(false);
        if (withShooter)
            d->set_shooterid(0x500000007ULL);
    }

    // Looks the object up by id in the scene graph; nullptr means no object has that id.
    Transform* object(uint64_t id) { return SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(id)); }

    FixtureDispatcher dispatcher;
    // A server-type sender that is in neither look-up map. Handlers called directly receive it as
    // their sender, and the object messages are accepted from a neighbour server.
    CommEndpoint neighbour{CommEndpointTypes::ServerEndpoint};
};

// ------------------------------------------------------------------------------------------------
// Finding the sender

TEST_F(DispatcherTest, AnUnknownDatagramSenderIsATemporaryWithTheDatagramsAddressAndQport) {
    Vemtra::ClientUpdate update;
    update.mutable_orientation()->set_w(1);
    update.mutable_orientation()->set_x(0);
    update.mutable_orientation()->set_y(0);
    update.mutable_orientation()->set_z(0);
    update.set_boosterson(0);
    // byQport is empty, so the look-up finds nobody and the dispatcher must build a temporary
    // sender from the event itself.
    EXPECT_TRUE(dispatcher.dispatchEvent(datagramEvent(MessageTypes::ClientUpdate, update, 0x30009, 4567)));
    ASSERT_EQ(dispatcher.seen.size(), 1u);
    // The Unknown type, together with the qport and address taken from the datagram, shows that
    // the sender was made for this one event.
    EXPECT_EQ(dispatcher.seen[0].type, CommEndpointTypes::Unknown);
    EXPECT_EQ(dispatcher.seen[0].qport, 0x30009u);
    EXPECT_TRUE(dispatcher.seen[0].hasUdp);
    EXPECT_EQ(dispatcher.seen[0].udpAddress, loopbackPort(4567));
}

TEST_F(DispatcherTest, AKnownPeersNewSourcePortIsRecordedBeforeItsHandlerRuns) {
    Player* p = ownPlayer();
    p->endpointType = CommEndpointTypes::ClientEndpoint;
    p->qport = 0x30002;
    p->setUdpEndpoint(loopbackPort(1000));
    dispatcher.byQport[p->qport] = p;
    Vemtra::ClientUpdate update;
    update.mutable_orientation()->set_w(1);
    update.mutable_orientation()->set_x(0);
    update.mutable_orientation()->set_y(0);
    update.mutable_orientation()->set_z(0);
    update.set_boosterson(0);

    // The datagram comes from port 2000 while p was last known at 1000; the qport still finds p.
    dispatcher.dispatchEvent(datagramEvent(MessageTypes::ClientUpdate, update, p->qport, 2000));
    ASSERT_EQ(dispatcher.seen.size(), 1u);
    EXPECT_EQ(dispatcher.seen[0].sender, static_cast<CommEndpoint*>(p));
    // seen is filled inside the handler, so port 2000 here shows the address was updated before
    // the handler ran, not afterwards.
    EXPECT_EQ(dispatcher.seen[0].udpAddress, loopbackPort(2000));
    EXPECT_EQ(*p->getUdpEndpoint(), loopbackPort(2000));
}

TEST_F(DispatcherTest, AStreamEventFromAnUnknownConnectionCarriesThatConnection) {
    // No map holds this connection, so the sender is a temporary that carries it and has no
    // datagram address.
    tcpConnectionPtr connection = worldtest::unopenedConnection();
    EXPECT_TRUE(dispatcher.dispatchEvent(connectionEvent(EventTypes::ClosedConnection, connection)));
    ASSERT_EQ(dispatcher.seen.size(), 1u);
    EXPECT_EQ(dispatcher.seen[0].type, CommEndpointTypes::Unknown);
    EXPECT_EQ(dispatcher.seen[0].tcp, connection);
    EXPECT_FALSE(dispatcher.seen[0].hasUdp);
    EXPECT_TRUE(connection->is_open()) << "dropping the temporary must not close the connection";
}

TEST_F(DispatcherTest, TheConnectionIsAskedWhenTheDatagramLookUpFindsNobody) {
    tcpConnectionPtr connection = worldtest::unopenedConnection();
    dispatcher.byConnection[connection.get()] = &neighbour;
    networkEventPtr e = connectionEvent(EventTypes::ClosedConnection, connection);
    // byQport is empty, so this address matches nobody and the dispatcher has to fall back to the
    // connection look-up, which finds neighbour.
    e->setUdpEndpoint(loopbackPort(3000));  // a datagram address nobody is known by
    dispatcher.dispatchEvent(e);
    ASSERT_EQ(dispatcher.seen.size(), 1u);
    EXPECT_EQ(dispatcher.seen[0].sender, &neighbour);
}

TEST_F(DispatcherTest, NewConnectionLogsThePeersAddress) {
    // Captures stdout to catch the log line written by the base NewConnection handler.
    testsupport::StdoutCapture out;
    // The process's service: the recorded sender keeps the connection beyond this test body.
    boost::asio::io_service& io = worldtest::ioService();
    boost::asio::ip::tcp::acceptor acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcpConnectionPtr client = TcpConnection::create(io);
    client->socket().connect(acceptor.local_endpoint());
    tcpConnectionPtr accepted = TcpConnection::create(io);
    acceptor.accept(accepted->socket());
    accepted->connected();
    EXPECT_TRUE(dispatcher.dispatchEvent(connectionEvent(EventTypes::NewConnection, accepted)));
    EXPECT_NE(out.text().find("New connection from 127.0.0.1\n"), std::string::npos);
}

// A Ping or Pong over TCP has no handler. It is reported and skipped; the events queued behind it,
// another peer's closed connection here, are still handled.
TEST_F(DispatcherTest, APingOverTcpIsSkippedAndTheRestOfTheTcpQueueIsHandled) {
    boost::asio::io_service io;
    // A UDP socket on a loopback port chosen by the system, installed in the Network singleton
    // before the receiver is made.
    udp::socket socket(io, loopbackPort(0));
    Network::getInstance()->udp_socket = &socket;
    AbstractPacketReceiver receiver(&io);
    tcpConnectionPtr client = worldtest::unopenedConnection();
    tcpConnectionPtr other = worldtest::unopenedConnection();
    Vemtra::Ping ping;
    ping.set_ping_serial_num(1);
    Vemtra::Pong pong;
    pong.set_ping_serial_num(1);
    // Three events in order on the TCP queue: a Ping and a Pong from client, which have no
    // handler, then a closed connection from other.
    receiver.addTCPNetworkEvent(streamEvent(MessageTypes::Ping, ping, client));
    receiver.addTCPNetworkEvent(streamEvent(MessageTypes::Pong, pong, client));
    receiver.addTCPNetworkEvent(connectionEvent(EventTypes::ClosedConnection, other));

    testsupport::StdoutCapture out;
    // One drain of the whole queue. The two events without a handler must not stop it before the
    // third.
    receiver.dispatch(&dispatcher);
    std::string text = out.text();
    ASSERT_EQ(dispatcher.seen.size(), 1u);
    EXPECT_EQ(dispatcher.seen[0].handler, "ClosedConnection");
    EXPECT_EQ(dispatcher.seen[0].tcp, other);
    EXPECT_NE(text.find("Unhandled event et:0 mt:54\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Unhandled event et:0 mt:55\n"), std::string::npos) << text;
    // Stops the test's own io_service before it and the socket go out of scope.
    io.stop();
}

// ------------------------------------------------------------------------------------------------
// Replicas

TEST_F(DispatcherTest, ObjectInfoCreatesAReplicaOnlyFromACompleteDescription) {
    struct Case {
        const char* name;
        Vemtra::ObjectInfo info;
        SceneGraphType::SceneGraphType created;  // Undefined: nothing created
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, Vemtra::ObjectInfo info, SceneGraphType::SceneGraphType created) {
        cases.push_back(Case{name, info, created});
    };
    // Every case takes ++id before use, so the first id is 0x200000002 and each case gets an id
    // that no earlier case created.
    uint64_t id = 0x200000001ULL;
    Vemtra::ObjectInfo info = objectInfo(++id, 0);
    addPlayerData(info, true, true);
    add("player with team and name", info, SceneGraphType::Player);
    info = objectInfo(++id, 0);
    addPlayerData(info, false, true);
    add("player without team", info, SceneGraphType::Undefined);
    info = objectInfo(++id, 0);
    addPlayerData(info, true, false);
    add("player without name", info, SceneGraphType::Undefined);
    add("player without player data", objectInfo(++id, 0), SceneGraphType::Undefined);
    info = objectInfo(++id, 1);
    addProjectileData(info, true);
    add("projectile", info, SceneGraphType::Projectile);
    add("projectile without projectile data", objectInfo(++id, 1), SceneGraphType::Undefined);
    // A complete header with this object type still creates nothing.
    add("mother ship", objectInfo(++id, 3), SceneGraphType::Undefined);
    info = objectInfo(++id, 0);
    addPlayerData(info, true, true);
    // One NaN coordinate is enough to refuse the whole description.
    info.mutable_position()->set_y(NaN);
    add("player at a NaN position", info, SceneGraphType::Undefined);
    info = objectInfo(++id, 0);
    addPlayerData(info, true, true, Inf);
    add("player with infinite health", info, SceneGraphType::Undefined);
    info = objectInfo(++id, 1);
    addProjectileData(info, true, -Inf);
    add("projectile with infinite velocity", info, SceneGraphType::Undefined);
    info = objectInfo(++id, 1);
    addProjectileData(info, true);
    info.mutable_orientation()->set_w(NaN);
    add("projectile with a NaN orientation", info, SceneGraphType::Undefined);

    // Every case returns true, whether or not an object was created; only the scene graph shows
    // the difference.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(dispatcher.dispatchObjectInfo(&neighbour, &c.info));
        Transform* t = object(c.info.id());
        if (c.created == SceneGraphType::Undefined) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, c.created);
        // The replica takes the message's position (5,6,7), and its prediction history starts with
        // timestamp 1234 at that same position.
        EXPECT_EQ(t->position, Vector3(5, 6, 7));
        NetworkObject* n = static_cast<NetworkObject*>(t);
        EXPECT_TRUE(n->isReplica());
        EXPECT_EQ(n->predictionManager.lastTimestamp[0], 1234u);
        EXPECT_EQ(n->predictionManager.lastPosition[0], Vector3(5, 6, 7));
        if (c.created == SceneGraphType::Player) {
            Player* p = static_cast<Player*>(t);
            EXPECT_EQ(p->name, "remote");
            EXPECT_EQ(p->team, Team::Blue);
            EXPECT_FLOAT_EQ(p->health, 55);
        } else {
            Projectile* p = static_cast<Projectile*>(t);
            // blueteam false in the projectile data gives the red team.
            EXPECT_EQ(p->team, Team::Red);
            EXPECT_EQ(p->shooterID, 0x500000007ULL);
            EXPECT_EQ(p->velocity, Vector3(9, 0, 0));
            // The projectile's velocity also seeds the prediction's estimated velocity.
            EXPECT_EQ(n->predictionManager.clientEstimatedVelocity, Vector3(9, 0, 0));
        }
    }
}

// A hand-built message can lack the shooter, which the wire format requires.
TEST_F(DispatcherTest, AProjectileWithoutShooterGetsShooterZero) {
    Vemtra::ObjectInfo info = objectInfo(0x200000099ULL, 1);
    addProjectileData(info, false);
    dispatcher.dispatchObjectInfo(&neighbour, &info);
    Transform* t = object(info.id());
    ASSERT_NE(t, nullptr);
    // A missing shooter becomes 0 instead of stopping the projectile from being created.
    EXPECT_EQ(static_cast<Projectile*>(t)->shooterID, 0u);
}

TEST_F(DispatcherTest, ObjectInfoForAKnownObjectChangesOnlyAPlayersHealth) {
    Player* p = ownPlayer("mine");
    // The message gives p's id, position (100,100,100), health 12 and a name; on an object that
    // already exists, only the health takes effect.
    Vemtra::ObjectInfo info = objectInfo(p->id, 0, Vector3(100, 100, 100));
    addPlayerData(info, false, true, 12);
    dispatcher.dispatchObjectInfo(&neighbour, &info);
    EXPECT_FLOAT_EQ(p->health, 12);
    EXPECT_EQ(p->position, Vector3(1, 2, 3));
    EXPECT_EQ(p->name, "mine");
    // A message about an existing object does not turn it into a replica.
    EXPECT_FALSE(p->isReplica());

    // The object's own kind counts, not the message's: a projectile is never taken for a player.
    Projectile* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(
        Vector3(1, 1, 1), Quaternion(), Vector3(0, 0, 1), Team::Red, 0, p->id);
    // A player message with the projectile's id: the scene graph must still hold the same
    // projectile, unchanged in kind and position.
    Vemtra::ObjectInfo asPlayer = objectInfo(shot->id, 0);
    addPlayerData(asPlayer, true, true, 1);
    dispatcher.dispatchObjectInfo(&neighbour, &asPlayer);
    EXPECT_EQ(object(shot->id), shot);
    EXPECT_EQ(shot->type, SceneGraphType::Projectile);
    EXPECT_EQ(shot->position, Vector3(1, 1, 1));
}

TEST_F(DispatcherTest, ObjectUpdateFeedsASampleWithDefaultsForWhatItLacks) {
    Player* p = ownPlayer();
    // A first sample at time 100, so each update below is a later one and pushes the history back
    // one place.
    p->predictionManager.addSample(100, Vector3(1, 0, 0), Quaternion(), true);
    struct Case {
        const char* name;
        bool withPosition, withOrientation;
        Vector3 expectedPosition;
        Quaternion expectedOrientation;
    };
    // The orientation expected from updates that carry (w 0, x 0, y 1, z 0).
    const Quaternion turned(0, 0, 1, 0);
    const std::vector<Case> cases = {
        {"neither", false, false, Vector3(0, 0, 0), Quaternion()},
        {"position only", true, false, Vector3(2, 0, 0), Quaternion()},
        {"orientation only", false, true, Vector3(0, 0, 0), turned},
        {"both", true, true, Vector3(2, 0, 0), turned},
    };
    // Timestamps run from 201 to 204, one per case, each after the previous sample.
    uint32_t timestamp = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vemtra::ObjectUpdate update;
        update.set_id(p->id);
        update.set_timestamp(++timestamp);
        if (c.withPosition) {
            update.mutable_position()->set_x(2);
            update.mutable_position()->set_y(0);
            update.mutable_position()->set_z(0);
        }
        if (c.withOrientation) {
            update.mutable_orientation()->set_w(0);
            update.mutable_orientation()->set_x(0);
            update.mutable_orientation()->set_y(1);
            update.mutable_orientation()->set_z(0);
        }
        uint32_t previous = p->predictionManager.lastTimestamp[0];
        EXPECT_TRUE(dispatcher.dispatchObjectUpdate(&neighbour, &update));
        EXPECT_EQ(p->predictionManager.lastTimestamp[0], timestamp);
        // A missing field is recorded as a zero position or a default Quaternion, not as the last
        // sample's value. With neither field, the sample at 100 held (1,0,0), but the new one
        // holds (0,0,0).
        EXPECT_EQ(p->predictionManager.lastPosition[0], c.expectedPosition);
        EXPECT_EQ(p->predictionManager.lastOrientation[0], c.expectedOrientation);
        // Not a first sample: the history goes on.
        EXPECT_EQ(p->predictionManager.lastTimestamp[1], previous);
    }
}

TEST_F(DispatcherTest, ObjectUpdateWithANonFiniteValueOrAnUnknownIdChangesNothing) {
    Player* p = ownPlayer();
    p->predictionManager.addSample(100, Vector3(1, 0, 0), Quaternion(), true);
    Vemtra::ObjectUpdate update;
    update.set_id(p->id);
    update.set_timestamp(300);
    update.mutable_position()->set_x(Inf);
    update.mutable_position()->set_y(0);
    update.mutable_position()->set_z(0);
    // Still true: the update is dropped, not reported as a failure.
    EXPECT_TRUE(dispatcher.dispatchObjectUpdate(&neighbour, &update));
    update.clear_position();
    update.mutable_orientation()->set_w(NaN);
    update.mutable_orientation()->set_x(0);
    update.mutable_orientation()->set_y(0);
    update.mutable_orientation()->set_z(0);
    EXPECT_TRUE(dispatcher.dispatchObjectUpdate(&neighbour, &update));
    // Neither the infinite x nor the NaN w added a sample, so the history still ends at 100.
    EXPECT_EQ(p->predictionManager.lastTimestamp[0], 100u);

    // An id that no object has is also accepted, with no effect.
    update.set_id(0x7777);
    EXPECT_TRUE(dispatcher.dispatchObjectUpdate(&neighbour, &update));
}

TEST_F(DispatcherTest, ObjectDestroyQueuesAKnownObjectForRemoval) {
    Player* p = ownPlayer();
    Vemtra::ObjectDestroy destroy;
    // 0x9999 belongs to no object, so nothing is queued for removal.
    destroy.set_id(0x9999);
    EXPECT_TRUE(dispatcher.dispatchObjectDestroy(&neighbour, &destroy));
    EXPECT_TRUE(SceneGraph::getInstance()->removeList2.empty());
    destroy.set_id(p->id);
    EXPECT_TRUE(dispatcher.dispatchObjectDestroy(&neighbour, &destroy));
    ASSERT_EQ(SceneGraph::getInstance()->removeList2.size(), 1u);
    // The object is queued on removeList2 rather than removed at once.
    EXPECT_EQ(SceneGraph::getInstance()->removeList2.front(), p);
}

// ------------------------------------------------------------------------------------------------
// Trust

// A dispatcher that records which handler a message reaches, and does nothing else.
class RoutingDispatcher : public MessageDispatcher {
public:
    RoutingDispatcher() : MessageDispatcher(nullptr) {}
    // Both look-ups return the peer set for the current column; nullptr makes the sender unknown.
    CommEndpoint* lookUpCommEndpointUdp(udp::endpoint*, uint32_t) override { return peer; }
    CommEndpoint* lookUpCommEndpointTcp(const tcpConnectionPtr&) override { return peer; }

    // Each handler named in the trust table is replaced by a recorder. A message that passes the
    // trust checks only adds its name to handled.
    bool dispatchLogout(CommEndpoint*, Vemtra::Logout*) override { return reached("Logout"); }
    bool dispatchObjectInfo(CommEndpoint*, Vemtra::ObjectInfo*) override { return reached("ObjectInfo"); }
    bool dispatchObjectUpdate(CommEndpoint*, Vemtra::ObjectUpdate*) override { return reached("ObjectUpdate"); }
    bool dispatchObjectDestroy(CommEndpoint*, Vemtra::ObjectDestroy*) override { return reached("ObjectDestroy"); }
    bool dispatchClientUpdate(CommEndpoint*, Vemtra::ClientUpdate*, unsigned int) override {
        return reached("ClientUpdate");
    }
    bool dispatchWelcome(CommEndpoint*, Vemtra::Welcome*) override { return reached("Welcome"); }
    bool dispatchClientLogin(CommEndpoint*, Vemtra::Login*) override { return reached("Login"); }
    bool dispatchServerWelcome(CommEndpoint*, Vemtra::ServerWelcome*) override { return reached("ServerWelcome"); }
    bool dispatchConnectToNearBy(CommEndpoint*, Vemtra::ConnectToNearBy*) override {
        return reached("ConnectToNearBy");
    }
    bool dispatchCoordinatorWelcome(CommEndpoint*, Vemtra::CoordinatorWelcome*) override {
        return reached("CoordinatorWelcome");
    }
    bool dispatchTransferPlayerTo(CommEndpoint*, Vemtra::TransferPlayerTo*) override {
        return reached("TransferPlayerTo");
    }
    bool dispatchTransferControl(CommEndpoint*, Vemtra::TransferControl*) override {
        return reached("TransferControl");
    }

    bool reached(const std::string& name) {
        handled.push_back(name);
        return true;
    }

    CommEndpoint* peer = nullptr;
    std::vector<std::string> handled;
};

TEST(DispatcherTrust, EachMessageIsTakenOnlyFromThePeersAllowedToSendIt) {
    // The columns: who sends, and how.
    enum Column { UnknownUdp, UnknownTcp, Client, Watcher, Server, Coordinator, Columns };
    const char* columnNames[Columns] = {"unknown by datagram", "unknown by connection", "client", "watcher",
                                        "neighbour server", "coordinator"};
    struct Row {
        MessageTypes::MessageType type;
        const google::protobuf::Message& prototype;
        const char* handler;
        const char* takenFrom;  // one character per column: x taken, . ignored
    };
    // ObjectInfo "....xx" is taken from a neighbour server and the coordinator and ignored from
    // the other four columns. Login ".x...." is taken only from a sender not yet known that comes
    // over a connection.
    const std::vector<Row> rows = {
        {MessageTypes::ObjectInfo, Vemtra::ObjectInfo::default_instance(), "ObjectInfo", "....xx"},
        {MessageTypes::ObjectUpdate, Vemtra::ObjectUpdate::default_instance(), "ObjectUpdate", "....xx"},
        {MessageTypes::ObjectDestroy, Vemtra::ObjectDestroy::default_instance(), "ObjectDestroy", "....xx"},
        {MessageTypes::TransferControl, Vemtra::TransferControl::default_instance(), "TransferControl", "....xx"},
        {MessageTypes::TransferPlayerTo, Vemtra::TransferPlayerTo::default_instance(), "TransferPlayerTo", "....xx"},
        {MessageTypes::CoordinatorWelcome, Vemtra::CoordinatorWelcome::default_instance(), "CoordinatorWelcome",
         ".....x"},
        {MessageTypes::Login, Vemtra::Login::default_instance(), "Login", ".x...."},
        {MessageTypes::ClientUpdate, Vemtra::ClientUpdate::default_instance(), "ClientUpdate", "xxxxxx"},
        {MessageTypes::Logout, Vemtra::Logout::default_instance(), "Logout", "xxxxxx"},
        {MessageTypes::ServerWelcome, Vemtra::ServerWelcome::default_instance(), "ServerWelcome", "xxxxxx"},
        {MessageTypes::ConnectToNearBy, Vemtra::ConnectToNearBy::default_instance(), "ConnectToNearBy", "xxxxxx"},
        {MessageTypes::Welcome, Vemtra::Welcome::default_instance(), "Welcome", "xxxxxx"},
    };
    boost::asio::io_service io;
    tcpConnectionPtr connection = TcpConnection::create(io);
    CommEndpoint client(CommEndpointTypes::ClientEndpoint), watcher(CommEndpointTypes::WatcherEndpoint),
        server(CommEndpointTypes::ServerEndpoint), coordinator(CommEndpointTypes::CoordinatorEndpoint);
    // The two unknown columns have no peer, so both look-ups return nullptr for them.
    CommEndpoint* known[Columns] = {nullptr, nullptr, &client, &watcher, &server, &coordinator};

    for (const Row& row : rows) {
        for (int column = 0; column < Columns; ++column) {
            SCOPED_TRACE(std::string(row.handler) + " from " + columnNames[column]);
            // A fresh dispatcher for each cell, so handled holds only that cell's message.
            RoutingDispatcher dispatcher;
            dispatcher.peer = known[column];
            networkEventPtr e = messageEvent(row.type, row.prototype);
            // Only the unknown-by-datagram column gets a UDP address; every other column, known
            // peers included, comes over the connection.
            if (column == UnknownUdp) {
                e->setUdpEndpoint(loopbackPort(5000));
            } else {
                e->setTcpSocket(connection);
            }
            testsupport::StdoutCapture out;
            // dispatchEvent returns true even when the message is ignored.
            EXPECT_TRUE(dispatcher.dispatchEvent(e));
            std::string text = out.text();
            bool taken = row.takenFrom[column] == 'x';
            EXPECT_EQ(dispatcher.handled, taken ? std::vector<std::string>{row.handler} : std::vector<std::string>{});
            // An ignored message must be reported with "Ignoring", and a taken one must not be.
            EXPECT_EQ(text.find("Ignoring") != std::string::npos, !taken) << text;
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Client updates, qports and the waiting list

TEST_F(DispatcherTest, ClientUpdateKeepsOnlyAPlayersClientAlive) {
    Player* p = ownPlayer();
    p->endpointType = CommEndpointTypes::ClientEndpoint;
    p->timeSinceLastHeardFromPlayer = 7;
    p->last_latency_serial_number = 40;
    Vemtra::ClientUpdate update;
    update.set_boosterson(0);

    CommEndpoint watcher(CommEndpointTypes::WatcherEndpoint);
    // The qualified calls run MessageDispatcher's handler directly, so FixtureDispatcher records
    // nothing.
    EXPECT_TRUE(dispatcher.MessageDispatcher::dispatchClientUpdate(&watcher, &update, 0));
    // Neither a watcher nor a server peer resets the player's timer; it stays at 7.
    EXPECT_TRUE(dispatcher.MessageDispatcher::dispatchClientUpdate(&neighbour, &update, 0));
    EXPECT_FLOAT_EQ(p->timeSinceLastHeardFromPlayer, 7);

    // Only the player itself as sender, with the client endpoint type, resets the timer to 0.
    EXPECT_TRUE(dispatcher.MessageDispatcher::dispatchClientUpdate(p, &update, 0));
    EXPECT_FLOAT_EQ(p->timeSinceLastHeardFromPlayer, 0);
    EXPECT_EQ(p->last_latency_serial_number, 40u) << "kept when the update carries none";
    update.set_latency_serial_num(41);
    dispatcher.MessageDispatcher::dispatchClientUpdate(p, &update, 0);
    EXPECT_EQ(p->last_latency_serial_number, 41u);
}

TEST_F(DispatcherTest, QportsCarryTheOwnRegionIdAndTheCounterSkipsZeroAndOneAfterItsWrap) {
    // Region 3 fills the bits above the low 16, so the first qports are 0x30001 and 0x30002.
    EXPECT_EQ(dispatcher.getNextQport(), 0x30001u);
    EXPECT_EQ(dispatcher.getNextQport(), 0x30002u);
    // With the counter at 65535, the next qport is 0x3FFFF; the one after that wraps past 0 and 1
    // to 0x30002.
    dispatcher.lastQPort = 65535;
    EXPECT_EQ(dispatcher.getNextQport(), 0x3FFFFu);
    EXPECT_EQ(dispatcher.getNextQport(), 0x30002u);
    EXPECT_EQ(dispatcher.getNextQport(), 0x30003u);

    // Without an own region the server id names the server.
    RegionHandler::getInstance()->myself = nullptr;
    Network::getInstance()->ownId = 5;
    EXPECT_EQ(dispatcher.getNextQport(), 0x50004u);
}

// After the wrap the counter passes over every qport of this server that a player (waiting ones
// included), a watcher or a region holds, and over those taken from the wire since; qports of
// other servers do not count.
TEST_F(DispatcherTest, AfterTheWrapTheQportsThatPeersHoldAreSkipped) {
    EXPECT_EQ(dispatcher.getNextQport(), 0x30001u);
    Player* holder = ownPlayer("holder");
    // Held by this server: 2 by a player, 3 by a waiting player with no endpoint, 4 by a watcher
    // and 6 by region 1. 0x40005 has another server's high part and must not block 0x30005.
    holder->qport = 0x30002;
    Player* waiting = ownPlayer("waiting");
    waiting->qport = 0x30003;
    waiting->resetEndpoint(CommEndpointTypes::Unknown);
    dispatcher.addPlayerWhoLacksAClient(waiting);
    CommEndpoint* watcher = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    watcher->qport = 0x30004;
    Network::getInstance()->getWatcherManager()->addNewWatcher(watcher);
    RegionHandler::getInstance()->getRegion(1)->qport = 0x30006;
    ownPlayer("elsewhere")->qport = 0x40005;

    dispatcher.lastQPort = 65535;
    EXPECT_EQ(dispatcher.getNextQport(), 0x3FFFFu);
    // After the wrap, 2, 3 and 4 are held, so 5 comes next.
    EXPECT_EQ(dispatcher.getNextQport(), 0x30005u);
    // A client names a qport of this server in its Additional login: it is held from then on.
    CommEndpoint sender(CommEndpointTypes::Unknown);
    sender.setTcpSocket(worldtest::unopenedConnection());
    Vemtra::Login login;
    login.set_logintype(LoginType::Additional);
    login.set_qport(0x30007);
    dispatcher.dispatchClientLogin(&sender, &login);
    // 6 is held by region 1 and 7 by the Additional login, so 8 follows 5.
    EXPECT_EQ(dispatcher.getNextQport(), 0x30008u);

    // At the next wrap, what nobody holds any longer is free again.
    Network::getInstance()->getWatcherManager()->removeWatcher(watcher);
    dispatcher.lastQPort = 65535;
    EXPECT_EQ(dispatcher.getNextQport(), 0x3FFFFu);
    // The watcher's 4 is free again, and 5 is held by nobody. 6 and 7 stay held, so the order is
    // 4, 5, 8.
    EXPECT_EQ(dispatcher.getNextQport(), 0x30004u);
    EXPECT_EQ(dispatcher.getNextQport(), 0x30005u);
    EXPECT_EQ(dispatcher.getNextQport(), 0x30008u);
}

// With every qport held, no qport is handed out and a First login makes no player.
TEST_F(DispatcherTest, WhenEveryQportIsHeldAFirstLoginIsRefused) {
    WatcherManager* watchers = Network::getInstance()->getWatcherManager();
    // Watchers hold every low part from 2 to 0xFFFF; since 0 and 1 are never handed out, no qport
    // is left.
    for (uint32_t counter = 2; counter <= 0xFFFF; ++counter) {
        CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
        w->qport = 0x30000 | counter;
        watchers->addNewWatcher(w);
    }
    dispatcher.lastQPort = 0xFFFF;
    // 0 means no qport could be handed out.
    EXPECT_EQ(dispatcher.getNextQport(), 0u);

    CommEndpoint sender(CommEndpointTypes::Unknown);
    sender.setTcpSocket(worldtest::unopenedConnection());
    Vemtra::Login login;
    login.set_logintype(LoginType::First);
    testsupport::StdoutCapture out;
    // A First login needs a new qport; with none left, it is refused with a log line and no player
    // list is created.
    dispatcher.dispatchClientLogin(&sender, &login);
    EXPECT_NE(out.text().find("Refusing a First login: every qport is held"), std::string::npos) << out.text();
    EXPECT_EQ(SceneGraph::getInstance()->getListOfType(SceneGraphType::Player), nullptr);

    // One qport let go, one login let through.
    watchers->removeWatcher(watchers->watchers.back());
    EXPECT_EQ(dispatcher.getNextQport(), 0x3FFFFu);
}

TEST_F(DispatcherTest, ANameIsCutToSixtyFourBytesNeverInsideACharacter) {
    const std::string a62(62, 'a'), a63(63, 'a'), a64(64, 'a');
    struct Case {
        const char* what;
        std::string name;
        std::string kept;
    };
    // A well-formed sequence counts as one character and is kept whole or dropped whole. For
    // example, 62 a's plus a 2-byte sequence end at byte 64 and stay, but 63 a's plus one would
    // end at 65, so the sequence goes and 63 bytes remain. Bytes that form no valid sequence count
    // one by one, so the cut falls exactly at 64.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"64 bytes", a64, a64},
        {"65 bytes", a64 + "b", a64},
        {"a 2-byte character that fits", a62 + "\xC3\xA9" + "b", a62 + "\xC3\xA9"},
        {"a 2-byte character that would end at 65", a63 + "\xC3\xA9", a63},
        {"a 3-byte character across the limit", a62 + "\xE2\x82\xAC", a62},
        {"a 4-byte character across the limit", a62 + "\xF0\x9F\x98\x80", a62},
        {"a sequence cut short counts byte by byte", a63 + "\xE2\x82" + "b", a63 + "\xE2"},
        {"a stray continuation byte is one character", a63 + "\x80\x80", a63 + "\x80"},
        {"an overlong form is not a sequence", a62 + "\xC0\xAF\xAF", a62 + "\xC0\xAF"},
        {"a surrogate is not a sequence", a62 + "\xED\xA0\x80", a62 + "\xED\xA0"},
        {"past U+10FFFF is not a sequence", a62 + "\xF4\x90\x80\x80", a62 + "\xF4\x90"},
        {"bytes that are never UTF-8", std::string(70, '\xFF'), std::string(64, '\xFF')},
    };
    // cutName is static, so no dispatcher state takes part.
    for (const Case& c : cases)
        EXPECT_EQ(MessageDispatcher::cutName(c.name), c.kept) << c.what;
}

TEST_F(DispatcherTest, APlayerWaitsForItsClientOnceAndLeavesTheListWholly) {
    Player* a = ownPlayer("a");
    Player* b = ownPlayer("b");
    dispatcher.addPlayerWhoLacksAClient(a);
    dispatcher.addPlayerWhoLacksAClient(b);
    // Adding a player that is already waiting is ignored; the list stays a, b.
    dispatcher.addPlayerWhoLacksAClient(a);
    EXPECT_EQ(dispatcher.playersWhoLackAClient, (std::list<Player*>{a, b}));
    // wantToDeleteEndpoint takes a out of the list, and isWaitingForItsClient agrees.
    dispatcher.wantToDeleteEndpoint(a);
    EXPECT_EQ(dispatcher.playersWhoLackAClient, (std::list<Player*>{b}));
    EXPECT_FALSE(dispatcher.isWaitingForItsClient(a));
    dispatcher.addPlayerWhoLacksAClient(a);  // waits again, behind b
    EXPECT_EQ(dispatcher.playersWhoLackAClient, (std::list<Player*>{b, a}));
}

TEST_F(DispatcherTest, AWaitingPlayerWhoseClientNeverComesIsRemovedAndDestroyedForEveryone) {
    Player* a = ownPlayer("a");
    Player* b = ownPlayer("b");
    dispatcher.addPlayerWhoLacksAClient(a);
    // a ages 10 before b joins, and re-adding a keeps that age.
    dispatcher.ageWaitingPlayers(10);
    dispatcher.addPlayerWhoLacksAClient(b);
    dispatcher.addPlayerWhoLacksAClient(a);  // already waiting: its time goes on
    // Drops what is queued so far, so the broadcast buffer holds only what the aging sends.
    worldtest::dropQueued();

    dispatcher.ageWaitingPlayers(5);
    EXPECT_TRUE(SceneGraph::getInstance()->removeList2.empty());
    // a now stands at 16 and is removed, while b at 6 stays; the previous call left a at 15. So
    // the limit lies above 15 and at most at 16.
    dispatcher.ageWaitingPlayers(1);
    EXPECT_EQ(dispatcher.playersWhoLackAClient, (std::list<Player*>{b}));
    EXPECT_EQ(SceneGraph::getInstance()->removeList2, (std::list<Transform*>{a}));
    // Everyone is told through the client queues' TCP broadcast buffer: exactly one ObjectDestroy,
    // naming a.
    std::vector<peers::Received> told = worldtest::messagesIn(worldtest::clientQueues().tcpBroadcastBuffer_);
    ASSERT_EQ(worldtest::typesOf(told), std::vector<int>{MessageTypes::ObjectDestroy});
    EXPECT_EQ(told[0].as<Vemtra::ObjectDestroy>().id(), a->id);

    // A player that found its client stops waiting.
    dispatcher.wantToDeleteEndpoint(b);
    dispatcher.ageWaitingPlayers(100);
    // b has left the list, so even 100 more removes nothing, and removeList2 still holds only a.
    EXPECT_EQ(SceneGraph::getInstance()->removeList2.size(), 1u);
}

// What deliverEvent tells the receive drain about each login, in a drain with room for one: the
// first First login is taken; the next one waits and changes nothing, however often it is tried,
// until a later drain takes it; a second First login on the first one's connection is refused at
// once, although the drain's login is used up and the connection's gap still runs; so is a login
// on a closed connection.
TEST_F(DispatcherTest, DeliverEventTellsTheDrainWhetherALoginWasTakenWaitsOrWasRefused) {
    using Delivery = MessageDispatcher::Delivery;
    // Installs limits with maxLoginsPerFrame set to 1, so the first First login uses up the
    // drain's only room.
    ConnectionLimits lowered = connectionLimits();
    lowered.maxLoginsPerFrame = 1;
    testsupport::LimitsForTest limits(lowered);
    Vemtra::Login first;
    first.set_logintype(LoginType::First);
    const tcpConnectionPtr a = worldtest::unopenedConnection(), b = worldtest::unopenedConnection(),
                           closed = worldtest::unopenedConnection();
    // Closed before any login, for the case that is refused on a closed connection.
    closed->close();
    auto players = [] {
        std::list<Transform*>* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
        return list ? list->size() : 0;
    };
    {
        // Logins are counted per DrainScope; this block is one drain.
        MessageDispatcher::DrainScope drain(dispatcher);
        // a's First login takes the drain's one room and creates the first player.
        EXPECT_EQ(dispatcher.deliverEvent(streamEvent(MessageTypes::Login, first, a)), Delivery::Handled);
        EXPECT_EQ(players(), 1u);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // b finds the room used up: LoginWaits, no new player, and hasLoggedIn stays false on
            // both tries.
            EXPECT_EQ(dispatcher.deliverEvent(streamEvent(MessageTypes::Login, first, b)), Delivery::LoginWaits);
            EXPECT_EQ(players(), 1u);
            EXPECT_FALSE(b->hasLoggedIn) << "a wait starts no gap";
        }
        testsupport::StdoutCapture out;
        // A second First login on a returns Handled and is logged as refused, not LoginWaits, even
        // though the room is used up.
        EXPECT_EQ(dispatcher.deliverEvent(streamEvent(MessageTypes::Login, first, a)), Delivery::Handled);
        EXPECT_EQ(dispatcher.deliverEvent(streamEvent(MessageTypes::Login, first, closed)), Delivery::Handled);
        const std::string text = out.text();
        EXPECT_NE(text.find("Refusing a second First login on one connection\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Ignoring a First login on a closed connection\n"), std::string::npos) << text;
        EXPECT_EQ(players(), 1u);
    }
    // A new drain has fresh room, so b's waiting login is now taken and creates the second player.
    MessageDispatcher::DrainScope next(dispatcher);
    EXPECT_EQ(dispatcher.deliverEvent(streamEvent(MessageTypes::Login, first, b)), Delivery::Handled);
    EXPECT_EQ(players(), 2u);
    EXPECT_TRUE(b->tookFirstLogin);
}

TEST_F(DispatcherTest, ALoginOfAnotherTypeChangesNothing) {
    Vemtra::Login login;
    // A login type value that none of the other tests uses. The assertions below require that it
    // creates no player and no watcher.
    login.set_logintype(3);
    CommEndpoint unknown(CommEndpointTypes::Unknown);
    EXPECT_TRUE(dispatcher.dispatchClientLogin(&unknown, &login));
    EXPECT_EQ(SceneGraph::getInstance()->getListOfType(SceneGraphType::Player), nullptr);
    EXPECT_TRUE(Network::getInstance()->getWatcherManager()->watchers.empty());
}

}  // namespace
