#pragma once

// A region-server process under attack, with what the hostile-input tests need around it: a
// scripted coordinator and neighbour, a console to ask, the measurement rows to read, clients that
// join alive or as watchers, and the check that the server still serves. Every wait is bounded.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Object.pb.h"
#include "peers/ScriptedClient.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ScriptedNeighbour.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace hostile {

using peers::Quat;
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

typedef std::vector<ScriptedPeer*> Peers;
typedef std::map<uint64_t, Vemtra::ObjectInfo> Objects;

// Booster bits as a client sends them.
const uint32_t THRUST_FORWARD = 0x1;  // +z
const uint32_t THRUST_LEFT = 0x4;     // -x
const uint32_t THRUST_UP = 0x10;      // +y
const uint32_t FIRE = 1u << 30;

// Login types.
const uint32_t FIRST = 0, ADDITIONAL = 1, NEAR_SERVER = 2;

const uint32_t NEIGHBOUR_ID = 0, SERVER_ID = 1;
const uint32_t NEIGHBOUR_QPORT = NEIGHBOUR_ID << 16 | 1;  // a region server's own qport
const uint32_t NOBODYS_QPORT = 0xbadbad;

// A server takes at most 256 players and 256 watchers from one address, as from one host. A test's
// crowd comes from several loopback addresses, this many from each, unless one host's crowd is
// what it attacks with.
const size_t CLIENTS_PER_ADDRESS = 250;

// The address of a crowd's index-th client: 127.0.1.1 for the first 250, 127.0.1.2 for the next
// ones, and so on, none of them 127.0.0.1 (the test's own clients, the neighbour) or the few
// 127.0.0.x that tests give single hosts; `first` starts it elsewhere.
inline std::string crowdAddress(size_t index, const std::string& first = "127.0.1.1") {
    return peers::spreadAddress(first, index, CLIENTS_PER_ADDRESS);
}

// A connection from `from` (a numeric loopback address) whose receive window and segments are kept
// small, so that what it does not read soon fills the kernel's buffers and waits in the server. (On
// loopback the segments would be 64 KiB, and the server's send buffer would start at a megabyte or
// more.) Null if it could not connect.
inline std::unique_ptr<TcpLink> connectWithSmallWindow(int port, const std::string& from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int segment = 536;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address = peers::loopback(port);
    if (!peers::bindToAddress(fd, from) || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TcpLink>(new TcpLink(fd));
}

// Columns of a measurement row.
enum Column { FramesPerSecond = 30, RowFields = 42 };

inline bool finite(const Vemtra::Position& p) { return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z()); }

inline bool finite(const Vemtra::Orientation& o) {
    return std::isfinite(o.w()) && std::isfinite(o.x()) && std::isfinite(o.y()) && std::isfinite(o.z());
}

inline bool sameOrientation(const Vemtra::Orientation& o, const Quat& q) {
    const float e = 1e-3f;
    return std::fabs(o.w() - q.w) < e && std::fabs(o.x() - q.x) < e && std::fabs(o.y() - q.y) < e &&
           std::fabs(o.z() - q.z) < e;
}

inline std::string text(const Vemtra::Orientation& o) {
    std::ostringstream out;
    out << "(w " << o.w() << ", x " << o.x() << ", y " << o.y() << ", z " << o.z() << ")";
    return out.str();
}

// How far apart two readings of a 32-bit millisecond clock are, across its wrap.
inline int64_t msApart(uint32_t a, uint32_t b) { return std::llabs(static_cast<int64_t>(static_cast<int32_t>(a - b))); }

inline uint32_t nowMs() { return static_cast<uint32_t>(peers::wallClockMs()); }

inline std::string randomBytes(unsigned seed, size_t length) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(length, '\0');
    for (char& c : bytes)
        c = static_cast<char>(byte(generator));
    return bytes;
}

inline Vemtra::Login login(uint32_t type, uint32_t serverId = 0, uint32_t qport = 0) {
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

// One login's frame as a client sends it: a First login carries `name`, any other the qport it names.
inline std::string loginFrame(uint32_t type, uint32_t qport = 0, const std::string& name = "x") {
    Vemtra::Login l;
    l.set_logintype(type);
    if (type == FIRST)
        l.set_name(name);
    else
        l.set_qport(qport);
    return peers::frameOf(l);
}

// Reads what has arrived on the link; true once a Welcome is among it.
inline bool receivedWelcome(TcpLink& link) {
    link.receiveSome(0);
    peers::Frame frame;
    while (link.nextFrame(frame))
        if (frame.type == peers::WelcomeFrame)
            return true;
    return false;
}

inline Vemtra::ClientUpdate steering(uint32_t boosters = 0) {
    Vemtra::ClientUpdate update;
    peers::setOrientation(update.mutable_orientation(), Quat());
    update.set_boosterson(boosters);
    return update;
}

inline void setPlayerInfo(Vemtra::ObjectInfo* info, uint64_t id, const std::string& name, const Vec3& at) {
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
inline Vemtra::TransferControl handOver(uint64_t id, const std::string& name, const Vec3& at) {
    Vemtra::TransferControl transfer;
    transfer.set_id(id);
    peers::setPosition(transfer.mutable_data()->mutable_position(), at);
    peers::setPosition(transfer.mutable_data()->mutable_velocity(), Vec3{});
    transfer.mutable_playerinfo()->set_qport(0x6666);
    transfer.mutable_playerinfo()->set_host("127.0.0.1");
    setPlayerInfo(transfer.mutable_objectinfo(), id, name, at);
    return transfer;
}

inline const Record* findRecord(const ScriptedPeer& peer, uint8_t type, const std::function<bool(const Record&)>& match,
                         size_t from = 0) {
    const auto& records = peer.received();
    for (size_t i = from; i < records.size(); ++i)
        if (records[i].type == type && records[i].message && match(records[i]))
            return &records[i];
    return nullptr;
}

inline bool anyRecord(const ScriptedPeer& peer, uint8_t type) {
    return findRecord(peer, type, [](const Record&) { return true; }) != nullptr;
}

inline bool toldDestroyed(const ScriptedPeer& peer, uint64_t id) {
    return findRecord(peer, peers::ObjectDestroyFrame,
                      [&](const Record& r) { return r.as<Vemtra::ObjectDestroy>().id() == id; }) != nullptr;
}

// Two regions side by side along x, 400 wide: region 0, x in (0, 400], belongs to a scripted
// neighbour, region 1, x in (400, 800], to the region-server under attack. The server reads console
// commands on its standard input and writes a measurement row a second; the coordinator revives
// every new player at its spawn position, by default far enough from the border that no client is
// told to watch the neighbour.
class Arena {
    std::string dir_ = testsupport::makeTempDir();
    std::vector<peers::RegionEntry> regions_;
    std::unique_ptr<ServerProcess> server_;

public:
    // The neighbour's host in the configuration is a number or a name for 127.0.0.1.
    explicit Arena(const std::string& neighbourHost = "127.0.0.1") : regions_(peers::regionsInARow(2, 400)) {
        std::signal(SIGPIPE, SIG_IGN);  // a write to a server that died fails instead of ending the test
        regions_[NEIGHBOUR_ID].host = neighbourHost;
        regions_[NEIGHBOUR_ID].port = neighbour.port();
        peers::writeRegionConfig(dir_ + "/regions.cfg", regions_);
        coordinator.spawnPosition = Vec3{600, 0, 0};
    }

    // Starts the server and waits until it has logged in at the coordinator and the neighbour, the
    // lower id, has linked to it.
    bool start() {
        return startWithoutNeighbour() && neighbour.connectTo(port(), 5) &&
               pumpUntil([&] { return neighbour.linked; }, 5);
    }

    // Starts the server and waits until it has logged in at the coordinator; the neighbour's link is
    // left to the test.
    bool startWithoutNeighbour() {
        std::vector<std::string> argv = {REGION_SERVER_BINARY,
                                         "--port=" + std::to_string(port()),
                                         "--server-id=" + std::to_string(SERVER_ID),
                                         "--configfile=" + dir_ + "/regions.cfg",
                                         "--coord-host=127.0.0.1",
                                         "--coord-port=" + std::to_string(coordinator.port()),
                                         "--enable-console=1",
                                         "--log=1",
                                         "--stats=" + statsFile(),
                                         "--timelimit=2"};
        server_.reset(new ServerProcess(argv, dir_, true));
        return pumpUntil([&] { return coordinator.hasServer(SERVER_ID); }, 10);
    }

    int port() const { return regions_[SERVER_ID].port; }
    ServerProcess& server() { return *server_; }
    const Vec3& spawn() const { return coordinator.spawnPosition; }

    // Lets the coordinator, the neighbour and the given peers read and answer, and reads the
    // server's output, until `done` holds; false if the time ran out first.
    bool pumpUntil(const std::function<bool()>& done, double seconds, const Peers& others = {}) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto nextRead = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            coordinator.pump(0.002);
            neighbour.pump(0.002);
            for (ScriptedPeer* p : others)
                p->pump(0.002);
            if (server_ && std::chrono::steady_clock::now() >= nextRead) {
                readOutput();
                nextRead = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            }
        }
        return true;
    }

    void pumpFor(double seconds, const Peers& others = {}) {
        pumpUntil([] { return false; }, seconds, others);
    }

    bool waitForLine(const std::string& pattern, double seconds, const Peers& others = {}) {
        return pumpUntil([&] { return server_->waitForLine(pattern, 0.001); }, seconds, others);
    }

    bool printed(const std::string& pattern) { return server_->waitForLine(pattern, 0.001); }

    // The server's last output lines, for failure messages.
    std::string outputTail() {
        if (!server_)
            return "no server";
        readOutput();
        std::vector<std::string> lines = server_->lines();
        std::string tail;
        for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
            tail += "  " + lines[i] + "\n";
        return "server output:\n" + tail;
    }

    // How many output lines match.
    size_t countOf(const std::string& pattern) {
        readOutput();
        std::regex re(pattern);
        size_t n = 0;
        for (const std::string& line : server_->lines())
            n += std::regex_search(line, re);
        return n;
    }

    // The number of output lines so far.
    size_t lineCount() {
        readOutput();
        return server_->lines().size();
    }

    // The first output line that matches, or "".
    std::string firstLine(const std::string& pattern) {
        readOutput();
        std::regex re(pattern);
        for (const std::string& line : server_->lines())
            if (std::regex_search(line, re))
                return line;
        return "";
    }

    // Types a console command and returns its answer (a number), or "" when none came in time.
    std::string ask(const std::string& command, const Peers& others) {
        size_t before = answers().size();
        server_->typeLine(command);
        std::vector<std::string> now;
        pumpUntil([&] { return (now = answers()).size() > before; }, 3, others);
        return now.size() > before ? now[before] : "";
    }

    // Asks until the answer is `expected` (a closed connection takes a frame to be handled); the
    // last answer.
    std::string askUntil(const std::string& command, int expected, const Peers& others) {
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while ((answer = ask(command, others)) != std::to_string(expected) &&
               std::chrono::steady_clock::now() < deadline)
            pumpFor(0.1, others);
        return answer;
    }

    // The frames per second of the complete measurement rows that cover only time after `since`
    // (a row reports the second before its timestamp, which is the coordinator's clock).
    std::vector<double> frameRatesAfter(uint32_t since) { return frameRatesBetween(since, since - 1); }

    // The same for the rows that cover only time after `from` and up to `to` (a row reports the
    // second before its timestamp); `to` one before `from` means no end.
    std::vector<double> frameRatesBetween(uint32_t from, uint32_t to) {
        std::istringstream rows(testsupport::readFile(statsFile()));
        std::vector<double> rates;
        for (std::string line; std::getline(rows, line);) {
            std::vector<std::string> fields;
            std::istringstream row(line);
            for (std::string field; std::getline(row, field, ',');)
                fields.push_back(field);
            if (fields.size() != RowFields || line.find("Timestamp") != std::string::npos)
                continue;
            uint32_t stamp = static_cast<uint32_t>(std::strtoll(fields[0].c_str(), nullptr, 10));
            bool afterFrom = static_cast<int32_t>(stamp - from) > 1000;
            bool untilTo = to == from - 1 || static_cast<int32_t>(stamp - to) <= 0;
            if (afterFrom && untilTo)
                rates.push_back(std::atof(fields[FramesPerSecond].c_str()));
        }
        return rates;
    }

    ScriptedCoordinator coordinator;
    ScriptedNeighbour neighbour{NEIGHBOUR_ID, NEIGHBOUR_QPORT};

private:
    std::string statsFile() const { return dir_ + "/stats.csv"; }
    void readOutput() { server_->waitForLine("^\x01$", 0.001); }

    // The console's answers so far: the lines that are a number alone.
    std::vector<std::string> answers() {
        readOutput();
        std::vector<std::string> found;
        for (const std::string& line : server_->lines())
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                found.push_back(line);
        return found;
    }
};

// Logs a client in; its first datagram lets the server hand the new, dead player to the
// coordinator, which returns it alive at the spawn position.
inline bool joinAlive(Arena& arena, ScriptedClient& c, Peers others = {}) {
    if (!c.loginFirst(arena.port(), 5))
        return false;
    others.push_back(&c);
    if (!arena.pumpUntil([&] { return c.qport != 0; }, 5, others))
        return false;
    c.sendClientUpdate();
    return arena.pumpUntil([&] {
        auto own = c.objects.find(c.id);
        return own != c.objects.end() && own->second.playerdata().health() > 0 &&
               distance(own->second.position(), arena.spawn()) < 0.5;
    }, 10, others);
}

// A client that watches the server: an Additional login with a qport that no player here has, then
// one datagram, by which the server learns where to send it the broadcasts (players' poses).
inline bool joinAsWatcher(Arena& arena, ScriptedClient& w, Peers others = {}) {
    w.qport = 0x7777;
    w.followConnectToNearBy = false;
    if (!w.loginAdditional(arena.port(), 5))
        return false;
    others.push_back(&w);
    if (arena.askUntil("watchers", 1, others) != "1")
        return false;
    w.sendDatagram(peers::frameOf(steering()), arena.port());
    return arena.pumpUntil([&] { return w.count(peers::ObjectUpdateFrame) > 0; }, 3, others);
}

// The mover's client steers up until the viewer sees the mover's player rise by two units: both
// are still in the game.
inline bool steersAndIsSeen(Arena& arena, ScriptedClient& mover, ScriptedClient& viewer, const Peers& all) {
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

// After an attack the server still runs and answers: the console counts the players and watchers
// it should have, a fresh client logs in and gets its Welcome, and its Ping by datagram gets a
// Pong. Returns what the fresh client was told of the others (the scene's players, replicas
// included).
inline Objects expectServing(Arena& arena, int players, int watchers, const Peers& others) {
    EXPECT_EQ(arena.askUntil("players", players, others), std::to_string(players)) << "players";
    EXPECT_EQ(arena.askUntil("watchers", watchers, others), std::to_string(watchers)) << "watchers";
    ScriptedClient probe("probe");
    Peers all = others;
    all.push_back(&probe);
    bool welcomed = probe.loginFirst(arena.port(), 5) && arena.pumpUntil([&] { return probe.qport != 0; }, 5, all);
    EXPECT_TRUE(welcomed) << "a fresh client gets its Welcome";
    if (!welcomed)
        return Objects();
    probe.sendPing(77);
    EXPECT_TRUE(arena.pumpUntil([&] {
        return findRecord(probe, peers::PongFrame, [](const Record& r) {
                   return r.link == Record::Datagram && r.as<Vemtra::Pong>().ping_serial_num() == 77;
               }) != nullptr;
    }, 3, all)) << "a Ping gets its Pong";
    arena.pumpFor(0.3, all);  // the ObjectInfos that follow the Welcome
    Objects told = probe.objects;
    told.erase(probe.id);
    return told;
}

}  // namespace hostile
