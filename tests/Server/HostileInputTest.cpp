// Scripted attacks on a running region-server. A hostile client or peer sends what it must not
// (random bytes, non-finite floats, orders that only servers may give, forged or repeated logins) or
// stops reading. After each attack the server must still run and answer, the players must be as
// they were, and the attacker must have gained nothing. Every test has its own server, scripted
// coordinator and scripted neighbour on free ports of 127.0.0.1; every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Object.pb.h"
#include "peers/Arena.h"
#include "peers/ScriptedClient.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ScriptedNeighbour.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using peers::Arena;
using peers::Objects;
using peers::Peers;
using peers::Quat;
using peers::expectServing;
using peers::findRecord;
using peers::joinAlive;
using peers::joinAsWatcher;
using peers::steering;
using namespace peers::arena;
using peers::Record;
using peers::distance;
using peers::hexId;
using peers::ScriptedClient;
using peers::ScriptedCoordinator;
using peers::ScriptedNeighbour;
using peers::ScriptedPeer;
using peers::ServerProcess;
using peers::TcpLink;
using peers::UdpLink;
using peers::Vec3;


// Booster bits as a client sends them.
const uint32_t THRUST_FORWARD = 0x1;  // +z
const uint32_t THRUST_LEFT = 0x4;     // -x
const uint32_t THRUST_UP = 0x10;      // +y
const uint32_t FIRE = 1u << 30;

// Login types.
const uint32_t FIRST = 0, ADDITIONAL = 1, NEAR_SERVER = 2;

const uint32_t NOBODYS_QPORT = 0xbadbad;


bool finite(const Vemtra::Position& p) { return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z()); }

bool finite(const Vemtra::Orientation& o) {
    return std::isfinite(o.w()) && std::isfinite(o.x()) && std::isfinite(o.y()) && std::isfinite(o.z());
}

bool sameOrientation(const Vemtra::Orientation& o, const Quat& q) {
    const float e = 1e-3f;
    return std::fabs(o.w() - q.w) < e && std::fabs(o.x() - q.x) < e && std::fabs(o.y() - q.y) < e &&
           std::fabs(o.z() - q.z) < e;
}

std::string text(const Vemtra::Orientation& o) {
    std::ostringstream out;
    out << "(w " << o.w() << ", x " << o.x() << ", y " << o.y() << ", z " << o.z() << ")";
    return out.str();
}

// How far apart two readings of a 32-bit millisecond clock are, across its wrap.
int64_t msApart(uint32_t a, uint32_t b) { return std::llabs(static_cast<int64_t>(static_cast<int32_t>(a - b))); }

uint32_t nowMs() { return static_cast<uint32_t>(peers::wallClockMs()); }

std::string randomBytes(unsigned seed, size_t length) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(length, '\0');
    for (char& c : bytes)
        c = static_cast<char>(byte(generator));
    return bytes;
}

Vemtra::Login login(uint32_t type, uint32_t serverId = 0, uint32_t qport = 0) {
    Vemtra::Login l;
    l.set_logintype(type);
    if (type == FIRST)
        l.set_name("intruder");
    if (type == NEAR_SERVER)
        l.set_serverid(serverId);
    if (type != FIRST)
        l.set_qport(qport);
    return l;
}


void setPlayerInfo(Vemtra::ObjectInfo* info, uint64_t id, const std::string& name, const Vec3& at) {
    info->set_id(id);
    info->set_objecttype(0);  // a player
    info->set_timestamp(nowMs());
    peers::setPosition(info->mutable_position(), at);
    peers::setOrientation(info->mutable_orientation(), Quat());
    info->mutable_playerdata()->set_health(100);
    info->mutable_playerdata()->set_blueteam(true);
    info->mutable_playerdata()->set_name(name);
}

// Control over a player, as a neighbour hands it over at a border crossing: the object, where it
// is, and how its client is known.
Vemtra::TransferControl handOver(uint64_t id, const std::string& name, const Vec3& at) {
    Vemtra::TransferControl transfer;
    transfer.set_id(id);
    peers::setPosition(transfer.mutable_data()->mutable_position(), at);
    peers::setPosition(transfer.mutable_data()->mutable_velocity(), Vec3{});
    transfer.mutable_playerinfo()->set_qport(0x6666);
    transfer.mutable_playerinfo()->set_host("127.0.0.1");
    setPlayerInfo(transfer.mutable_objectinfo(), id, name, at);
    return transfer;
}


bool anyRecord(const ScriptedPeer& peer, uint8_t type) {
    return findRecord(peer, type, [](const Record&) { return true; }) != nullptr;
}

bool toldDestroyed(const ScriptedPeer& peer, uint64_t id) {
    return findRecord(peer, peers::ObjectDestroyFrame,
                      [&](const Record& r) { return r.as<Vemtra::ObjectDestroy>().id() == id; }) != nullptr;
}




// The mover's client steers up until the viewer sees the mover's player rise by two units: both
// are still in the game.
bool steersAndIsSeen(Arena& arena, ScriptedClient& mover, ScriptedClient& viewer, const Peers& all) {
    auto height = [&] {
        auto seen = viewer.objects.find(mover.id);
        return seen == viewer.objects.end() ? std::nanf("") : seen->second.position().y();
    };
    const float start = height();
    if (std::isnan(start))
        return false;
    auto risen = [&] { return height() > start + 2; };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!risen()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        mover.sendClientUpdate(THRUST_UP);
        arena.pumpUntil(risen, 0.033, all);
    }
    return true;
}


// A running server with two live players, alice and bob, each seeing the other.
class HostileInputTwoPlayers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.start()) << arena.outputTail();
        ASSERT_TRUE(joinAlive(arena, a));
        ASSERT_TRUE(joinAlive(arena, b, {&a}));
    }

    Arena arena;
    ScriptedClient a{"alice"}, b{"bob"};
    const Peers players{&a, &b};
};

// ------------------------------------------------------------------------------------------------
// 1. Random bytes on connections that never logged in, and random datagrams.

TEST_F(HostileInputTwoPlayers, RandomBytesByTcpAndByDatagramLeaveThePlayersAndTheLinkAsTheyWere) {

    enum Outcome { Either, ServerCloses, StaysOpen };
    struct Stream {
        const char* name;
        std::string bytes;
        Outcome outcome;
    };
    Vemtra::Ping ping;
    ping.set_ping_serial_num(1);
    const std::string zeroLength("\0\0", 2);
    const Stream streams[] = {
        {"1 random byte", randomBytes(1, 1), Either},
        {"2 random bytes", randomBytes(2, 2), Either},
        {"300 random bytes", randomBytes(3, 300), Either},
        {"5000 random bytes", randomBytes(4, 5000), Either},
        {"70000 random bytes", randomBytes(5, 70000), Either},
        {"a length of 0 first", zeroLength + randomBytes(6, 64), ServerCloses},
        {"a length of 0 after a whole frame", peers::frameOf(ping) + zeroLength + randomBytes(7, 64), ServerCloses},
        {"a length announcing more than ever comes", "\xff\xff\x30" + randomBytes(8, 500), StaysOpen},
    };
    std::vector<std::unique_ptr<TcpLink>> links;
    for (const Stream& s : streams) {
        links.push_back(TcpLink::connect("127.0.0.1", arena.port(), 3));
        ASSERT_TRUE(links.back()) << s.name;
        try {
            links.back()->send(s.bytes);
        } catch (const std::runtime_error&) {
            // The server may close the connection before it has read everything.
        }
    }
    std::unique_ptr<TcpLink> heldOpen;
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(streams[i].name);
        TcpLink& link = *links[i];
        if (streams[i].outcome == ServerCloses) {
            EXPECT_TRUE(arena.pumpUntil([&] {
                link.receiveSome(0);
                return link.closed();
            }, 3, players)) << "the server closes the connection";
        }
        if (streams[i].outcome == StaysOpen) {
            arena.pumpFor(0.5, players);
            link.receiveSome(0);
            EXPECT_FALSE(link.closed()) << "a partial frame waits for the rest";
            heldOpen = std::move(links[i]);
        }
    }
    links.clear();

    struct Datagrams {
        const char* name;
        bool withQport;
        uint32_t qport;
        size_t length;  // after the qport
        int count;
    };
    const Datagrams datagrams[] = {
        {"empty", false, 0, 0, 5},
        {"shorter than a qport", false, 0, 3, 20},
        {"a qport alone", true, NOBODYS_QPORT, 0, 5},
        {"random after a qport nobody has", true, NOBODYS_QPORT, 60, 200},
        {"random after a qport nobody has, longer than a receive buffer", true, NOBODYS_QPORT, 3000, 20},
        {"random after a qport nobody has, the longest datagram", true, NOBODYS_QPORT, 65000, 5},
        // From alice's address with her qport a datagram is hers, whatever its source port.
        {"random after alice's qport", true, a.qport, 60, 200},
        {"random after alice's qport, a full packet", true, a.qport, 1400, 50},
    };
    UdpLink attacker;
    unsigned seed = 100;
    for (const Datagrams& d : datagrams) {
        for (int i = 0; i < d.count; ++i) {
            std::string bytes = randomBytes(seed++, d.length);
            attacker.sendTo(arena.port(), d.withQport ? peers::datagramOf(d.qport, bytes) : bytes);
            if (i % 20 == 19)
                arena.pumpFor(0.01, players);
        }
    }
    arena.pumpFor(1, players);

    EXPECT_TRUE(a.isConnectedTo(arena.port()));
    EXPECT_TRUE(b.isConnectedTo(arena.port()));
    EXPECT_FALSE(arena.neighbour.linkClosed(arena.neighbour.peerLink));
    EXPECT_FALSE(arena.printed("Server closed connection"));
    EXPECT_FALSE(toldDestroyed(b, a.id));
    EXPECT_FALSE(toldDestroyed(a, b.id));
    EXPECT_TRUE(steersAndIsSeen(arena, a, b, players)) << "alice steers and bob sees it";
    Objects told = expectServing(arena, 2, 0, players);
    EXPECT_EQ(told.size(), 2u) << "alice and bob, nobody else";
    ASSERT_TRUE(heldOpen);
    heldOpen->receiveSome(0);
    EXPECT_FALSE(heldOpen->closed()) << "the partial frame still waits";
}

// A flood of whole frames that do not parse: each is rejected with a diagnostic line, and those lines
// are limited per kind, so the server does not spend itself on its own output.
TEST_F(HostileInputTwoPlayers, AFloodOfBadFramesIsReportedInAFewLinesWhileTheGameGoesOn) {

    // 240 frames: a type byte that no message has, and an ObjectDestroy without its id, by turns.
    std::string badFrames;
    for (int i = 0; i < 240; ++i)
        badFrames += std::string(i % 2 ? "\x01\x00\x07" : "\x01\x00\x2d", 3);
    UdpLink attacker;
    std::unique_ptr<TcpLink> stranger = TcpLink::connect("127.0.0.1", arena.port(), 3);
    ASSERT_TRUE(stranger);
    const struct {
        const char* name;
        std::function<void()> send;
    } floods[] = {
        {"in 50 datagrams", [&] { attacker.sendTo(arena.port(), peers::datagramOf(NOBODYS_QPORT, badFrames)); }},
        {"in 50 writes on a connection that never logged in", [&] { stranger->send(badFrames); }},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        const size_t before = arena.lineCount();
        for (int i = 0; i < 50; ++i) {
            flood.send();
            if (i % 10 == 9)
                arena.pumpFor(0.01, players);
        }
        arena.pumpFor(1.5, players);
        const size_t printed = arena.lineCount() - before;
        EXPECT_LT(printed, 300u) << "lines printed for 12,000 bad frames";
        std::printf("12,000 bad frames %s: %zu lines in 1.5 s\n", flood.name, printed);
    }
    EXPECT_TRUE(steersAndIsSeen(arena, a, b, players)) << "alice steers and bob sees it";
    expectServing(arena, 2, 0, players);
}

// ------------------------------------------------------------------------------------------------
// 2. Steering with an orientation that is not a finite rotation.

TEST_F(HostileInputTwoPlayers, ASteeringUpdateWithANonFiniteOrientationChangesNothingOthersSee) {

    // Alice turns 45 degrees about y, and bob sees it in her next update.
    const Quat turned{std::cos(0.3926991f), 0, std::sin(0.3926991f), 0};
    a.sendClientUpdate(0, turned);
    ASSERT_TRUE(arena.pumpUntil([&] { return sameOrientation(b.objects.at(a.id).orientation(), turned); }, 3, players));
    const size_t firstAfter = b.received().size();

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        Quat orientation;
    } bad[] = {
        {"NaN in w", Quat{nan, 0, 0, 0}},
        {"NaN in x", Quat{0.7f, nan, 0, 0.7f}},
        {"infinity in y", Quat{0, 0, inf, 0}},
        {"minus infinity in z", Quat{1, 0, 0, -inf}},
        {"all four NaN", Quat{nan, nan, nan, nan}},
        {"zero length", Quat{0, 0, 0, 0}},
    };
    // Each with thrust and fire: the whole update is ignored, its booster bits included.
    for (const auto& row : bad) {
        for (int i = 0; i < 10; ++i) {
            a.sendClientUpdate(THRUST_FORWARD | FIRE, row.orientation);
            arena.pumpFor(0.033, players);
        }
    }
    arena.pumpFor(1.5, players);  // at least one more update about alice goes out

    const auto& seen = b.objects.at(a.id);
    EXPECT_TRUE(sameOrientation(seen.orientation(), turned)) << text(seen.orientation());
    EXPECT_LT(distance(seen.position(), arena.spawn()), 0.05) << "no thrust";
    EXPECT_EQ(arena.ask("shots", players), "0") << "no shot fired";
    size_t updates = 0, notFinite = 0;
    for (size_t i = firstAfter; i < b.received().size(); ++i) {
        const Record& r = b.received()[i];
        if (r.type != peers::ObjectUpdateFrame || !r.message || r.as<Vemtra::ObjectUpdate>().id() != a.id)
            continue;
        ++updates;
        const auto& update = r.as<Vemtra::ObjectUpdate>();
        notFinite += !finite(update.position()) || !finite(update.orientation());
    }
    EXPECT_GT(updates, 0u) << "bob still gets updates about alice";
    EXPECT_EQ(notFinite, 0u) << "updates about alice with a value that is not finite";
    Objects told = expectServing(arena, 2, 0, players);
    ASSERT_EQ(told.count(a.id), 1u);
    EXPECT_TRUE(sameOrientation(told.at(a.id).orientation(), turned))
        << "a new client is told alice's last good orientation, not " << text(told.at(a.id).orientation());

    // A finite orientation of any length is used, normalised.
    a.sendClientUpdate(0, Quat{0, 0, 0, 3});
    EXPECT_TRUE(arena.pumpUntil([&] { return sameOrientation(b.objects.at(a.id).orientation(), Quat{0, 0, 0, 1}); },
                                3, players))
        << text(b.objects.at(a.id).orientation());
    EXPECT_TRUE(steersAndIsSeen(arena, a, b, players)) << "alice still steers";
}

// ------------------------------------------------------------------------------------------------
// 3. Orders that only a server may give, from a client, a watcher and a stranger.

TEST(HostileInput, ServerOrdersFromClientsWatchersAndStrangersAreIgnored) {
    Arena arena;
    ASSERT_TRUE(arena.start()) << arena.outputTail();
    ScriptedClient a("alice"), b("bob"), w("walter");
    ASSERT_TRUE(joinAlive(arena, a));
    ASSERT_TRUE(joinAlive(arena, b, {&a}));
    ASSERT_TRUE(joinAsWatcher(arena, w, {&a, &b}));
    const Peers everyone = {&a, &b, &w};
    std::unique_ptr<TcpLink> stranger = TcpLink::connect("127.0.0.1", arena.port(), 3);
    ASSERT_TRUE(stranger);
    UdpLink strangerUdp;

    // Bob is the victim: destroyed, moved, handed over, sent away; two ghosts would appear; the
    // clock would jump an hour.
    const uint64_t victim = b.id, ghost = 0x7700000001, ghostByTransfer = 0x7700000002;
    const Vec3 far{700, 150, 0};
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(victim);
    Vemtra::ObjectUpdate move;
    move.set_id(victim);
    move.set_timestamp(nowMs());
    peers::setPosition(move.mutable_position(), far);
    Vemtra::ObjectInfo appear;
    setPlayerInfo(&appear, ghost, "ghost", Vec3{610, 0, 0});
    Vemtra::TransferControl takeVictim;
    takeVictim.set_id(victim);
    peers::setPosition(takeVictim.mutable_data()->mutable_position(), far);
    peers::setPosition(takeVictim.mutable_data()->mutable_velocity(), Vec3{30, 0, 0});
    Vemtra::TransferControl takeGhost = handOver(ghostByTransfer, "ghost", Vec3{620, 0, 0});
    Vemtra::TransferPlayerTo sendAway;
    sendAway.set_playerid(victim);
    sendAway.set_regionid(NEIGHBOUR_ID);
    Vemtra::CoordinatorWelcome resetClock;
    resetClock.set_timestamp(nowMs() + 3600 * 1000);
    const google::protobuf::Message* orders[] = {&destroy, &move, &appear, &takeVictim, &takeGhost, &sendAway,
                                                 &resetClock};

    typedef std::function<void(const google::protobuf::Message&)> Send;
    const struct {
        const char* name;
        Send send;
    } channels[] = {
        {"a player's own connection", [&](const google::protobuf::Message& m) { a.sendTcp(m); }},
        {"a player's datagrams", [&](const google::protobuf::Message& m) { a.sendDatagram(peers::frameOf(m)); }},
        {"a watcher's connection", [&](const google::protobuf::Message& m) { w.sendTcp(m, arena.port()); }},
        {"a watcher's datagrams",
         [&](const google::protobuf::Message& m) { w.sendDatagram(peers::frameOf(m), arena.port()); }},
        {"a connection that never logged in", [&](const google::protobuf::Message& m) { stranger->sendMessage(m); }},
        {"datagrams with a qport nobody has",
         [&](const google::protobuf::Message& m) {
             strangerUdp.sendTo(arena.port(), peers::datagramOf(NOBODYS_QPORT, peers::frameOf(m)));
         }},
    };
    const size_t firstAfter = a.received().size();
    for (const auto& channel : channels) {
        SCOPED_TRACE(channel.name);
        for (const google::protobuf::Message* m : orders)
            channel.send(*m);
        arena.pumpFor(0.5, everyone);

        EXPECT_FALSE(toldDestroyed(a, victim) || toldDestroyed(b, victim)) << "bob lives on";
        ASSERT_EQ(a.objects.count(victim), 1u);
        EXPECT_LT(distance(a.objects.at(victim).position(), arena.spawn()), 0.05) << "bob did not move";
        EXPECT_FALSE(anyRecord(b, peers::ConnectToNearByFrame)) << "bob was not sent away";
        EXPECT_EQ(a.objects.count(ghost) + a.objects.count(ghostByTransfer), 0u) << "no ghost appeared";
    }
    // Every player's pose goes out at least once a second, stamped with the clock it was given.
    size_t updates = 0, offTheClock = 0;
    for (size_t i = firstAfter; i < a.received().size(); ++i) {
        const Record& r = a.received()[i];
        if (r.type != peers::ObjectUpdateFrame || !r.message)
            continue;
        ++updates;
        offTheClock += msApart(r.as<Vemtra::ObjectUpdate>().timestamp(), nowMs()) > 30000;
    }
    EXPECT_GT(updates, 2u) << "alice still gets updates";
    EXPECT_EQ(offTheClock, 0u) << "updates stamped more than 30 s off the coordinator's clock";
    EXPECT_TRUE(steersAndIsSeen(arena, b, a, everyone)) << "bob still steers and alice sees it";
    Objects told = expectServing(arena, 2, 1, everyone);
    EXPECT_EQ(told.size(), 2u) << "alice and bob, no ghost, no replica";
}

// ------------------------------------------------------------------------------------------------
// 4. A NearServer login forged for the linked neighbour's id, the server's own and ids outside
// the table.

TEST(HostileInput, AForgedNeighbourLoginIsIgnoredAndTheRealLinkKeepsCarryingHandOvers) {
    Arena arena;
    arena.coordinator.spawnPosition = Vec3{420, 0, 0};  // 20 from the border with the neighbour
    ASSERT_TRUE(arena.start()) << arena.outputTail();
    ScriptedClient a("alice");
    a.followConnectToNearBy = false;
    ASSERT_TRUE(joinAlive(arena, a));

    const struct {
        const char* name;
        uint32_t serverId;
    } forgeries[] = {
        {"the linked neighbour's id", NEIGHBOUR_ID},
        {"the server's own id", SERVER_ID},
        {"an id outside the table", 2},
        {"the largest id", 0xffffffff},
    };
    std::vector<std::unique_ptr<ScriptedNeighbour>> forgers;
    Peers all = {&a};
    for (const auto& f : forgeries) {
        forgers.emplace_back(new ScriptedNeighbour(f.serverId, 0x4242));
        ASSERT_TRUE(forgers.back()->connectTo(arena.port(), 3)) << f.name;
        all.push_back(forgers.back().get());
    }
    arena.pumpFor(1, all);
    // Each forger then gives orders as a neighbour would: alice destroyed, a player taken over.
    const uint64_t ghost = 0x7700000001;
    for (auto& forger : forgers) {
        Vemtra::ObjectDestroy destroy;
        destroy.set_id(a.id);
        forger->send(destroy);
        forger->send(handOver(ghost, "ghost", Vec3{600, 0, 0}));
    }
    arena.pumpFor(1, all);
    for (size_t i = 0; i < forgers.size(); ++i) {
        SCOPED_TRACE(forgeries[i].name);
        EXPECT_FALSE(forgers[i]->linked) << "no ServerWelcome for a forger";
        EXPECT_EQ(forgers[i]->received().size(), 0u) << "nothing at all for a forger";
    }
    EXPECT_FALSE(toldDestroyed(a, a.id));
    EXPECT_EQ(a.objects.count(ghost), 0u);
    EXPECT_FALSE(arena.printed("got control over player \\(id:" + hexId(ghost) + "\\)"));

    // The real link: the neighbour's hand-over is taken, alice's client hears of the player...
    const uint64_t nina = 0x99;
    arena.neighbour.send(handOver(nina, "nina", Vec3{600, 50, 0}));
    EXPECT_TRUE(arena.waitForLine("\\] got control over player \\(id:" + hexId(nina) + "\\)$", 3, all));
    EXPECT_TRUE(arena.pumpUntil([&] { return a.objects.count(nina) == 1; }, 3, all));
    // ... and alice, flying across the border, gets a replica on the neighbour's side and is then
    // handed over to it, over its link.
    const Record* handed = nullptr;
    auto handedOver = [&] {
        handed = findRecord(arena.neighbour, peers::TransferControlFrame,
                            [&](const Record& r) { return r.as<Vemtra::TransferControl>().id() == a.id; });
        return handed != nullptr;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!handedOver() && std::chrono::steady_clock::now() < deadline) {
        a.sendClientUpdate(THRUST_LEFT);
        arena.pumpUntil(handedOver, 0.033, all);
    }
    ASSERT_NE(handed, nullptr) << "alice was never handed over";
    EXPECT_EQ(handed->link, arena.neighbour.peerLink) << "over the neighbour's own link";
    EXPECT_NE(findRecord(arena.neighbour, peers::ObjectInfoFrame,
                         [&](const Record& r) { return r.as<Vemtra::ObjectInfo>().id() == a.id; }),
              nullptr)
        << "a replica of alice first";
    for (size_t i = 0; i < forgers.size(); ++i)
        EXPECT_EQ(forgers[i]->received().size(), 0u) << forgeries[i].name;
    // Nina, waiting for her client, is the one player left; alice's client watches.
    expectServing(arena, 1, 1, all);
}

// ------------------------------------------------------------------------------------------------
// 5. Logins on connections that are already bound, and logins by datagram.

TEST(HostileInput, ALoginOnABoundConnectionOrByDatagramIsIgnored) {
    Arena arena;
    ASSERT_TRUE(arena.start()) << arena.outputTail();
    ScriptedClient a("alice"), w("walter");
    ASSERT_TRUE(joinAlive(arena, a));
    ASSERT_TRUE(joinAsWatcher(arena, w, {&a}));
    const Peers everyone = {&a, &w};
    const uint64_t aliceId = a.id;
    const uint32_t aliceQport = a.qport;
    UdpLink stranger;

    const Vemtra::Login logins[] = {login(FIRST), login(ADDITIONAL, 0, aliceQport),
                                    login(NEAR_SERVER, NEIGHBOUR_ID, 0x4242)};
    typedef std::function<void(const google::protobuf::Message&)> Send;
    const struct {
        const char* name;
        Send send;
    } channels[] = {
        {"a player's connection", [&](const google::protobuf::Message& m) { a.sendTcp(m); }},
        {"a watcher's connection", [&](const google::protobuf::Message& m) { w.sendTcp(m, arena.port()); }},
        {"the neighbour's link", [&](const google::protobuf::Message& m) { arena.neighbour.send(m); }},
        {"a player's datagrams", [&](const google::protobuf::Message& m) { a.sendDatagram(peers::frameOf(m)); }},
        {"datagrams with a qport nobody has",
         [&](const google::protobuf::Message& m) {
             stranger.sendTo(arena.port(), peers::datagramOf(NOBODYS_QPORT, peers::frameOf(m)));
         }},
    };
    for (const auto& channel : channels) {
        SCOPED_TRACE(channel.name);
        for (const Vemtra::Login& l : logins)
            channel.send(l);
        arena.pumpFor(0.3, everyone);
        EXPECT_EQ(arena.askUntil("players", 1, everyone), "1") << "no new player";
        EXPECT_EQ(arena.askUntil("watchers", 1, everyone), "1") << "no new watcher";
    }
    EXPECT_EQ(a.count(peers::WelcomeFrame), 1u) << "alice was welcomed once";
    EXPECT_EQ(a.id, aliceId);
    EXPECT_EQ(a.qport, aliceQport);
    EXPECT_EQ(w.count(peers::WelcomeFrame), 0u);
    EXPECT_EQ(arena.neighbour.count(peers::ServerWelcomeFrame), 1u) << "the neighbour was welcomed once";
    EXPECT_EQ(a.count(peers::ServerWelcomeFrame) + w.count(peers::ServerWelcomeFrame), 0u);

    // Every connection is still what it was: alice steers and the watcher sees it; the neighbour's
    // hand-over is taken.
    EXPECT_TRUE(steersAndIsSeen(arena, a, w, everyone)) << "alice steers, walter watches";
    const uint64_t nina = 0x99;
    arena.neighbour.send(handOver(nina, "nina", Vec3{600, 50, 0}));
    EXPECT_TRUE(arena.waitForLine("\\] got control over player \\(id:" + hexId(nina) + "\\)$", 3, everyone));
    Objects told = expectServing(arena, 2, 1, everyone);
    EXPECT_EQ(told.size(), 2u) << "alice and nina, nobody else";
}

// ------------------------------------------------------------------------------------------------
// 6. A client that never reads while broadcasts pile up.

TEST_F(HostileInputTwoPlayers, AClientThatNeverReadsIsCutOffAtItsCapWhileTheGameGoesOn) {
    a.recordLimit = b.recordLimit = 1000;

    // The sloth logs in and never reads again.
    ScriptedClient sloth("sloth");
    ASSERT_TRUE(sloth.loginFirst(arena.port(), 5));
    uint64_t slothId = 0;
    ASSERT_TRUE(arena.pumpUntil([&] {
        for (const auto& o : a.objects)
            if (o.second.playerdata().name() == "sloth")
                slothId = o.first;
        return slothId != 0;
    }, 5, players));

    // Clients with long names come and go; the ObjectInfo of each arrival, 60 kB, goes to every
    // client's connection.
    Vemtra::Login longName;
    longName.set_logintype(FIRST);
    longName.set_name(std::string(60000, 'n'));
    const std::string arrival = peers::frameOf(longName);
    const uint32_t attackStart = nowMs();
    const std::string cutOff = "\\] TCP connection to 127\\.0\\.0\\.1 has [0-9]+ bytes unsent, shutting it down$";
    int arrivals = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!arena.printed(cutOff) && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 5; ++i, ++arrivals) {
            std::unique_ptr<TcpLink> passer = TcpLink::connect("127.0.0.1", arena.port(), 3);
            ASSERT_TRUE(passer);
            passer->send(arrival);
        }
        arena.pumpFor(0.05, players);
    }
    ASSERT_TRUE(arena.printed(cutOff)) << "after " << arrivals << " arrivals";
    // Cut off when the next packet, here at most one 60 kB frame, would take it past 4 MiB.
    std::smatch unsent;
    const std::string line = arena.firstLine(cutOff);
    ASSERT_TRUE(std::regex_search(line, unsent, std::regex("has ([0-9]+) bytes")));
    const long long queued = std::stoll(unsent[1].str());
    EXPECT_LE(queued, 4 << 20);
    EXPECT_GT(queued, (4 << 20) - 64 * 1024);
    EXPECT_TRUE(arena.pumpUntil([&] { return toldDestroyed(a, slothId) && toldDestroyed(b, slothId); }, 3, players))
        << "the others are told the sloth's player is gone";
    // Reading at last, the sloth gets what was sent before the cut, and then the end of the stream.
    sloth.recordLimit = 10;
    EXPECT_TRUE(arena.pumpUntil([&] { return !sloth.isConnectedTo(arena.port()); }, 10, {&a, &b, &sloth}));
    arena.pumpFor(2.2, players);  // two more measurement rows
    std::vector<double> rates = arena.frameRatesAfter(attackStart);
    ASSERT_GE(rates.size(), 2u);
    std::string rateText;
    for (size_t i = 0; i < rates.size(); ++i) {
        // A frame loop held up by the sloth would stop; a busy machine costs a few frames.
        EXPECT_GE(rates[i], 15) << "frames per second in the " << i + 1 << ". second of the attack and after";
        rateText += " " + std::to_string(static_cast<int>(rates[i]));
    }

    EXPECT_TRUE(a.isConnectedTo(arena.port()));
    EXPECT_TRUE(b.isConnectedTo(arena.port()));
    EXPECT_TRUE(steersAndIsSeen(arena, a, b, players)) << "alice steers and bob sees it";
    Objects told = expectServing(arena, 2, 0, players);
    EXPECT_EQ(told.size(), 2u) << "alice and bob, nobody else";
    std::printf("The sloth was cut off with %lld bytes unsent after %d arrivals of 60 kB; frames per second:%s\n",
                queued, arrivals, rateText.c_str());
}

// ------------------------------------------------------------------------------------------------
// 7. A name so long that the player's Welcome and ObjectInfo cannot be framed (a 16-bit length).

TEST_F(HostileInputTwoPlayers, ANameTooLongToBeSentOnCorruptsNoOtherClientsStream) {

    // The login fits in a frame; what the server would send about the player does not.
    Vemtra::Login longName;
    longName.set_logintype(FIRST);
    longName.set_name(std::string(65500, 'L'));
    std::unique_ptr<TcpLink> boaster = TcpLink::connect("127.0.0.1", arena.port(), 3);
    ASSERT_TRUE(boaster);
    boaster->send(peers::frameOf(longName));
    EXPECT_TRUE(arena.waitForLine("\\] Message type 43 too long to frame \\([0-9]+ bytes\\)$", 3, players));

    // Carol, logging in next, is seen by the others: their streams are still in step.
    ScriptedClient c("carol");
    ASSERT_TRUE(c.loginFirst(arena.port(), 5));
    Peers all = {&a, &b, &c};
    auto carolSeenBy = [&](const ScriptedClient& viewer) {
        for (const auto& o : viewer.objects)
            if (o.second.playerdata().name() == "carol")
                return true;
        return false;
    };
    EXPECT_TRUE(arena.pumpUntil([&] { return c.qport != 0 && carolSeenBy(a) && carolSeenBy(b); }, 5, all));
    for (const ScriptedClient* viewer : {&a, &b, &c}) {
        SCOPED_TRACE(viewer->name);
        for (const Record& r : viewer->received())
            EXPECT_TRUE(r.message) << "a frame of type " << int(r.type) << " that does not parse";
        EXPECT_EQ(viewer->objects.size(), 3u) << "alice, bob and carol; the long name is never sent";
    }
    // The boaster is told of the others, and gets no Welcome: that cannot be framed either.
    while (boaster->receiveSome(0.2)) {
    }
    for (peers::Frame frame; boaster->nextFrame(frame);) {
        EXPECT_TRUE(peers::parseFrame(frame).message) << "a frame of type " << int(frame.type) << " that does not parse";
        EXPECT_NE(frame.type, peers::WelcomeFrame);
    }
    EXPECT_TRUE(steersAndIsSeen(arena, a, b, all)) << "alice steers and bob sees it";
    expectServing(arena, 4, 0, all);
}

// ------------------------------------------------------------------------------------------------
// 8. A client that logs out as if it were only watching, and never comes back.

TEST_F(HostileInputTwoPlayers, APlayerWhoseClientLogsOutAndNeverReturnsIsRemovedAfterFifteenSeconds) {

    // Three times, by its connection and by datagram: the player waits for its client once.
    Vemtra::Logout logout;
    logout.set_logoutastype(1);  // as a watcher
    const auto loggedOut = std::chrono::steady_clock::now();
    a.sendTcp(logout);
    a.sendTcp(logout);
    a.sendDatagram(peers::frameOf(logout));
    EXPECT_TRUE(arena.waitForLine("\\] Got wrong logout from client \\(id:" + hexId(a.id) + "\\)", 3, players));
    EXPECT_EQ(arena.askUntil("players", 2, players), "2") << "the player waits for its client";

    ASSERT_TRUE(arena.pumpUntil([&] { return toldDestroyed(b, a.id); }, 20, players))
        << "bob is told alice's player is gone";
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - loggedOut).count();
    EXPECT_GT(waited, 14.5);
    EXPECT_LT(waited, 18);
    std::printf("Removed %.1f s after the logout\n", waited);
    EXPECT_EQ(arena.countOf("Removing player \\(id:" + hexId(a.id) + "\\): its client did not connect in time"), 1u);
    Objects told = expectServing(arena, 1, 0, players);
    EXPECT_EQ(told.count(a.id), 0u);
    EXPECT_EQ(told.count(b.id), 1u);
}

}  // namespace
