// Whole region-server processes on loopback with a scripted coordinator and scripted game clients:
// logging in and being revived, steering, hand-over across a region border, disconnecting, and the
// coordinator going away and coming back. Every run has its own folder and free ports, no console,
// and a two-minute time limit as a backstop; every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "Object.pb.h"
#include "peers/ScriptedClient.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ScriptedNeighbour.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using peers::Record;
using peers::distance;
using peers::hexId;
using peers::ScriptedClient;
using peers::ScriptedCoordinator;
using peers::ScriptedPeer;
using peers::ServerProcess;
using peers::Vec3;

// Booster bits as the client sends them.
const uint32_t THRUST_FORWARD = 0x1;  // +z
const uint32_t THRUST_LEFT = 0x4;     // -x
const uint32_t THRUST_UP = 0x10;      // +y
const uint32_t THRUST_DOWN = 0x20;    // -y
const uint32_t BRAKE = 1u << 29;
const uint32_t FIRE = 1u << 30;

// Columns of a measurement row.
enum Column { Timestamp = 0, Players = 25, Watchers = 26, FramesPerSecond = 30, Replicas = 38, RowFields = 42 };

// Regions side by side along x, their servers, and the coordinator they log in to.
class Cluster {
public:
    Cluster(int count, float width) : Cluster(peers::regionsInARow(count, width)) {}

    // Any regions; `grid` replaces the file's grid line, which only sizes the table.
    explicit Cluster(std::vector<peers::RegionEntry> regions, const std::string& grid = "")
        : regions_(std::move(regions)) {
        peers::writeRegionConfig(config_, regions_);
        if (!grid.empty()) {
            std::string text = testsupport::readFile(config_);
            testsupport::writeFile(config_, grid + text.substr(text.find('\n')));
        }
        servers_.resize(regions_.size());
        startCoordinator();
    }

    void startCoordinator() { coordinator.reset(new ScriptedCoordinator(coordPort_)); }
    void stopCoordinator() { coordinator.reset(); }

    // Starts every server and waits until each has logged in at the coordinator and every link
    // between neighbours stands.
    bool startAll(double seconds = 20) {
        for (size_t id = 0; id < regions_.size(); ++id)
            start(static_cast<int>(id));
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
        for (size_t id = 0; id < regions_.size(); ++id) {
            if (!coordinator->waitForServer(static_cast<uint32_t>(id), left(deadline)))
                return false;
            if (id + 1 < regions_.size() &&
                !waitForLine(static_cast<int>(id), "Server connected \\(id:" + std::to_string(id + 1) + "\\)$",
                             left(deadline)))
                return false;
        }
        return true;
    }

    void start(int id) {
        const peers::RegionEntry& r = regions_.at(static_cast<size_t>(id));
        std::vector<std::string> argv = {REGION_SERVER_BINARY,
                                         "--port=" + std::to_string(r.port),
                                         "--server-id=" + std::to_string(id),
                                         "--configfile=" + config_,
                                         "--coord-host=127.0.0.1",
                                         "--coord-port=" + std::to_string(coordPort_),
                                         "--enable-console=0",
                                         "--log=1",
                                         "--stats=" + statsFile(id),
                                         "--timelimit=2"};
        servers_[static_cast<size_t>(id)].reset(new ServerProcess(argv, dir_));
    }

    int port(int id) const { return regions_.at(static_cast<size_t>(id)).port; }
    int coordinatorPort() const { return coordPort_; }
    ServerProcess& server(int id) { return *servers_.at(static_cast<size_t>(id)); }

    // Lets the coordinator and the given clients read and answer, and reads the servers' output,
    // until `done` holds; false if the time ran out first.
    bool pumpUntil(const std::vector<ScriptedPeer*>& clients, const std::function<bool()>& done, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto nextDrain = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (coordinator)
                coordinator->pump(0.002);
            for (ScriptedPeer* c : clients)
                c->pump(0.002);
            if (std::chrono::steady_clock::now() >= nextDrain) {
                drainOutput();
                nextDrain = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            }
        }
        return true;
    }

    void pumpFor(const std::vector<ScriptedPeer*>& clients, double seconds) {
        pumpUntil(clients, [] { return false; }, seconds);
    }

    // A server's output line matching the pattern, while the peers are pumped.
    bool waitForLine(int id, const std::string& pattern, double seconds,
                     const std::vector<ScriptedPeer*>& clients = {}) {
        return pumpUntil(clients, [&] { return server(id).waitForLine(pattern, 0.002); }, seconds);
    }

    size_t countLines(int id, const std::string& pattern) {
        server(id).waitForLine("^\x01$", 0.01);  // reads what has come
        std::regex re(pattern);
        size_t n = 0;
        for (const std::string& line : server(id).lines())
            n += std::regex_search(line, re);
        return n;
    }

    // The complete measurement rows of a server so far, as numbers.
    std::vector<std::vector<double>> rows(int id) {
        std::istringstream text(testsupport::readFile(statsFile(id)));
        std::vector<std::vector<double>> complete;
        for (std::string line; std::getline(text, line);) {
            std::vector<double> fields;
            std::istringstream row(line);
            for (std::string field; std::getline(row, field, ',');)
                fields.push_back(std::atof(field.c_str()));
            if (fields.size() == RowFields && line.find("Timestamp") == std::string::npos)
                complete.push_back(fields);
        }
        return complete;
    }

    // The last complete measurement row of a server, as numbers; empty before the first.
    std::vector<double> lastRow(int id) {
        std::vector<std::vector<double>> all = rows(id);
        return all.empty() ? std::vector<double>() : all.back();
    }

    // Players, watchers and replicas of a server's last measurement row, for failure messages.
    std::string counts(int id) {
        std::vector<double> row = lastRow(id);
        if (row.empty())
            return "no row yet";
        std::ostringstream text;
        text << "players " << row[Players] << ", watchers " << row[Watchers] << ", replicas " << row[Replicas];
        return text.str();
    }

    // Waits until a server's last measurement row shows these values.
    bool waitForCounts(int id, const std::vector<std::pair<Column, double>>& expected,
                       const std::vector<ScriptedPeer*>& clients, double seconds = 5) {
        return pumpUntil(clients,
                         [&] {
                             std::vector<double> row = lastRow(id);
                             if (row.empty())
                                 return false;
                             for (const auto& e : expected)
                                 if (row[e.first] != e.second)
                                     return false;
                             return true;
                         },
                         seconds);
    }

    std::unique_ptr<ScriptedCoordinator> coordinator;

private:
    static double left(std::chrono::steady_clock::time_point deadline) {
        return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    }

    std::string statsFile(int id) const { return dir_ + "/stats-" + std::to_string(id) + ".csv"; }

    void drainOutput() {
        for (auto& s : servers_)
            if (s)
                s->waitForLine("^\x01$", 0.001);
    }

    std::string dir_ = testsupport::makeTempDir();
    std::string config_ = dir_ + "/regions.cfg";
    int coordPort_ = testsupport::freePort();
    std::vector<peers::RegionEntry> regions_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// The client sees its own player alive at that point, as the coordinator returned it.
bool aliveAt(const ScriptedClient& c, const Vec3& at) {
    auto own = c.objects.find(c.id);
    return c.id != 0 && own != c.objects.end() && own->second.playerdata().health() > 0 &&
           distance(own->second.position(), at) < 0.5;
}

// Logs a client in at a server; its first datagram lets the server hand the dead new player to the
// coordinator, which returns it alive at its spawn point.
bool joinAlive(Cluster& cluster, ScriptedClient& c, int serverId, std::vector<ScriptedPeer*> others = {}) {
    if (!c.loginFirst(cluster.port(serverId), 5))
        return false;
    others.push_back(&c);
    if (!cluster.pumpUntil(others, [&] { return c.qport != 0; }, 5))
        return false;
    c.sendClientUpdate();
    Vec3 spawn = cluster.coordinator->spawnPosition;
    return cluster.pumpUntil(others, [&] { return aliveAt(c, spawn); }, 10);
}

// Sends a ClientUpdate about every 33 ms, as a steering client does, until `done` holds.
bool steerUntil(Cluster& cluster, ScriptedClient& c, uint32_t boosters, const std::vector<ScriptedPeer*>& peers,
                const std::function<bool()>& done, double seconds, int64_t serial = -1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        c.sendClientUpdate(boosters, peers::Quat(), serial);
        cluster.pumpUntil(peers, done, 0.033);
    }
    return true;
}

// The same for a while.
void steerFor(Cluster& cluster, ScriptedClient& c, uint32_t boosters, const std::vector<ScriptedPeer*>& peers,
              double seconds) {
    steerUntil(cluster, c, boosters, peers, [] { return false; }, seconds);
}

const Record* findRecord(const ScriptedPeer& peer, uint8_t type, const std::function<bool(const Record&)>& match) {
    for (const Record& r : peer.received())
        if (r.type == type && r.message && match(r))
            return &r;
    return nullptr;
}

// ------------------------------------------------------------------------------------------------
// 1. Log in, handed to the coordinator, revived, steered; pings answered.

TEST(EndToEnd, ANewPlayerIsRevivedByTheCoordinatorAndSteersWhileOthersSeeIt) {
    Cluster cluster(1, 200);  // x in (0, 200], centre (100, 0, 0)
    cluster.coordinator->spawnPosition = Vec3{60, 10, 0};
    ASSERT_TRUE(cluster.startAll());
    ScriptedCoordinator& coordinator = *cluster.coordinator;

    ScriptedClient a("alice");
    ASSERT_TRUE(a.loginFirst(cluster.port(0), 5));
    ASSERT_TRUE(cluster.pumpUntil({&a}, [&] { return a.qport != 0; }, 5));
    EXPECT_EQ(a.qport, 2u) << "the first qport after the server's own";
    // Dead until the client has both a connection and a datagram address.
    cluster.pumpFor({&a}, 0.5);
    EXPECT_EQ(coordinator.count(peers::TransferControlFrame), 0u);

    a.sendClientUpdate();
    const Record* handed = nullptr;
    ASSERT_TRUE(cluster.pumpUntil({&a}, [&] {
        return (handed = findRecord(coordinator, peers::TransferControlFrame, [](const Record&) { return true; }));
    }, 5));
    const auto& dead = handed->as<Vemtra::TransferControl>();
    EXPECT_EQ(dead.id(), a.id);
    EXPECT_EQ(dead.playerinfo().qport(), a.qport);
    EXPECT_EQ(dead.playerinfo().host(), "127.0.0.1");
    EXPECT_EQ(dead.objectinfo().playerdata().name(), "alice");
    ASSERT_TRUE(cluster.pumpUntil({&a}, [&] { return aliveAt(a, coordinator.spawnPosition); }, 5));
    EXPECT_TRUE(cluster.waitForLine(0, "Sending transfer control of \\(id:" + hexId(a.id) + "\\) to coordinator", 1));
    EXPECT_TRUE(cluster.waitForLine(0, "\\] got control \\(id:" + hexId(a.id) + "\\)$", 1));
    EXPECT_TRUE(cluster.waitForLine(0, "\\] got control over player \\(id:" + hexId(a.id) + "\\)$", 1));
    EXPECT_TRUE(cluster.waitForLine(0, "\\] with health \\(hp:100\\.000000\\)$", 1));

    ScriptedClient b("bob");
    ASSERT_TRUE(joinAlive(cluster, b, 0, {&a}));
    EXPECT_EQ(b.qport, 3u);

    // Alice thrusts forward; both clients follow her player by its updates.
    auto aliceAt = [&](const ScriptedClient& viewer) { return viewer.objects.at(a.id).position(); };
    ASSERT_TRUE(steerUntil(cluster, a, THRUST_FORWARD, {&a, &b}, [&] { return aliceAt(b).z() > 5; }, 10, 42))
        << "bob never saw alice move";
    EXPECT_GT(aliceAt(a).z(), 0);
    EXPECT_NEAR(aliceAt(b).x(), 60, 0.5);
    const Record* echoed = findRecord(a, peers::ObjectUpdateFrame, [&](const Record& r) {
        const auto& u = r.as<Vemtra::ObjectUpdate>();
        return r.link == Record::Datagram && u.id() == a.id && u.latency_serial_num() == 42;
    });
    EXPECT_NE(echoed, nullptr) << "updates about alice carry her last latency serial";

    a.sendPing(7);
    EXPECT_TRUE(cluster.pumpUntil({&a, &b}, [&] {
        return findRecord(a, peers::PongFrame, [](const Record& r) {
                   return r.link == Record::Datagram && r.as<Vemtra::Pong>().ping_serial_num() == 7;
               }) != nullptr;
    }, 3));
    EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 2}, {Watchers, 0}}, {&a, &b})) << cluster.counts(0);
}

// The coordinator returns players to the server their clients are connected to, naming each client's
// host by another address than the one its connection comes from (as for a client whose datagrams
// leave by another interface). The players keep their connections: 20 s later, past the 15 s a
// player waits for a client that is not here, both still steer and see each other, and no client
// was told of a player's end.
TEST(EndToEnd, PlayersRevivedWithAHostOtherThanTheirConnectionsKeepPlaying) {
    Cluster cluster(1, 200);
    cluster.coordinator->spawnPosition = Vec3{60, 10, 0};
    cluster.coordinator->reviveHost = "127.0.0.2";
    ASSERT_TRUE(cluster.startAll());
    ScriptedClient a("alice"), b("bob");
    ASSERT_TRUE(joinAlive(cluster, a, 0));
    ASSERT_TRUE(joinAlive(cluster, b, 0, {&a}));
    ASSERT_TRUE(cluster.waitForLine(0, "\\] got control over player \\(id:" + hexId(b.id) + "\\)$", 1, {&a, &b}));

    steerFor(cluster, a, 0, {&a, &b}, 20);

    auto heightOf = [](const ScriptedClient& viewer, uint64_t id) { return viewer.objects.at(id).position().y(); };
    for (ScriptedClient* mover : {&a, &b}) {
        ScriptedClient* viewer = mover == &a ? &b : &a;
        SCOPED_TRACE(mover->name);
        ASSERT_TRUE(viewer->objects.count(mover->id)) << viewer->name << " was told the player is gone";
        const float start = heightOf(*viewer, mover->id);
        EXPECT_TRUE(steerUntil(cluster, *mover, THRUST_UP, {&a, &b},
                               [&] { return heightOf(*viewer, mover->id) > start + 2; }, 10));
        for (ScriptedClient* told : {&a, &b})
            EXPECT_EQ(findRecord(*told, peers::ObjectDestroyFrame, [&](const Record& r) {
                          return r.as<Vemtra::ObjectDestroy>().id() == mover->id;
                      }),
                      nullptr) << told->name << " was sent an ObjectDestroy";
    }
    EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 2}, {Watchers, 0}}, {&a, &b})) << cluster.counts(0);
}

// ------------------------------------------------------------------------------------------------
// 4. A client disconnects.

TEST(EndToEnd, ADisconnectedPlayerIsRemovedAndEveryOtherClientTold) {
    Cluster cluster(1, 200);
    cluster.coordinator->spawnPosition = Vec3{60, 10, 0};
    ASSERT_TRUE(cluster.startAll());
    ScriptedClient a("alice"), b("bob"), c("carol");
    ASSERT_TRUE(joinAlive(cluster, a, 0));
    ASSERT_TRUE(joinAlive(cluster, b, 0, {&a}));
    ASSERT_TRUE(joinAlive(cluster, c, 0, {&a, &b}));
    ASSERT_TRUE(b.objects.count(a.id) && c.objects.count(a.id));
    ASSERT_TRUE(cluster.waitForCounts(0, {{Players, 3}, {Watchers, 0}}, {&a, &b, &c})) << cluster.counts(0);

    a.disconnect(cluster.port(0));
    for (ScriptedClient* other : {&b, &c}) {
        SCOPED_TRACE(other->name);
        EXPECT_TRUE(cluster.pumpUntil({&b, &c}, [&] {
            return findRecord(*other, peers::ObjectDestroyFrame, [&](const Record& r) {
                       return r.link != Record::Datagram && r.as<Vemtra::ObjectDestroy>().id() == a.id;
                   }) != nullptr;
        }, 5));
        EXPECT_EQ(other->objects.count(a.id), 0u);
        EXPECT_EQ(other->objects.count(other->id), 1u);
    }
    EXPECT_TRUE(cluster.waitForLine(0, "\\] Player Disconnected\\.$", 2));
    EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 2}, {Watchers, 0}}, {&b, &c})) << cluster.counts(0);
}

// ------------------------------------------------------------------------------------------------
// 2. Hand-over across the border of a 2x1x1 grid.

TEST(EndToEnd, APlayerCrossingTheBorderIsHandedOverWithItsIdAndQport) {
    struct Case {
        const char* name;
        bool watchesFirst;  // the client follows the order to watch the neighbour before crossing
    };
    for (const Case& c : {Case{"already watching the neighbour", true}, Case{"not watching it yet", false}}) {
        SCOPED_TRACE(c.name);
        Cluster cluster(2, 100);  // region 0: x in (0, 100], region 1: x in (100, 200]
        cluster.coordinator->spawnPosition = Vec3{96, 0, 0};
        cluster.coordinator->spawnVelocity = Vec3{2, 0, 0};
        ASSERT_TRUE(cluster.startAll());
        ScriptedClient a("alice");
        a.followConnectToNearBy = c.watchesFirst;
        ASSERT_TRUE(joinAlive(cluster, a, 0));
        const uint64_t id = a.id;
        const uint32_t qport = a.qport;
        if (c.watchesFirst) {
            ASSERT_TRUE(cluster.pumpUntil({&a}, [&] { return a.isConnectedTo(cluster.port(1)); }, 3));
            ASSERT_TRUE(cluster.waitForCounts(1, {{Players, 0}, {Watchers, 1}}, {&a})) << cluster.counts(1);
        }

        // Crossing x = 100 about two seconds after the revival.
        ASSERT_TRUE(cluster.waitForLine(1, "\\] got control over player \\(id:" + hexId(id) + "\\)$", 8, {&a}));
        EXPECT_TRUE(cluster.waitForLine(0, "\\] Chaning active region for player \\(id:" + hexId(id) + "\\)$", 3, {&a}));
        if (c.watchesFirst) {
            EXPECT_TRUE(cluster.pumpUntil({&a}, [&] { return a.masterPort == cluster.port(1); }, 3))
                << "told to make the neighbour its master";
        } else {
            // Told to make the neighbour its master, it comes now.
            ASSERT_TRUE(cluster.pumpUntil({&a}, [&] {
                return findRecord(a, peers::ConnectToNearByFrame, [&](const Record& r) {
                           return r.as<Vemtra::ConnectToNearBy>().isyournewmaster();
                       }) != nullptr;
            }, 3));
            ASSERT_TRUE(a.loginAdditional(cluster.port(1), 5));
            a.masterPort = cluster.port(1);
            a.sendClientUpdate();
            char line[128];
            snprintf(line, sizeof line,
                     "Yay we found a client for a player \\(id:%s\\) \\(qport: %x 127\\.0\\.0\\.1\\)",
                     hexId(id).c_str(), qport);
            EXPECT_TRUE(cluster.waitForLine(1, line, 3, {&a}));
        }

        // The player keeps its id, and its qport steers it on the new server.
        ASSERT_TRUE(steerUntil(cluster, a, THRUST_UP, {&a}, [&] {
            return a.objects.count(id) && a.objects.at(id).position().y() > 3 && a.objects.at(id).position().x() > 100;
        }, 10)) << "steering on the new server";
        EXPECT_EQ(a.id, id);
        EXPECT_EQ(findRecord(a, peers::ObjectDestroyFrame, [&](const Record& r) {
                      return r.as<Vemtra::ObjectDestroy>().id() == id;
                  }),
                  nullptr);
        // The new server owns it with the client attached; the old one keeps a replica and the
        // client's connection as a watcher.
        EXPECT_TRUE(cluster.waitForCounts(1, {{Players, 1}, {Watchers, 0}}, {&a})) << cluster.counts(1);
        EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 0}, {Watchers, 1}, {Replicas, 1}}, {&a})) << cluster.counts(0);
    }
}

// Region 0's host is configured as 127.0.0.2 while its server's link comes from 127.0.0.1 (the
// kernel picks the source address, as on a host with several interfaces): server 1 refuses the
// NearServer login, and the refused connection stays open until the idle rule closes it. Control
// handed over on it would be ignored there and the player lost on both servers. The player flying
// into region 1 is held at the border instead, and keeps playing on server 0.
TEST(EndToEnd, APlayerIsNotHandedOverOnALinkWhoseLoginTheNeighbourRefused) {
    std::vector<peers::RegionEntry> regions = peers::regionsInARow(2, 100);
    regions[0].host = "127.0.0.2";
    Cluster cluster(regions);
    cluster.coordinator->spawnPosition = Vec3{96, 0, 0};
    cluster.coordinator->spawnVelocity = Vec3{2, 0, 0};
    cluster.start(0);
    cluster.start(1);
    ASSERT_TRUE(cluster.coordinator->waitForServer(0, 10));
    ASSERT_TRUE(cluster.coordinator->waitForServer(1, 10));
    ASSERT_TRUE(cluster.waitForLine(
        1, "\\] NearServer login for region 0 from 127\\.0\\.0\\.1, not from its host 127\\.0\\.0\\.2$", 10));
    ASSERT_TRUE(cluster.waitForLine(0, "\\] Connected to server\\(id:1\\)$", 1)) << "server 0 holds the link";

    ScriptedClient a("alice");
    ASSERT_TRUE(joinAlive(cluster, a, 0));
    // It reaches x = 100 two seconds after its revival, well within the refused link's 10 s.
    cluster.pumpFor({&a}, 2.5);
    const size_t seen = a.received().size();
    cluster.pumpFor({&a}, 3);

    EXPECT_EQ(cluster.countLines(0, "Chaning active region"), 0u);
    EXPECT_EQ(cluster.countLines(1, "Ignoring message type 51"), 0u);
    EXPECT_EQ(cluster.countLines(0, "\\] Server connected \\(id:1\\)$"), 0u) << "the login was refused";
    ASSERT_TRUE(a.objects.count(a.id));
    EXPECT_LE(a.objects.at(a.id).position().x(), 100.01f) << "held at the border";
    size_t ownUpdates = 0;
    for (size_t i = seen; i < a.received().size(); ++i) {
        const Record& r = a.received()[i];
        ownUpdates += r.type == peers::ObjectUpdateFrame && r.message && r.as<Vemtra::ObjectUpdate>().id() == a.id;
    }
    EXPECT_GE(ownUpdates, 2u) << "its own server keeps updating it";
    EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 1}, {Watchers, 0}}, {&a})) << cluster.counts(0);
    EXPECT_TRUE(cluster.waitForCounts(1, {{Players, 0}}, {&a})) << cluster.counts(1);
}

// Players whose clients logged out as watchers while the coordinator held them come back inside the
// neighbour's box. Without a client connection they cannot be handed over (the client could not be
// told), so the server tries again in every frame until they are removed, 15 s after the logouts;
// the line saying why is printed at most ten times a second for all of them together.
TEST(EndToEnd, PlayersLeftWithoutClientsInANeighboursBoxAreReportedAtMostTenTimesASecond) {
    Cluster cluster(2, 100);  // region 0: x in (0, 100], region 1: x in (100, 200]
    ASSERT_TRUE(cluster.startAll());
    cluster.coordinator->reviveDeadPlayers = false;
    cluster.coordinator->spawnPosition = Vec3{105, 0, 0};
    ScriptedClient a("alice"), b("bob");
    const std::vector<ScriptedPeer*> clients = {&a, &b};
    for (ScriptedClient* c : {&a, &b}) {
        ASSERT_TRUE(c->loginFirst(cluster.port(0), 5));
        ASSERT_TRUE(cluster.pumpUntil(clients, [&] { return c->qport != 0; }, 5));
        c->sendClientUpdate();
    }
    ASSERT_TRUE(cluster.pumpUntil(clients, [&] { return cluster.coordinator->count(peers::TransferControlFrame) == 2; },
                                  5));
    Vemtra::Logout logout;
    logout.set_logoutastype(1);  // Watcher
    for (ScriptedClient* c : {&a, &b}) {
        c->sendTcp(logout);
        const std::string loggedOut = "\\] Got wrong logout from client \\(id:" + hexId(c->id) + "\\)";
        ASSERT_TRUE(cluster.waitForLine(0, loggedOut, 3, clients));
    }
    for (const Record& r : cluster.coordinator->received())
        if (r.type == peers::TransferControlFrame)
            cluster.coordinator->send(0, cluster.coordinator->revive(r.as<Vemtra::TransferControl>()));

    const std::string stuck = "\\] Cannot transfer now as we lack tcpsocket to player to send change region to \\(id:";
    ASSERT_TRUE(cluster.waitForLine(0, stuck, 5, clients));
    const size_t before = cluster.countLines(0, stuck);
    const size_t heldBefore = cluster.countLines(0, "similar lines were held back");
    auto start = std::chrono::steady_clock::now();
    cluster.pumpFor(clients, 6);
    size_t lines = cluster.countLines(0, stuck) - before;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ten lines in each one-second window of the limiter that the interval touches; each frame of
    // each player would print one (about 29 a second for each).
    EXPECT_LE(lines, 10 * static_cast<size_t>(std::ceil(seconds) + 1)) << seconds << " s";
    EXPECT_GE(lines, 20u) << "still said, every second";
    EXPECT_GE(cluster.countLines(0, "similar lines were held back") - heldBefore, 4u);
    EXPECT_EQ(cluster.countLines(1, "got control over player"), 0u) << "neither was handed over";
}

// ------------------------------------------------------------------------------------------------
// 3. Shot dead and back, on the same server or on the other one.

TEST(EndToEnd, APlayerShotDeadComesBackWhereTheCoordinatorSendsIt) {
    struct Case {
        const char* name;
        int respawnServer;
        Vec3 respawnAt;
    };
    const Case cases[] = {{"on the same server", 0, Vec3{30, 0, 0}}, {"on the other server", 1, Vec3{150, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cluster cluster(2, 100);
        ASSERT_TRUE(cluster.startAll());
        ScriptedClient shooter("alice"), victim("bob");
        cluster.coordinator->spawnPosition = Vec3{50, 0, -20};
        ASSERT_TRUE(joinAlive(cluster, shooter, 0));
        cluster.coordinator->spawnPosition = Vec3{50, 0, 0};
        ASSERT_TRUE(joinAlive(cluster, victim, 0, {&shooter}));
        // Both are near enough to region 1 to watch it.
        ASSERT_TRUE(cluster.pumpUntil({&shooter, &victim}, [&] {
            return shooter.isConnectedTo(cluster.port(1)) && victim.isConnectedTo(cluster.port(1));
        }, 3));

        // Shots fly along +z at 100 a second; the third hit kills.
        cluster.coordinator->spawnPosition = c.respawnAt;
        cluster.coordinator->respawnServerId = c.respawnServer;
        const std::string died =
            "Sending transfer control from \\(id:" + hexId(victim.id) + "\\) to coordinator from just died";
        ASSERT_TRUE(steerUntil(cluster, shooter, FIRE, {&shooter, &victim},
                               [&] { return cluster.server(0).waitForLine(died, 0.001); }, 10));
        EXPECT_EQ(cluster.countLines(0, "Sending transfer control from \\(id:" + hexId(shooter.id) + "\\)"), 0u);
        const Record* killed = nullptr;
        ASSERT_TRUE(cluster.pumpUntil({&shooter, &victim}, [&] {
            killed = findRecord(*cluster.coordinator, peers::TransferControlFrame, [&](const Record& r) {
                return r.as<Vemtra::TransferControl>().id() == victim.id &&
                       r.as<Vemtra::TransferControl>().objectinfo().playerdata().health() <= 0;
            });
            return killed != nullptr;
        }, 3));
        EXPECT_NEAR(killed->as<Vemtra::TransferControl>().objectinfo().playerdata().health(), 100 - 3 * 42.42, 0.01);

        ASSERT_TRUE(cluster.pumpUntil({&shooter, &victim}, [&] { return aliveAt(victim, c.respawnAt); }, 5));
        EXPECT_TRUE(cluster.waitForLine(c.respawnServer, "\\] got control over player \\(id:" + hexId(victim.id) + "\\)$",
                                        2, {&shooter, &victim}));
        if (c.respawnServer == 1) {
            // The old server tells the client twice (order, then its watcher conversion) and drops
            // its dead copy; the client's watcher there became the player's connection.
            EXPECT_TRUE(cluster.waitForLine(0, "\\] Got dispatchTransferPlayerTo \\(id:" + hexId(victim.id) + "\\)$", 2,
                                            {&shooter, &victim}));
            auto masterOrders = [&] {
                size_t n = 0;
                for (const Record& r : victim.received())
                    n += r.type == peers::ConnectToNearByFrame && r.message &&
                         r.as<Vemtra::ConnectToNearBy>().isyournewmaster() &&
                         r.as<Vemtra::ConnectToNearBy>().port() == std::to_string(cluster.port(1));
                return n;
            };
            EXPECT_TRUE(cluster.pumpUntil({&shooter, &victim}, [&] { return masterOrders() == 2; }, 3));
            EXPECT_EQ(victim.masterPort, cluster.port(1));
            for (int id : {0, 1}) {
                EXPECT_TRUE(cluster.waitForCounts(id, {{Players, 1}, {Watchers, 1}}, {&shooter, &victim}))
                    << "server " << id << ": " << cluster.counts(id);
            }
        } else {
            EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 2}}, {&shooter, &victim})) << cluster.counts(0);
        }
        // Alive again, it steers where it now is.
        EXPECT_TRUE(steerUntil(cluster, victim, THRUST_UP, {&shooter, &victim}, [&] {
            return victim.objects.at(victim.id).position().y() > c.respawnAt.y + 3;
        }, 10));
    }
}

// ------------------------------------------------------------------------------------------------
// 5. A neighbour server killed and started again.

TEST(EndToEnd, ARestartedNeighbourIsLinkedAgainAndTakesHandOvers) {
    Cluster cluster(2, 100);
    ASSERT_TRUE(cluster.startAll());
    cluster.server(1).kill();
    EXPECT_TRUE(cluster.waitForLine(0, "\\] Server closed connection\\.$", 3));
    EXPECT_TRUE(
        cluster.waitForLine(0, "\\] Could not connect to 127\\.0\\.0\\.1:" + std::to_string(cluster.port(1)) + "$", 3));

    // Back on its port: the lower id connects again, and a player flies across.
    cluster.start(1);
    const std::string linked = "\\] Server connected \\(id:1\\)$";
    ASSERT_TRUE(cluster.pumpUntil({}, [&] { return cluster.countLines(0, linked) == 2; }, 10));
    cluster.coordinator->spawnPosition = Vec3{96, 0, 0};
    cluster.coordinator->spawnVelocity = Vec3{2, 0, 0};
    ScriptedClient a("alice");
    ASSERT_TRUE(joinAlive(cluster, a, 0));
    ASSERT_TRUE(cluster.waitForLine(1, "\\] got control over player \\(id:" + hexId(a.id) + "\\)$", 8, {&a}));
    EXPECT_TRUE(steerUntil(cluster, a, THRUST_UP, {&a}, [&] {
        return a.masterPort == cluster.port(1) && a.objects.at(a.id).position().y() > 3;
    }, 10));
}

// ------------------------------------------------------------------------------------------------
// 6. Through all four regions of a 2x2x1 grid and back.

// Four squares of 100 around (100, 100): 0 lower left, 1 lower right, 2 upper left, 3 upper right;
// each is the neighbour of the others.
std::vector<peers::RegionEntry> twoByTwo() {
    std::vector<peers::RegionEntry> regions;
    for (int id = 0; id < 4; ++id) {
        peers::RegionEntry r;
        r.id = id;
        r.port = testsupport::freePort();
        float x = 100.0f * static_cast<float>(id % 2), y = 100.0f * static_cast<float>(id / 2);
        r.min = Vec3{x, y, -50};
        r.max = Vec3{x + 100, y + 100, 50};
        for (int other = 0; other < 4; ++other)
            if (other != id)
                r.neighbours.push_back(other);
        regions.push_back(r);
    }
    return regions;
}

TEST(EndToEnd, APlayerFliesThroughAllFourRegionsOfAGridAndBack) {
    Cluster cluster(twoByTwo(), "2x2x1");
    cluster.coordinator->spawnPosition = Vec3{95, 92, 0};
    cluster.coordinator->spawnVelocity = Vec3{4, 0, 0};
    ASSERT_TRUE(cluster.startAll(30));
    ScriptedClient a("alice");
    ASSERT_TRUE(joinAlive(cluster, a, 0));
    const std::string tookOver = "\\] got control over player \\(id:" + hexId(a.id) + "\\)$";

    // Each leg: stop just past the border just crossed, then thrust towards the next region until
    // its server has the player. The first leg is the coordinator's velocity along +x.
    struct Leg {
        int to;
        uint32_t thrust;
    };
    const Leg legs[] = {{1, 0}, {3, THRUST_UP}, {2, THRUST_LEFT}, {0, THRUST_DOWN}};  // 0: no thrust
    for (const Leg& leg : legs) {
        SCOPED_TRACE("to region " + std::to_string(leg.to));
        size_t taken = cluster.countLines(leg.to, tookOver);
        steerFor(cluster, a, leg.thrust, {&a}, 0.2);
        ASSERT_TRUE(steerUntil(cluster, a, 0, {&a}, [&] { return cluster.countLines(leg.to, tookOver) > taken; }, 10))
            << "the player never reached region " << leg.to;
        ASSERT_TRUE(cluster.pumpUntil({&a}, [&] { return a.masterPort == cluster.port(leg.to); }, 3));
        steerFor(cluster, a, BRAKE, {&a}, 1.2);
    }
    EXPECT_EQ(cluster.countLines(0, tookOver), 2u) << "revived there, and back";
    EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 1}, {Watchers, 0}}, {&a})) << cluster.counts(0);
    for (int id : {1, 2, 3}) {
        EXPECT_TRUE(cluster.waitForCounts(id, {{Players, 0}, {Watchers, 1}}, {&a}))
            << "server " << id << ": " << cluster.counts(id);
    }
}

// ------------------------------------------------------------------------------------------------
// 7. The coordinator goes away and comes back.

TEST(EndToEnd, ServersReconnectToARestartedCoordinatorAndHandOverTheDeadWhoWaited) {
    Cluster cluster(2, 100);
    const Vec3 spawn{30, 5, 0};  // not the centre, where a new player waits dead
    cluster.coordinator->spawnPosition = spawn;
    ASSERT_TRUE(cluster.startAll());

    // Alice's hand-over reaches the coordinator, which goes away without answering.
    cluster.coordinator->reviveDeadPlayers = false;
    ScriptedClient a("alice");
    ASSERT_TRUE(a.loginFirst(cluster.port(0), 5));
    ASSERT_TRUE(cluster.pumpUntil({&a}, [&] { return a.qport != 0; }, 5));
    a.sendClientUpdate();
    ASSERT_TRUE(cluster.pumpUntil({&a}, [&] { return cluster.coordinator->count(peers::TransferControlFrame) > 0; },
                                  5));
    cluster.stopCoordinator();
    for (int id : {0, 1}) {
        EXPECT_TRUE(cluster.waitForLine(id, "\\] Lost the connection to the coordinator, reconnecting$", 3, {&a}));
        EXPECT_TRUE(cluster.waitForLine(id, "\\] Error in connecting to coordinator$", 3, {&a}));
    }

    // Bob logs in and becomes ready to be handed over while there is no coordinator.
    ScriptedClient b("bob");
    ASSERT_TRUE(b.loginFirst(cluster.port(0), 5));
    ASSERT_TRUE(cluster.pumpUntil({&a, &b}, [&] { return b.qport != 0; }, 5));
    b.sendClientUpdate();
    cluster.pumpFor({&a, &b}, 1.5);
    EXPECT_EQ(cluster.countLines(0, "Sending transfer control of \\(id:" + hexId(b.id) + "\\)"), 0u);
    EXPECT_GE(cluster.countLines(0, "\\] Error in connecting to coordinator$"), 2u) << "tried once a second";

    // Back on the same port: both servers log in again, and both dead players come back to life.
    cluster.startCoordinator();
    cluster.coordinator->spawnPosition = spawn;
    EXPECT_TRUE(cluster.pumpUntil({&a, &b}, [&] {
        return cluster.coordinator->hasServer(0) && cluster.coordinator->hasServer(1);
    }, 5));
    for (const Record& r : cluster.coordinator->received())
        if (r.type == peers::LoginFrame) {
            const auto& login = r.as<Vemtra::Login>();
            EXPECT_EQ(login.qport(), login.serverid() << 16 | 1) << "logged in with the server's own qport";
        }
    for (ScriptedClient* c : {&a, &b}) {
        SCOPED_TRACE(c->name);
        EXPECT_TRUE(cluster.pumpUntil({&a, &b}, [&] { return aliveAt(*c, cluster.coordinator->spawnPosition); }, 5));
    }
    EXPECT_TRUE(cluster.waitForCounts(0, {{Players, 2}, {Watchers, 0}}, {&a, &b})) << cluster.counts(0);
}

// ------------------------------------------------------------------------------------------------
// 8. A neighbour's or the coordinator's host that drops every connection attempt, as a host that
// went away does, and then comes back.

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Steers the client for a while, thrusting forward and up and then back and down by turns, so that
// its player's updates keep coming (a steady course is updated only once a second), and returns the
// longest time between two updates of its own player that reached it. A frame loop held up by a
// connect shows as a gap as long as the hold-up. With the game's update rules the gaps of a healthy
// server reach about 0.4 s under this steering.
double longestUpdateGap(Cluster& cluster, ScriptedClient& c, const std::vector<ScriptedPeer*>& peers, double seconds) {
    const uint32_t THRUST_BACK = 0x2;
    size_t scanned = c.received().size();
    Clock::time_point last = Clock::now();
    double longest = 0;
    const Clock::time_point start = Clock::now();
    for (int step = 0; secondsSince(start) < seconds; ++step) {
        c.sendClientUpdate((step + 8) / 16 % 2 ? THRUST_BACK | THRUST_DOWN : THRUST_FORWARD | THRUST_UP);
        cluster.pumpUntil(peers, [] { return false; }, 0.033);
        for (; scanned < c.received().size(); ++scanned) {
            const Record& r = c.received()[scanned];
            if (r.type == peers::ObjectUpdateFrame && r.message && r.as<Vemtra::ObjectUpdate>().id() == c.id) {
                longest = std::max(longest, secondsSince(last));
                last = Clock::now();
            }
        }
    }
    return std::max(longest, secondsSince(last));
}

// The longest time, by the server's own clock, between two consecutive lines of a server that
// match the pattern, of those printed after the first `skip` of them.
double longestBetweenLines(Cluster& cluster, int id, const std::string& pattern, size_t skip) {
    std::regex re(pattern), stamp("^id:[0-9a-f]+:\\[([0-9]+)\\]");
    std::vector<double> times;
    for (const std::string& line : cluster.server(id).lines()) {
        std::smatch m;
        if (std::regex_search(line, re) && std::regex_search(line, m, stamp))
            times.push_back(std::atof(m[1].str().c_str()) / 1000);
    }
    double longest = 0;
    for (size_t i = skip + 1; i < times.size(); ++i)
        longest = std::max(longest, times[i] - times[i - 1]);
    return longest;
}

// Checks that a server kept its frame rate in every measurement row covering a whole second after
// `since` (a synchronised-clock time) and until now, and that there are at least `atLeast` such rows.
void expectFramesKeptUp(Cluster& cluster, int id, double since, size_t atLeast) {
    cluster.pumpFor({}, 1.1);  // the row of the last second
    std::string rates;
    size_t covered = 0;
    for (const std::vector<double>& row : cluster.rows(id)) {
        if (row[Timestamp] < since + 1000)
            continue;
        ++covered;
        rates += " " + std::to_string(static_cast<int>(row[FramesPerSecond]));
        // A connect holding up the loop for a second each second would leave at most about 15.
        if (testsupport::kTimingAssertions) {
            EXPECT_GE(row[FramesPerSecond], 20) << "frames in the second before " << row[Timestamp];
        }
    }
    EXPECT_GE(covered, atLeast) << "rows:" << rates;
    std::printf("Frames per second meanwhile:%s\n", rates.c_str());
}

// Server 0 connects to its neighbour 1, whose host drops every attempt: the frames go on while the
// attempt is repeated once a second, and a player reaching the border is held there. When the host
// answers again the link comes up within about two seconds, and the player is handed over on it.
TEST(EndToEnd, FramesGoOnWhileANeighboursHostDropsEveryConnectAttemptAndTheHeldPlayerCrossesLater) {
    Cluster cluster(2, 100);
    std::unique_ptr<peers::SilentListener> silent(new peers::SilentListener(cluster.port(1)));
    cluster.coordinator->spawnPosition = Vec3{97, 0, 0};
    cluster.coordinator->spawnVelocity = Vec3{3, 0, 0};
    cluster.start(0);
    ASSERT_TRUE(cluster.coordinator->waitForServer(0, 10));
    ScriptedClient a("alice");
    a.followConnectToNearBy = false;
    ASSERT_TRUE(joinAlive(cluster, a, 0));

    const std::string unreachable = "\\] Could not connect to 127\\.0\\.0\\.1:" + std::to_string(cluster.port(1)) + "$";
    const size_t failedBefore = cluster.countLines(0, unreachable);
    const double outageStart = cluster.lastRow(0).at(Timestamp);
    const double gap = longestUpdateGap(cluster, a, {&a}, 3.5);
    expectFramesKeptUp(cluster, 0, outageStart, 2);
    EXPECT_GE(cluster.countLines(0, unreachable) - failedBefore, 2u);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(longestBetweenLines(cluster, 0, unreachable, failedBefore), 1.5) << "tried again every second";
    }
    EXPECT_TRUE(cluster.waitForLine(0, "\\] Exception: Connection timed out$", 1));
    EXPECT_TRUE(a.objects.count(a.id) && a.objects.at(a.id).position().x() <= 100.01f)
        << "held at the border while there is no link";
    std::printf("Longest gap in alice's updates while the neighbour's host dropped every attempt: %.0f ms\n",
                gap * 1000);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(gap, 0.6);
    }

    silent.reset();
    peers::ScriptedNeighbour neighbour(1, 0x10001, cluster.port(1));
    const Clock::time_point back = Clock::now();
    ASSERT_TRUE(cluster.pumpUntil({&a, &neighbour}, [&] { return neighbour.count(peers::LoginFrame) > 0; }, 6));
    const double linkedAfter = secondsSince(back);
    std::printf("The near-server login arrived %.2f s after the neighbour's host answered again\n", linkedAfter);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(linkedAfter, 2.5);
    }
    const Record* handed = nullptr;
    EXPECT_TRUE(cluster.pumpUntil({&a, &neighbour}, [&] {
        return (handed = findRecord(neighbour, peers::TransferControlFrame, [&](const Record& r) {
                    return r.as<Vemtra::TransferControl>().id() == a.id;
                })) != nullptr;
    }, 5)) << "the held player is handed over once the link stands";
    EXPECT_TRUE(cluster.waitForLine(0, "\\] Connected to server\\(id:1\\)$", 1));
}

// The coordinator's host goes away and drops every attempt: the frames go on while the reconnect is
// tried once a second, and a dead player waits. When the host answers again the server logs in
// within about two seconds, and the dead player reaches the coordinator.
TEST(EndToEnd, FramesGoOnWhileTheCoordinatorsHostDropsEveryConnectAttemptAndTheDeadWait) {
    Cluster cluster(1, 200);
    const Vec3 spawn{60, 10, 0};
    cluster.coordinator->spawnPosition = spawn;
    ASSERT_TRUE(cluster.startAll());
    ScriptedClient a("alice");
    ASSERT_TRUE(joinAlive(cluster, a, 0));

    cluster.stopCoordinator();
    std::unique_ptr<peers::SilentListener> silent(new peers::SilentListener(cluster.coordinatorPort()));
    ASSERT_TRUE(cluster.waitForLine(0, "\\] Lost the connection to the coordinator, reconnecting$", 3, {&a}));
    ScriptedClient b("bob");
    ASSERT_TRUE(b.loginFirst(cluster.port(0), 5));
    ASSERT_TRUE(cluster.pumpUntil({&a, &b}, [&] { return b.qport != 0; }, 5));
    b.sendClientUpdate();

    const std::string failed = "\\] Error in connecting to coordinator$";
    const size_t failedBefore = cluster.countLines(0, failed);
    const double outageStart = cluster.lastRow(0).at(Timestamp);
    const double gap = longestUpdateGap(cluster, a, {&a, &b}, 3.5);
    expectFramesKeptUp(cluster, 0, outageStart, 2);
    EXPECT_GE(cluster.countLines(0, failed) - failedBefore, 2u);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(longestBetweenLines(cluster, 0, failed, failedBefore), 1.5) << "tried again every second";
    }
    EXPECT_EQ(cluster.countLines(0, "Sending transfer control of \\(id:" + hexId(b.id) + "\\)"), 0u)
        << "a dead player is not handed to a coordinator that is still connecting";
    std::printf("Longest gap in alice's updates while the coordinator's host dropped every attempt: %.0f ms\n",
                gap * 1000);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(gap, 0.6);
    }

    silent.reset();
    cluster.startCoordinator();
    cluster.coordinator->spawnPosition = spawn;
    const Clock::time_point back = Clock::now();
    ASSERT_TRUE(cluster.pumpUntil({&a, &b}, [&] { return cluster.coordinator->hasServer(0); }, 6));
    const double loggedInAfter = secondsSince(back);
    std::printf("The server logged in %.2f s after the coordinator's host answered again\n", loggedInAfter);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(loggedInAfter, 2.5);
    }
    EXPECT_TRUE(cluster.pumpUntil({&a, &b}, [&] { return aliveAt(b, spawn); }, 5)) << "the dead player came back";
}

}  // namespace
