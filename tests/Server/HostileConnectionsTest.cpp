// Scripted attacks on a running region-server through its connections: floods of small frames,
// thousands of connections that never log in, clients that never read, datagrams whose cut frame
// carries control characters. Each attack runs while a legitimate player plays; during it the
// server must answer its console and a Ping within a second and keep sending that player its
// updates, and afterwards its players, watchers and open descriptors must be back to what they
// were within 20 seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Network/ConnectionLimits.h"
#include "Object.pb.h"
#include <google/protobuf/unknown_field_set.h>
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using hostile::Arena;
using hostile::connectWithSmallWindow;
using hostile::loginFrame;
using hostile::receivedWelcome;
using hostile::Peers;
using hostile::findRecord;
using hostile::joinAlive;
using peers::Record;
using peers::ScriptedClient;
using peers::TcpLink;
using peers::UdpLink;
using Clock = std::chrono::steady_clock;

// Thrust along all three axes at once, one way or the other: the fastest change of course a ship has.
const uint32_t THRUST_ONE_WAY = 0x1 | 0x8 | 0x10, THRUST_OTHER_WAY = 0x2 | 0x4 | 0x20;
const uint32_t FIRST = 0, ADDITIONAL = 1;
const uint32_t WATCHER_LOGOUT = 1;

// Resident memory says how much the server keeps only in the build it ships in: a sanitizer build
// holds freed memory back for a while.
const bool kResidentMemoryMeaningful = testsupport::kTimingAssertions;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ------------------------------------------------------------------------------------------------
// The server process as the operating system sees it

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

size_t residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return static_cast<size_t>(std::atol(line.c_str() + 6)) / 1024;
    return 0;
}

rlim_t hardDescriptorLimit() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
}

using testsupport::ServerSetting;

// A client's steering frame.
std::string steeringFrame() { return peers::frameOf(hostile::steering()); }

// A Logout frame: 5 bytes, the smallest frame a peer can send that the server handles.
std::string logoutFrame() {
    Vemtra::Logout logout;
    logout.set_logoutastype(WATCHER_LOGOUT);
    return peers::frameOf(logout);
}

// ------------------------------------------------------------------------------------------------
// The legitimate player

// A player that keeps swerving, reversing its thrust every 20 steps, so that no prediction keeps
// up with its ship for long and its server keeps sending updates of it: every 50 ms or so, but once
// in each reversal about 250 ms apart, as the ship crosses the predicted path. Two such players half
// a reversal apart fill each other's long gaps: the updates of both that one of them receives come
// at most about 150 ms apart while the server keeps its frame rate. It counts them and notes the
// longest time between two.
class LegitimatePlayer : public ScriptedClient {
public:
    LegitimatePlayer(const std::string& name, size_t firstStep) : ScriptedClient(name), steps_(firstStep) {}

    // Steers once a frame; called between the pumps of an attack.
    void play() {
        Clock::time_point now = Clock::now();
        if (now - lastSteer_ >= std::chrono::milliseconds(33)) {
            sendClientUpdate(++steps_ / 20 % 2 ? THRUST_ONE_WAY : THRUST_OTHER_WAY);
            lastSteer_ = now;
        }
    }
    // The other player whose updates count as this one's.
    uint64_t partner = 0;
    // Starts timing the gaps from now on.
    void startWatching() {
        watching_ = true;
        lastUpdate_ = Clock::now();
        longestGap_ = 0;
    }
    // The longest gap so far, the one still open included.
    double longestGap() const { return std::max(longestGap_, secondsSince(lastUpdate_)); }
    size_t updatesSeen() const { return updates_; }

protected:
    void handle(const Record& record) override {
        ScriptedClient::handle(record);
        if (record.type != peers::ObjectUpdateFrame || !record.message)
            return;
        uint64_t about = record.as<Vemtra::ObjectUpdate>().id();
        if (about != id && about != partner)
            return;
        ++updates_;
        if (watching_)
            longestGap_ = std::max(longestGap_, secondsSince(lastUpdate_));
        lastUpdate_ = Clock::now();
    }

private:
    Clock::time_point lastSteer_ = Clock::now();
    Clock::time_point lastUpdate_ = Clock::now();
    size_t steps_;
    size_t updates_ = 0;
    double longestGap_ = 0;
    bool watching_ = false;
};

// ------------------------------------------------------------------------------------------------
// The fixture

// What the server had before the attack, to be back within 20 seconds after it.
struct Baseline {
    std::string players, watchers;
    size_t descriptors = 0;
};

class HostileInputConnections : public ::testing::Test {
protected:
    // Starts the server, gives it the descriptor limit given (soft and hard: at start-up it raises
    // its soft limit to the hard one) and lets the legitimate player join.
    void startWithDescriptorLimit(rlim_t serverLimit) {
        ASSERT_TRUE(arena.start()) << arena.outputTail();
        rlimit lowered{serverLimit, serverLimit};
        ASSERT_EQ(prlimit(serverPid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        ASSERT_TRUE(joinAlive(arena, legit));
        ASSERT_TRUE(joinAlive(arena, partner, {&legit}));
        legit.partner = partner.id;
        legit.recordLimit = 2000;
        partner.recordLimit = 2000;
    }
    pid_t serverPid() { return arena.server().pid(); }

    Baseline baseline() {
        Baseline b;
        b.players = arena.ask("players", {&legit});
        b.watchers = arena.ask("watchers", {&legit});
        b.descriptors = openDescriptors(serverPid());
        return b;
    }

    // Pumps the arena and the legitimate player, with `step` run between pumps, for `seconds` or
    // until `done` holds; false when the time ran out first.
    bool playUntil(const std::function<bool()>& done, double seconds, const std::function<void()>& step = nullptr,
                   const Peers& others = {}) {
        Peers all = others;
        all.push_back(&legit);
        all.push_back(&partner);
        return arena.pumpUntil([&] {
            legit.play();
            partner.play();
            if (step)
                step();
            sample();
            return done();
        }, seconds, all);
    }
    void playFor(double seconds, const std::function<void()>& step = nullptr) {
        playUntil([] { return false; }, seconds, step);
    }

    // The server answers its console and a datagram Ping, each within a second.
    void expectAnswersWithinASecond(const char* when, const std::function<void()>& step = nullptr) {
        SCOPED_TRACE(when);
        Clock::time_point asked = Clock::now();
        EXPECT_NE(ask("players", step), "") << "the console answers";
        if (testsupport::kTimingAssertions) {
            EXPECT_LT(secondsSince(asked), 1.0) << "the console answers within a second";
        }

        static uint32_t serial = 1000;
        legit.sendPing(++serial);
        Clock::time_point pinged = Clock::now();
        EXPECT_TRUE(playUntil([&] {
            return findRecord(legit, peers::PongFrame, [&](const Record& r) {
                       return r.link == Record::Datagram && r.as<Vemtra::Pong>().ping_serial_num() == serial;
                   }) != nullptr;
        }, 3.0, step)) << "a Ping gets its Pong";
        if (testsupport::kTimingAssertions) {
            EXPECT_LT(secondsSince(pinged), 1.0) << "a Ping gets its Pong within a second";
        }
    }

    // Types a console command while the attack and the player go on; its answer or "".
    std::string ask(const std::string& command, const std::function<void()>& step = nullptr) {
        size_t before = numbers().size();
        arena.server().typeLine(command);
        std::vector<std::string> now;
        playUntil([&] { return (now = numbers()).size() > before; }, 3, step);
        return now.size() > before ? now[before] : "";
    }

    // Within 20 seconds the console counts the players and watchers of the baseline again, and the
    // server holds as many descriptors as then.
    void expectBackTo(const Baseline& before) {
        Clock::time_point start = Clock::now();
        Baseline now;
        playUntil([&] {
            now.descriptors = openDescriptors(serverPid());
            if (now.descriptors != before.descriptors)
                return false;
            now.players = ask("players");
            now.watchers = ask("watchers");
            return now.players == before.players && now.watchers == before.watchers;
        }, 20);
        if (now.players.empty()) {  // not asked: the descriptors never came back
            now.players = ask("players");
            now.watchers = ask("watchers");
        }
        EXPECT_EQ(now.players, before.players) << "players";
        EXPECT_EQ(now.watchers, before.watchers) << "watchers";
        EXPECT_EQ(now.descriptors, before.descriptors) << "open descriptors";
        EXPECT_LT(secondsSince(start), 20.0);
    }

    // The legitimate player's updates kept coming: some during the attack, and in the build the
    // server ships in, never more than 300 ms apart.
    void expectUpdatesKeptComing(size_t updatesBefore) {
        RecordProperty("updates", static_cast<int>(legit.updatesSeen() - updatesBefore));
        RecordProperty("longest_gap_ms", static_cast<int>(legit.longestGap() * 1000));
        // At least one a second of the attack: without frames none would come.
        const double attackSeconds = static_cast<int32_t>(attackEndMs - attackStartMs) / 1000.0;
        EXPECT_GE(legit.updatesSeen() - updatesBefore, std::max<size_t>(1, static_cast<size_t>(attackSeconds)))
            << "the player's updates keep coming";
        if (testsupport::kTimingAssertions) {
            EXPECT_LE(gapDuringAttack, 0.3) << "the longest gap between the player's updates";
        }
    }

    // The console's answers so far: the output lines that are a number alone.
    std::vector<std::string> numbers() {
        std::vector<std::string> found;
        for (const std::string& line : arena.server().lines())
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                found.push_back(line);
        return found;
    }

    size_t linesMatching(const std::string& pattern) {
        arena.printed("^\x01$");  // reads what the server wrote so far
        std::regex re(pattern);
        size_t n = 0;
        for (const std::string& line : arena.server().lines())
            n += std::regex_search(line, re);
        return n;
    }

    // For the record (docs/reliability.md): the frame rate, the longest gap between the player's
    // updates, resident memory and descriptors before, during (the peak) and after the attack.
    void attackStarts() {
        idleForTheRecord();
        attackStartMs = wallClockMs();
        residentBefore = residentMiB(serverPid());
        descriptorsBefore = openDescriptors(serverPid());
        peakMiB = residentBefore;
        peakDescriptors = descriptorsBefore;
        legit.startWatching();
    }
    void attackEnds() {
        attackEndMs = wallClockMs();
        gapDuringAttack = legit.longestGap();
    }
    void recordMeasurements() {
        idleForTheRecord();
        auto rates = [](std::vector<double> r) {
            r.erase(std::remove_if(r.begin(), r.end(), [](double rate) { return rate < 0; }), r.end());  // no frame yet
            if (r.empty())
                return std::string("none");
            double sum = 0;
            for (double rate : r)
                sum += rate;
            char text[64];
            snprintf(text, sizeof text, "%.1f (%.1f)", sum / static_cast<double>(r.size()),
                     *std::min_element(r.begin(), r.end()));
            return std::string(text);
        };
        std::string line = "fps before " + rates(arena.frameRatesBetween(attackStartMs - 10000, attackStartMs)) +
                           " / during " + rates(arena.frameRatesBetween(attackStartMs, attackEndMs)) + " / after " +
                           rates(arena.frameRatesAfter(attackEndMs)) + "; longest update gap " +
                           std::to_string(static_cast<int>(gapDuringAttack * 1000)) + " ms; VmRSS " +
                           std::to_string(residentBefore) + " / " + std::to_string(peakMiB) + " / " +
                           std::to_string(residentMiB(serverPid())) + " MiB; descriptors " +
                           std::to_string(descriptorsBefore) + " / " + std::to_string(peakDescriptors) + " / " +
                           std::to_string(openDescriptors(serverPid())) + extraMeasurement;
        RecordProperty("measured", line);
        fprintf(stderr, "[measured] %s: %s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                line.c_str());
    }

    Arena arena;
    LegitimatePlayer legit{"legit", 0}, partner{"partner", 10};
    uint32_t attackStartMs = 0, attackEndMs = 0;
    size_t residentBefore = 0, descriptorsBefore = 0, peakMiB = 0, peakDescriptors = 0;
    double gapDuringAttack = 0;
    std::string extraMeasurement;

private:
    // A measured run (VEMTRA_MEASURE_PHASES set) idles 3 s before and after the attack, so that the
    // measurement rows show the frame rate before and after it.
    void idleForTheRecord() {
        if (std::getenv("VEMTRA_MEASURE_PHASES"))
            playFor(3);
    }

    // Resident memory and descriptors, at most every 100 ms (reading 2,000 descriptors takes a while).
    void sample() {
        if (Clock::now() - lastSample_ < std::chrono::milliseconds(100))
            return;
        lastSample_ = Clock::now();
        peakMiB = std::max(peakMiB, residentMiB(serverPid()));
        peakDescriptors = std::max(peakDescriptors, openDescriptors(serverPid()));
    }
    static uint32_t wallClockMs() { return static_cast<uint32_t>(peers::wallClockMs()); }

    Clock::time_point lastSample_ = Clock::now();
};

// A socket whose connect has started and goes on without the caller; -1 if none could be made. A
// numeric `from` is its own address (as from another host); empty leaves it to the system. Its port
// is chosen at the connect, for the whole four-tuple, so a churn of connects does not search the
// ports at every bind.
int connectWithoutWaiting(int port, const std::string& from = "") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!from.empty()) {
        int noPortYet = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPortYet, sizeof noPortYet);
        sockaddr_in own = peers::loopback(0);
        if (inet_pton(AF_INET, from.c_str(), &own.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address = peers::loopback(port);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// A connect that may take its time (its first tries lost to a full listen queue) while the test
// goes on: done() once connected, then link() is the connection.
class PatientConnect {
public:
    explicit PatientConnect(int port) : port_(port), fd_(connectWithoutWaiting(port)) {}
    ~PatientConnect() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool done() {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0)
            return true;
        ::close(fd_);  // refused or given up: again
        fd_ = connectWithoutWaiting(port_);
        return false;
    }
    std::unique_ptr<TcpLink> link() {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        std::unique_ptr<TcpLink> connected(new TcpLink(fd_));
        fd_ = -1;
        return connected;
    }

private:
    int port_;
    int fd_;
};

// Connections that never log in, `size` of them, each one the server closes opened again at once
// when asked to. The connects do not block, so a full listen queue never stalls the test.
class IdleHorde {
public:
    // From `from` (see connectWithoutWaiting).
    IdleHorde(int port, size_t size, const std::string& from = "") : port_(port), size_(size), from_(from) {}
    ~IdleHorde() {
        for (int fd : fds_)
            ::close(fd);
    }
    IdleHorde(const IdleHorde&) = delete;
    IdleHorde& operator=(const IdleHorde&) = delete;

    // Lets go of the connections the server closed and, if asked, opens new ones in their place.
    void step(bool reopen = true) {
        std::vector<pollfd> polled;
        for (int fd : fds_)
            polled.push_back(pollfd{fd, POLLIN, 0});
        poll(polled.data(), polled.size(), 0);
        std::vector<int> open;
        for (const pollfd& p : polled) {
            char byte;
            if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0 &&
                errno != EAGAIN) {
                ::close(p.fd);
                ++closedByServer_;
            } else {
                open.push_back(p.fd);
            }
        }
        fds_.swap(open);
        if (reopen)
            openUpToSize();
    }
    // Opens what is still missing, a few at a time, so the listen queue does not overflow.
    void fill() { openUpToSize(kBatch); }
    size_t closedByServer() const { return closedByServer_; }
    size_t open() const { return fds_.size(); }

private:
    enum { kBatch = 50 };

    void openUpToSize(size_t most = SIZE_MAX) {
        for (size_t opened = 0; fds_.size() < size_ && opened < most; ++opened) {
            int fd = connectWithoutWaiting(port_, from_);
            if (fd < 0)
                break;
            fds_.push_back(fd);
        }
    }

    int port_;
    size_t size_;
    std::string from_;
    std::vector<int> fds_;
    size_t closedByServer_ = 0;
};

// Connections from one address that each send `bytes` as soon as they are open and then hold still:
// the start of a frame they never finish. They are opened a batch at a time without blocking, so a
// full listen queue never stalls the test. Each notes when its connect completed (the server
// accepts it then or just before) and when the server closed it.
class UnfinishedFrames {
public:
    UnfinishedFrames(int port, size_t size, const std::string& from, std::string bytes)
        : port_(port), size_(size), from_(from), bytes_(std::move(bytes)) {}
    ~UnfinishedFrames() {
        for (Connection& c : connections_)
            if (c.fd >= 0)
                ::close(c.fd);
    }
    UnfinishedFrames(const UnfinishedFrames&) = delete;
    UnfinishedFrames& operator=(const UnfinishedFrames&) = delete;

    // Opens what is still missing, hands each open connection what is left of its bytes as far as
    // its socket takes them, and notes the connections that the server has closed.
    void step() {
        openMore();
        std::vector<pollfd> polled;
        std::vector<Connection*> of;
        for (Connection& c : connections_) {
            if (c.fd < 0)
                continue;
            short events = c.connected ? POLLIN : POLLOUT;
            if (c.connected && c.sent < bytes_.size())
                events |= POLLOUT;
            polled.push_back(pollfd{c.fd, events, 0});
            of.push_back(&c);
        }
        if (poll(polled.data(), polled.size(), 0) <= 0)
            return;
        for (size_t i = 0; i < polled.size(); ++i)
            if (polled[i].revents != 0)
                update(*of[i], polled[i].revents);
    }

    // Every connection open, with all its bytes handed to the kernel.
    bool holding() const {
        auto holds = [&](const Connection& c) { return c.fd >= 0 && c.connected && c.sent == bytes_.size(); };
        return connections_.size() == size_ && std::all_of(connections_.begin(), connections_.end(), holds);
    }
    // Closes the `count` connections opened last.
    void closeLast(size_t count) {
        for (size_t i = connections_.size() - std::min(count, connections_.size()); i < connections_.size(); ++i)
            if (connections_[i].fd >= 0) {
                ::close(connections_[i].fd);
                connections_[i].fd = -1;
            }
    }
    // The connections still open on this side.
    size_t open() const {
        return static_cast<size_t>(
            std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return c.fd >= 0; }));
    }
    // For each connection the server closed, the seconds from its connect to the server's close.
    std::vector<double> lives() const {
        std::vector<double> lives;
        for (const Connection& c : connections_)
            if (c.closedByServer)
                lives.push_back(std::chrono::duration<double>(c.closedAt - c.openedAt).count());
        return lives;
    }
    // When the first and the last connect completed.
    Clock::time_point firstOpened() const { return firstOpened_; }
    Clock::time_point lastOpened() const { return lastOpened_; }

private:
    enum { kBatch = 50 };
    struct Connection {
        int fd = -1;
        bool connected = false;
        bool closedByServer = false;
        size_t sent = 0;
        Clock::time_point openedAt, closedAt;
    };

    // Starts connects until all `size` are started, at most a batch of them unfinished at a time.
    void openMore() {
        size_t connecting = static_cast<size_t>(std::count_if(
            connections_.begin(), connections_.end(), [](const Connection& c) { return c.fd >= 0 && !c.connected; }));
        for (; connections_.size() < size_ && connecting < kBatch; ++connecting) {
            Connection c;
            c.fd = connectWithoutWaiting(port_, from_);
            if (c.fd < 0)
                return;
            connections_.push_back(c);
        }
    }

    void update(Connection& c, short revents) {
        if (!c.connected && !connected(c))
            return;
        if (c.sent < bytes_.size()) {
            ssize_t n = ::send(c.fd, bytes_.data() + c.sent, bytes_.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                c.sent += static_cast<size_t>(n);
        }
        char byte;
        if ((revents & (POLLIN | POLLERR | POLLHUP)) && recv(c.fd, &byte, 1, MSG_DONTWAIT) <= 0 && errno != EAGAIN) {
            ::close(c.fd);
            c.fd = -1;
            c.closedByServer = true;
            c.closedAt = Clock::now();
        }
    }

    // Whether the connect of a connection that polled ready has completed; one refused or given up
    // is started again.
    bool connected(Connection& c) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            ::close(c.fd);
            c.fd = connectWithoutWaiting(port_, from_);
            return false;
        }
        c.connected = true;
        c.openedAt = Clock::now();
        if (firstOpened_ == Clock::time_point() || c.openedAt < firstOpened_)
            firstOpened_ = c.openedAt;
        lastOpened_ = std::max(lastOpened_, c.openedAt);
        return true;
    }

    int port_;
    size_t size_;
    std::string from_;
    std::string bytes_;
    std::vector<Connection> connections_;
    Clock::time_point firstOpened_, lastOpened_;
};

// Connections to the server's port that the test holds open, as many as asked, from the loopback
// address `from` (empty: 127.0.0.1), or a crowd's (crowdAddress) when `crowd` holds. `greeting` (a
// login), if any, goes out on each as soon as it is open: opening thousands takes seconds, and a
// connection that stays bound to nobody for 10 s after its accept is closed by the server.
std::vector<std::unique_ptr<TcpLink>> openConnections(int port, size_t count, const std::string& from = "",
                                                      const std::string& greeting = "", bool crowd = false) {
    std::vector<std::unique_ptr<TcpLink>> links;
    for (size_t i = 0; i < count; ++i) {
        links.push_back(TcpLink::connect("127.0.0.1", port, 5, crowd ? hostile::crowdAddress(i) : from));
        if (!links.back())
            break;
        if (!greeting.empty())
            links.back()->send(greeting);
    }
    return links;
}

// The longest the server's pacing of logins may take to take `perAddress` Additional logins from
// each of `addresses` addresses, all sent at once, with frames coming `framesPerSecond`: an
// address's logins beyond its burst come at its allowance's rate, and all of them at most a frame's
// budget at a time, one address's at most its share of it (the two added, as if they never
// overlapped). Each connection logs in once, so
// the gap between one connection's logins holds none back.
double loginPacingSeconds(size_t addresses, size_t perAddress, double framesPerSecond) {
    const ConnectionLimits& limits = connectionLimits();
    const double beyondBurst = perAddress > limits.additionalLoginBurst
                                   ? static_cast<double>(perAddress - limits.additionalLoginBurst) /
                                         static_cast<double>(limits.additionalLoginsPerSecond)
                                   : 0.0;
    const double frames = std::max(
        std::ceil(static_cast<double>(addresses * perAddress) / static_cast<double>(limits.maxLoginsPerFrame)),
        std::ceil(static_cast<double>(perAddress) / static_cast<double>(limits.maxLoginsPerAddressPerFrame)));
    return beyondBurst + frames / framesPerSecond;
}

// ------------------------------------------------------------------------------------------------
// Attacks

// One connection that never logs in sends 5-byte Logout frames as fast as the server reads them,
// while 500 watchers are connected (from two addresses). The server reads it only as fast as its frames drain, so its
// memory stays where it was and the game goes on.
TEST_F(HostileInputConnections, AFloodOfSmallFramesFromOneConnectionWith500WatchersLeavesTheGameGoing) {
    startWithDescriptorLimit(4096);
    std::vector<std::unique_ptr<TcpLink>> watchers = openConnections(arena.port(), 500, "", "", true);
    ASSERT_EQ(watchers.size(), 500u);
    for (size_t i = 0; i < watchers.size(); ++i)
        watchers[i]->send(loginFrame(ADDITIONAL, 0x9000 + static_cast<uint32_t>(i)));
    ASSERT_TRUE(playUntil([&] { return ask("watchers") == "500"; }, 20));
    Baseline before = baseline();

    std::unique_ptr<TcpLink> flooder = TcpLink::connect("127.0.0.1", arena.port(), 5);
    ASSERT_TRUE(flooder);
    std::string burst;
    for (int i = 0; i < 20000; ++i)
        burst += logoutFrame();
    std::atomic<bool> flooding{true};
    std::atomic<size_t> bytesSent{0};
    std::thread attack([&] {
        try {
            while (flooding) {
                flooder->send(burst);
                bytesSent += burst.size();
            }
        } catch (const std::exception&) {
            // the server closed it
        }
    });

    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    playFor(2);
    expectAnswersWithinASecond("during the flood");
    EXPECT_EQ(ask("watchers"), "500");
    playFor(2);
    flooding = false;
    flooder->close();
    attack.join();
    attackEnds();
    expectUpdatesKeptComing(updatesBefore);
    EXPECT_GT(bytesSent.load(), 1000000u) << "the flood went on for the whole attack";
    extraMeasurement = "; flood " + std::to_string(bytesSent.load() / 5) + " frames sent";
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(peakMiB, residentBefore + 64) << "resident memory during the flood, MiB";
    }
    expectBackTo(before);
    recordMeasurements();
}

// The largest frame a peer can send: a 65,534-byte payload, here an ObjectDestroy whose id is
// followed by an unknown field, which the parser keeps.
std::string largestFrame() {
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(1);
    const size_t tagAndLength = 2 + 3;  // field 1000, length-delimited, a three-byte length
    const size_t filler = 65534 - destroy.ByteSizeLong() - tagAndLength;
    destroy.GetReflection()->MutableUnknownFields(&destroy)->AddLengthDelimited(1000, std::string(filler, 'x'));
    return peers::frameOf(destroy);
}

// 40 watchers stream the largest frames as fast as the server reads them. What the server holds of
// them is bounded by the received bytes' caps (1 MiB a connection), so its memory stays far below
// what 256 such frames a connection would take, and the game goes on.
TEST_F(HostileInputConnections, FortyConnectionsStreamingTheLargestFramesStayUnderTheByteCaps) {
    startWithDescriptorLimit(4096);
    const size_t streams = 40;
    std::vector<std::unique_ptr<TcpLink>> streamers = openConnections(arena.port(), streams);
    ASSERT_EQ(streamers.size(), streams);
    for (size_t i = 0; i < streams; ++i)
        streamers[i]->send(loginFrame(ADDITIONAL, 0xA000 + static_cast<uint32_t>(i)));
    ASSERT_TRUE(playUntil([&] { return ask("watchers") == std::to_string(streams); }, 20));
    Baseline before = baseline();

    const std::string frame = largestFrame();
    ASSERT_EQ(frame.size(), 2u + 1 + 65534);
    std::atomic<bool> streaming{true};
    std::atomic<size_t> framesSent{0};
    std::vector<std::thread> senders;
    for (std::unique_ptr<TcpLink>& s : streamers)
        senders.emplace_back([&streaming, &framesSent, &frame, link = s.get()] {
            try {
                while (streaming) {
                    link->send(frame);
                    ++framesSent;
                }
            } catch (const std::exception&) {
                // the server closed it
            }
        });

    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    playFor(2);
    expectAnswersWithinASecond("while 40 connections stream");
    EXPECT_EQ(ask("watchers"), std::to_string(streams));
    playFor(2);
    streaming = false;
    for (std::unique_ptr<TcpLink>& s : streamers)
        s->close();
    for (std::thread& t : senders)
        t.join();
    attackEnds();
    expectUpdatesKeptComing(updatesBefore);
    // Each connection sent several times its cap: the server kept reading them, drain after drain.
    EXPECT_GT(framesSent.load(), streams * 3 * 16) << "the streams went on for the whole attack";
    extraMeasurement = "; " + std::to_string(framesSent.load()) + " frames of 65,537 bytes sent";
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(peakMiB, residentBefore + 128) << "resident memory while streaming, MiB";
        for (double rate : arena.frameRatesBetween(attackStartMs, attackEndMs)) {
            EXPECT_GE(rate, 20) << "frames in each second of the attack";
        }
    }
    expectBackTo(Baseline{before.players, "0", before.descriptors - streams});
    recordMeasurements();
}

// 2,000 connections that never log in fill no table and no descriptor for good: each is closed
// 10 seconds after its acceptance (not before), and then a new player logs in. The descriptor limit
// gives their address (the players' too) a share of 2,048.
TEST_F(HostileInputConnections, TwoThousandIdleConnectionsAreClosedAfterTenSecondsAndANewPlayerGetsIn) {
    startWithDescriptorLimit(8192);
    Baseline before = baseline();
    const size_t linesBefore = arena.server().lines().size();

    Clock::time_point opening = Clock::now();
    IdleHorde idle(arena.port(), 2000);
    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    ASSERT_TRUE(playUntil([&] { return openDescriptors(serverPid()) >= before.descriptors + 2000; }, 8,
                          [&] { idle.fill(); }));
    const double allAccepted = secondsSince(opening);
    expectAnswersWithinASecond("with 2,000 idle connections open");

    // None is closed before its 10 seconds are up; all are closed once they are, give or take the
    // check's frame.
    playUntil([&] {
        idle.step(false);
        return idle.closedByServer() > 0;
    }, 12);
    EXPECT_GE(secondsSince(opening), 9.9) << "closed before its 10 seconds were up";
    playUntil([&] {
        idle.step(false);
        return idle.open() == 0;
    }, allAccepted + 2);
    EXPECT_EQ(idle.open(), 0u);
    EXPECT_LE(secondsSince(opening), 10.0 + allAccepted + 1.0) << "accepting them all took " << allAccepted << " s";
    attackEnds();
    expectUpdatesKeptComing(updatesBefore);
    expectBackTo(before);
    recordMeasurements();
    // Each connection's lines (opened, failed, closed) are limited: a few hundred at most, not
    // several for every one of the 2,000.
    EXPECT_LT(arena.server().lines().size() - linesBefore, 1500u);

    ScriptedClient newcomer("newcomer");
    EXPECT_TRUE(joinAlive(arena, newcomer, {&legit}));
}

// Idle connections re-opened as fast as the server closes them, more than the server has
// descriptors for, with the idle time lowered to one second: a new player and the coordinator's
// reconnect still get through.
TEST_F(HostileInputConnections, IdleConnectionsReopenedAsFastAsTheyCloseLetANewPlayerAndTheCoordinatorIn) {
    ServerSetting idleTime("VEMTRA_TEST_IDLE_CLOSE_MS", "1000");
    startWithDescriptorLimit(256);
    Baseline before = baseline();

    // More than the server has descriptors for, from four addresses: one holds a quarter at most.
    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    std::vector<std::unique_ptr<IdleHorde>> idle;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        idle.emplace_back(new IdleHorde(arena.port(), 100, from));
    auto reopen = [&] {
        for (const std::unique_ptr<IdleHorde>& horde : idle) {
            horde->step();
            horde->fill();
        }
    };
    playFor(3, reopen);
    size_t closedByServer = 0;
    for (const std::unique_ptr<IdleHorde>& horde : idle)
        closedByServer += horde->closedByServer();
    EXPECT_GT(closedByServer, 100u) << "the server closes idle connections as they come";
    expectAnswersWithinASecond("while idle connections are re-opened", reopen);

    // The newcomer's connect competes with the attacker's for the listen queue.
    Clock::time_point newcomerStarted = Clock::now();
    PatientConnect connecting(arena.port());
    ASSERT_TRUE(playUntil([&] { return connecting.done(); }, 15, reopen)) << "a new player's connection is taken";
    std::unique_ptr<TcpLink> newcomer = connecting.link();
    newcomer->send(loginFrame(FIRST, 0, "newcomer"));
    EXPECT_TRUE(playUntil([&] { return receivedWelcome(*newcomer); }, 5, reopen)) << "a new player gets its Welcome";
    extraMeasurement = "; the new player welcomed after " +
                       std::to_string(static_cast<int>(secondsSince(newcomerStarted) * 1000)) + " ms";

    // The server tries once a second, and each try needs a descriptor of the ones accepting leaves.
    arena.coordinator.disconnect(hostile::SERVER_ID);
    Clock::time_point dropped = Clock::now();
    EXPECT_TRUE(playUntil([&] { return arena.coordinator.hasServer(hostile::SERVER_ID); }, 4, reopen))
        << "the server reconnects to the coordinator and logs in again at one of its first tries";
    extraMeasurement += ", the coordinator's link back after " +
                        std::to_string(static_cast<int>(secondsSince(dropped) * 1000)) + " ms";

    attackEnds();
    expectUpdatesKeptComing(updatesBefore);
    idle.clear();
    newcomer.reset();
    expectBackTo(before);
    recordMeasurements();
}

// A datagram's cut last frame is printed in the server's output: its bytes come out escaped, so it
// can neither start a line of its own nor send the terminal an escape code.
TEST_F(HostileInputConnections, ADatagramsCutFrameIsPrintedEscaped) {
    startWithDescriptorLimit(4096);
    UdpLink attacker;
    const std::string cut = std::string("\x40\x00\x2d", 3) + "x\nid:1:[0] Server shutting down\\ \x1b[31m";
    attacker.sendTo(arena.port(), peers::datagramOf(0xbadbad, cut));
    ASSERT_TRUE(arena.waitForLine("Error has leftovers after UDP", 3, {&legit}));
    std::string line = arena.firstLine("Error has leftovers after UDP");
    EXPECT_NE(line.find("- @\\x00-x\\x0aid:1:[0] Server shutting down\\x5c \\x1b[31m"), std::string::npos) << line;
    EXPECT_EQ(linesMatching("^id:1:\\[0\\] Server shutting down"), 0u);
    EXPECT_EQ(linesMatching("\x1b"), 0u);
}

// The numbers of the attack below. By default: 300 clients that never read, 300 logins with names
// of 64 bytes (the longest a player keeps) and the cap over all connections lowered to 1 MiB, so
// that the clients' kernel buffers fill and the cap is reached. With VEMTRA_MEASURE_ISSUE_RUN set to
// a name length, the run measured for the report: 1,000 clients, 60 logins with names of that many
// bytes (61440 in the issue), the real cap.
struct SleeperAttack {
    int sleepers;
    int logins;
    size_t nameBytes;
    size_t cap;  // 0: the one in force
};

SleeperAttack sleeperAttack() {
    if (const char* nameBytes = std::getenv("VEMTRA_MEASURE_ISSUE_RUN"))
        return SleeperAttack{1000, 60, static_cast<size_t>(std::atol(nameBytes)), 0};
    return SleeperAttack{300, 300, 64, 256 * 1024};
}

// Clients that never read while players with long names log in: every login is told to every
// client, and the bytes waiting for them pile up. They stay under the cap over all connections:
// the clients with the most waiting are shut down, and the game goes on.
TEST_F(HostileInputConnections, ClientsThatNeverReadWhileLongNamedPlayersLogInStayUnderTheTotalCap) {
    const SleeperAttack attack = sleeperAttack();
    std::unique_ptr<ServerSetting> lowered;
    if (attack.cap != 0)
        lowered.reset(new ServerSetting("VEMTRA_TEST_MAX_TOTAL_UNSENT_BYTES", std::to_string(attack.cap)));
    // Accepted sockets' kernel send buffers of 16 KiB: the kernel then takes about 20 KB of what a
    // sleeper is sent, and the rest waits in the server, where the cap counts it. At the 128 KiB in
    // force the kernel would take about 170 KB of each, all this attack sends one.
    ServerSetting smallKernelBuffers("VEMTRA_TEST_SOCKET_SEND_BUFFER_BYTES", "16384");
    startWithDescriptorLimit(4096);
    Baseline before = baseline();

    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    // The clients connect 20 at a time, the players' updates read in between.
    std::vector<std::unique_ptr<TcpLink>> sleepers;
    ASSERT_TRUE(playUntil([&] { return sleepers.size() == static_cast<size_t>(attack.sleepers); }, 30, [&] {
        for (int i = 0; i < 20 && sleepers.size() < static_cast<size_t>(attack.sleepers); ++i) {
            sleepers.push_back(connectWithSmallWindow(arena.port(), hostile::crowdAddress(sleepers.size())));
            if (sleepers.back())
                sleepers.back()->send(loginFrame(FIRST, 0, "sleeper"));
        }
    }));
    for (const auto& sleeper : sleepers)
        ASSERT_TRUE(sleeper);
    std::vector<std::unique_ptr<TcpLink>> named;
    const std::string longName(attack.nameBytes, 'n');
    Clock::time_point lastLogin = Clock::now();
    playUntil([&] { return named.size() == static_cast<size_t>(attack.logins); }, 30, [&] {
        if (Clock::now() - lastLogin < std::chrono::milliseconds(10))
            return;
        lastLogin = Clock::now();
        named.push_back(connectWithSmallWindow(arena.port(), hostile::crowdAddress(static_cast<size_t>(attack.sleepers) + named.size())));
        if (named.back())
            named.back()->send(loginFrame(FIRST, 0, longName));
    });
    playFor(2);
    expectAnswersWithinASecond("while the sleepers' bytes pile up");
    attackEnds();
    expectUpdatesKeptComing(updatesBefore);

    // Every shed is reported with the total it found (ten lines a second): none found more.
    arena.printed("^\x01$");
    std::regex shedLine("the most of ([0-9]+) unsent on all connections");
    size_t sheds = 0;
    for (const std::string& line : arena.server().lines()) {
        std::smatch m;
        if (std::regex_search(line, m, shedLine)) {
            ++sheds;
            EXPECT_LE(std::stoull(m[1]), attack.cap != 0 ? attack.cap : connectionLimits().maxUnsentBytesTotal) << line;
        }
    }
    if (attack.cap != 0) {
        EXPECT_GT(sheds, 0u) << "the clients' waiting bytes reached the cap" << arena.outputTail();
    }
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(peakMiB, residentBefore + 128) << "resident memory, MiB";
    }
    sleepers.clear();
    named.clear();
    expectBackTo(before);
    extraMeasurement = "; " + std::to_string(sheds) + " shed lines printed";
    recordMeasurements();
}

// 10,000 frames of 5 bytes on one connection and then a login: the server takes them at its own
// pace, drops none, and the login, last in the stream, binds the connection.
TEST_F(HostileInputConnections, TenThousandSmallFramesAndThenALoginOnOneConnectionAreAllHandledInOrder) {
    startWithDescriptorLimit(4096);
    std::string stream;
    Vemtra::Ping ping;
    ping.set_ping_serial_num(5);
    const std::string pingFrame = peers::frameOf(ping);  // by TCP: reported as unhandled, then ignored
    ASSERT_EQ(pingFrame.size(), 5u);
    for (int i = 0; i < 10000; ++i)
        stream += pingFrame;
    stream += loginFrame(FIRST, 0, "patient");
    std::unique_ptr<TcpLink> link = TcpLink::connect("127.0.0.1", arena.port(), 5);
    ASSERT_TRUE(link);
    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    link->send(stream);

    // The Welcome answers the login: the first frame the server sends on this connection.
    peers::Frame frame;
    bool welcomed = playUntil([&] {
        link->receiveSome(0);
        while (link->nextFrame(frame))
            if (frame.type == peers::WelcomeFrame)
                return true;
        return false;
    }, 10);
    EXPECT_TRUE(welcomed);
    attackEnds();
    expectUpdatesKeptComing(updatesBefore);
    EXPECT_EQ(ask("players"), "3");

    // Each Ping was reported, ten lines a second with a count of those held back: once the next
    // line has gone out, printed and held back make all 10,000. One more Ping a second later
    // flushes the count.
    playFor(1.1);
    link->send(pingFrame);
    playUntil([&] { return linesMatching("Unhandled event et:0 mt:54") >= 1; }, 3);
    playFor(0.5);
    size_t reported = linesMatching("Unhandled event et:0 mt:54");
    std::regex heldBack("([0-9]+) similar lines were held back");
    size_t held = 0;
    for (const std::string& line : arena.server().lines()) {
        std::smatch m;
        if (std::regex_search(line, m, heldBack))
            held += std::stoul(m[1]);
    }
    EXPECT_EQ(reported + held, 10001u) << "every frame was handled";
    recordMeasurements();
}

// A connection kept paused by its own flood that the write cap shuts down still goes the normal
// closed-connection way: its player is removed and its descriptor freed. Its client logs out as a
// watcher and back in, over and over, each time getting the description of each of 300 players,
// and does not read; the cap per connection is lowered to 64 KiB, and its bytes soon pass it.
TEST_F(HostileInputConnections, APausedConnectionShutDownByTheWriteCapIsReleased) {
    ServerSetting smallCap("VEMTRA_TEST_MAX_UNSENT_BYTES", "65536");
    // A login a frame rather than a second: the kernel's send buffer would take a second's worth.
    ServerSetting noLoginGap("VEMTRA_TEST_LOGIN_GAP_MS", "1");
    startWithDescriptorLimit(4096);
    // Players whose descriptions (64-byte names) the attacker gets at each login: 300 in the build
    // the server ships in; 100 under the sanitizers, whose server is many times slower per login and
    // would not be back within the test's time (the cap is still passed within a few cycles).
    const size_t players = testsupport::kTimingAssertions ? 300 : 100;
    std::vector<std::unique_ptr<TcpLink>> others = openConnections(arena.port(), players, "", "", true);
    ASSERT_EQ(others.size(), players);
    for (auto& link : others)
        link->send(loginFrame(FIRST, 0, std::string(64, 'p')));
    ASSERT_TRUE(playUntil([&] { return ask("players") == std::to_string(players + 2); }, 20));
    Baseline before = baseline();

    // Logs in and reads its Welcome, for its qport; from then on it never reads.
    std::unique_ptr<TcpLink> stream = connectWithSmallWindow(arena.port());
    ASSERT_TRUE(stream);
    stream->send(loginFrame(FIRST, 0, "cycler"));
    uint32_t qport = 0;
    peers::Frame frame;
    ASSERT_TRUE(playUntil([&] {
        stream->receiveSome(0);
        while (stream->nextFrame(frame))
            if (frame.type == peers::WelcomeFrame)
                qport = peers::parseFrame(frame).as<Vemtra::Welcome>().qport();
        return qport != 0;
    }, 5));
    // Each login is followed by more steering than the connection may have queued, so that the
    // logout after it is read only in a later frame: what the login sends is written meanwhile.
    // (A logout handled in the login's own frame drops it with the player's queues.)
    std::string steering;
    for (int i = 0; i < 300; ++i)
        steering += steeringFrame();
    std::string cycle;
    for (int i = 0; i < 20; ++i)
        cycle += logoutFrame() + loginFrame(ADDITIONAL, qport) + steering;
    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    std::atomic<bool> flooding{true};
    std::thread attack([&] {
        try {
            while (flooding)
                stream->send(cycle);
        } catch (const std::exception&) {
            // the server shut it down
        }
    });
    bool shut = playUntil([&] { return linesMatching("bytes unsent, shutting it down") > 0; }, 15);
    playFor(1);  // the flood goes on at a connection that is no longer read
    flooding = false;
    stream->close();
    attack.join();
    stream.reset();  // its unread bytes make this a reset: the server need not read the flood to its end
    attackEnds();
    EXPECT_TRUE(shut) << arena.outputTail();
    expectUpdatesKeptComing(updatesBefore);
    expectBackTo(before);
    recordMeasurements();
    others.clear();
}

// Watchers that all name one qport, 3,000 (600 under the sanitizers) spread 250 to an address over
// 127.0.1.x (an address has at most 256 watchers), while 127.0.0.4 sends about 300 datagrams a second naming that qport, each packed
// with empty frames: every frame is an event whose sender is looked up. The look-up costs the same
// however many watchers share the qport, so the frames keep their rate, the console answers `pl`
// within a second and the player's updates keep coming.
TEST_F(HostileInputConnections, ThousandsOfWatchersSharingAQportAndAFloodNamingItLeaveTheGameGoing) {
    const size_t count = testsupport::kTimingAssertions ? 3000 : 600;
    const size_t perAddress = hostile::CLIENTS_PER_ADDRESS;
    const uint32_t shared = 0x9999;  // no player's: the neighbour's region, not this server's
    // Room for the watchers' descriptors twice over, and for the server's own.
    const rlim_t serverLimit = 2 * count + 1024;
    if (hardDescriptorLimit() < serverLimit)
        GTEST_SKIP() << "the hard descriptor limit is too low for " << count << " watchers";
    startWithDescriptorLimit(serverLimit);

    const Clock::time_point opening = Clock::now();
    std::vector<std::unique_ptr<TcpLink>> watchers =
        openConnections(arena.port(), count, "", loginFrame(ADDITIONAL, shared), true);
    ASSERT_EQ(watchers.size(), count) << "connections";
    const double opened = secondsSince(opening);
    // The logins are paced: all bound within twice the pacing's time at a third of the frame rate
    // (a loaded machine), and the few seconds that asking the console takes.
    const double bindingDeadline = 2 * loginPacingSeconds(count / perAddress, perAddress, 10) + 10;
    const std::string total = std::to_string(watchers.size());
    std::string bound;
    ASSERT_TRUE(playUntil([&] { return (bound = ask("watchers")) == total; }, bindingDeadline))
        << bound << " of " << total << " watchers bound " << bindingDeadline << " s after their connections were open; "
        << arena.outputTail();
    const double allBound = secondsSince(opening);
    Baseline before = baseline();

    // An empty CoordinatorWelcome frame (it has no required field) parses, so each one is an event
    // that is looked up and then refused as not from the coordinator.
    const std::string emptyFrame("\x01\x00\x34", 3);
    std::string frames;
    while (4 + frames.size() + emptyFrame.size() <= 2044)
        frames += emptyFrame;
    const std::string datagram = peers::datagramOf(shared, frames);
    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    std::atomic<bool> flooding{true};
    std::atomic<size_t> datagramsSent{0};
    std::thread flood([&] {
        UdpLink flooder(0, "127.0.0.4");
        Clock::time_point next = Clock::now();
        while (flooding) {
            flooder.sendTo(arena.port(), datagram);
            ++datagramsSent;
            next += std::chrono::microseconds(3333);
            std::this_thread::sleep_until(next);
        }
    });

    double worstAnswer = 0;
    const Clock::time_point attackStart = Clock::now();
    while (secondsSince(attackStart) < 10) {
        Clock::time_point asked = Clock::now();
        EXPECT_NE(ask("pl"), "") << "the console answers";
        worstAnswer = std::max(worstAnswer, secondsSince(asked));
        playFor(0.5);
    }
    flooding = false;
    flood.join();
    attackEnds();

    const std::vector<double> rates = arena.frameRatesBetween(attackStartMs, attackEndMs);
    const double attackSeconds = static_cast<int32_t>(attackEndMs - attackStartMs) / 1000.0;
    extraMeasurement = "; watchers' connections open after " + std::to_string(static_cast<int>(opened * 1000)) +
                       " ms, all bound after " + std::to_string(static_cast<int>(allBound * 1000)) +
                       " ms; console's worst answer " + std::to_string(static_cast<int>(worstAnswer * 1000)) +
                       " ms; " + std::to_string(datagramsSent.load()) + " datagrams of " +
                       std::to_string(frames.size() / emptyFrame.size()) + " frames in " +
                       std::to_string(static_cast<int>(attackSeconds)) + " s";
    EXPECT_GE(datagramsSent.load(), static_cast<size_t>(attackSeconds * 250)) << "the flood kept its rate";
    EXPECT_GE(rates.size(), 5u) << "measurement rows during the attack";
    EXPECT_GE(legit.updatesSeen() - updatesBefore, static_cast<size_t>(attackSeconds)) << "the player's updates";
    if (testsupport::kTimingAssertions) {
        for (double rate : rates)
            EXPECT_GE(rate, 20.0) << "frames in a second of the attack";
        EXPECT_LT(worstAnswer, 1.0) << "the console's slowest answer, s";
    }
    expectBackTo(before);
    recordMeasurements();
}

// One host opening more connections than its share of the descriptors (lowered to 100) keeps only
// its share: the rest are closed as they are accepted and it keeps opening them, while a newcomer
// from another host gets its Welcome within a second. Its places free up as its connections close
// and are forgotten; the host of a configured region (here the neighbour's, 127.0.0.1) has a share
// like any other, which the neighbour's taken link does not count in.
TEST_F(HostileInputConnections, OneHostOverItsDescriptorShareIsRefusedWhileANewcomerFromAnotherGetsIn) {
    ServerSetting share("VEMTRA_TEST_MAX_CONNECTIONS_PER_ADDRESS", "100");
    startWithDescriptorLimit(4096);
    Baseline before = baseline();
    size_t updatesBefore = legit.updatesSeen();
    attackStarts();

    std::unique_ptr<IdleHorde> attacker(new IdleHorde(arena.port(), 400, "127.0.0.2"));
    // About 400 connections, each opened once.
    EXPECT_TRUE(playUntil([&] {
        attacker->step(false);
        if (attacker->open() + attacker->closedByServer() < 400)
            attacker->fill();
        return attacker->closedByServer() >= 300 && attacker->open() <= 100;
    }, 10)) << "connections over the share are closed, " << attacker->closedByServer() << " so far";
    // Connections still in the listen queue count as open until the server has accepted and closed them.
    EXPECT_TRUE(playUntil([&] {
        attacker->step(false);
        return attacker->open() == 100;
    }, 5)) << "the attacker keeps its share, " << attacker->open() << " open";
    EXPECT_LE(openDescriptors(serverPid()), before.descriptors + 100);
    EXPECT_GT(linesMatching("Connection from 127\\.0\\.0\\.2 closed: the address holds its share of 100"), 0u);

    // The attacker keeps opening connections while the newcomer logs in.
    auto reopen = [&] { attacker->step(); };
    Clock::time_point connecting = Clock::now();
    std::unique_ptr<TcpLink> newcomer = TcpLink::connect("127.0.0.1", arena.port(), 5, "127.0.0.3");
    ASSERT_TRUE(newcomer);
    newcomer->send(loginFrame(FIRST, 0, "newcomer"));
    EXPECT_TRUE(playUntil([&] { return receivedWelcome(*newcomer); }, 5, reopen)) << "the newcomer gets its Welcome";
    const double welcomedAfter = secondsSince(connecting);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(welcomedAfter, 1.0) << "the newcomer's Welcome";
    }
    extraMeasurement = "; the newcomer from another address welcomed after " +
                       std::to_string(static_cast<int>(welcomedAfter * 1000)) + " ms";

    // Opens the horde's connections, a batch at a time, until all `size` are open, then goes on
    // playing a while so that a server closing them would be seen doing so.
    auto openAll = [&](IdleHorde& horde, size_t size) {
        EXPECT_TRUE(playUntil([&] {
            horde.step(false);
            horde.fill();
            return horde.open() == size;
        }, 10)) << horde.open() << " of " << size << " open";
        playFor(0.5, [&] { horde.step(false); });
        EXPECT_EQ(horde.open(), size);
    };

    // A configured region's host (127.0.0.1, the neighbour's) counts like any other: of its 150
    // connections, those over its share are reset, its players' connections holding their places
    // and the neighbour's link, taken at the start, none. Meanwhile a newcomer from another address
    // is welcomed within a second and the link stays up.
    std::unique_ptr<IdleHorde> regionHost(new IdleHorde(arena.port(), 150, "127.0.0.1"));
    EXPECT_TRUE(playUntil([&] {
        regionHost->step(false);
        if (regionHost->open() + regionHost->closedByServer() < 150)
            regionHost->fill();
        return regionHost->open() + regionHost->closedByServer() == 150 && regionHost->open() <= 100;
    }, 10)) << regionHost->open() << " open, " << regionHost->closedByServer() << " closed by the server";
    playFor(0.5, [&] { regionHost->step(false); });
    EXPECT_GE(regionHost->open(), 98u) << "the region's address has its share, less its two players";
    EXPECT_LE(regionHost->open(), 100u);
    EXPECT_EQ(regionHost->open() + regionHost->closedByServer(), 150u);
    Clock::time_point secondConnecting = Clock::now();
    std::unique_ptr<TcpLink> secondNewcomer = TcpLink::connect("127.0.0.1", arena.port(), 5, "127.0.0.4");
    ASSERT_TRUE(secondNewcomer);
    secondNewcomer->send(loginFrame(FIRST, 0, "second"));
    EXPECT_TRUE(playUntil([&] { return receivedWelcome(*secondNewcomer); }, 5)) << "the second newcomer's Welcome";
    const double secondWelcomedAfter = secondsSince(secondConnecting);
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(secondWelcomedAfter, 1.0) << "the second newcomer's Welcome, while the region's address is at its share";
    }
    extraMeasurement += "; the second, beside the region's address at its share, after " +
                        std::to_string(static_cast<int>(secondWelcomedAfter * 1000)) + " ms";
    EXPECT_TRUE(arena.neighbour.linked);

    // Once the attacker's connections are closed, its address gets its whole share again.
    const size_t withAttacker = openDescriptors(serverPid());
    attacker.reset();
    EXPECT_TRUE(playUntil([&] { return openDescriptors(serverPid()) <= withAttacker - 100; }, 5))
        << "the server closes its ends";
    playFor(0.5);  // connections the attacker opened last may still be on their way in, and out
    attacker.reset(new IdleHorde(arena.port(), 100, "127.0.0.2"));
    openAll(*attacker, 100);
    EXPECT_EQ(attacker->closedByServer(), 0u);
    attackEnds();
    expectUpdatesKeptComing(updatesBefore);

    attacker.reset();
    regionHost.reset();
    newcomer.reset();
    secondNewcomer.reset();
    expectBackTo(before);
    recordMeasurements();
}

// One host, at the real limits, opens as many connections as it may (its share of the server's
// descriptors, at most 1,500), from an address that is no region's host, and on each sends all but
// the last 537 bytes of the largest frame a peer can send, then holds still. What the server keeps
// of the unfinished frames must lock nobody out: while they hold, a newcomer from another address
// gets its Welcome within a second; the half opened last closes and the server gives their
// descriptors back within 2 s (long before the idle rule's 10 s); the server closes the silent half
// by the idle rule, 10 to 12 s after their accept; a second newcomer then gets its Welcome within a
// second. Meanwhile resident memory grows by at most 64 MiB and 100 KiB a connection, and the
// frames keep their rate. Outside the build the server ships in, the time limits are loose.
TEST_F(HostileInputConnections, OneHostHoldingUnfinishedLargestFramesLocksNobodyOut) {
    const rlim_t serverLimit = hardDescriptorLimit();
    const size_t share = std::min<size_t>(serverLimit / 4, connectionLimits().maxConnectionsPerAddress);
    const bool timed = testsupport::kTimingAssertions;
    // Under the sanitizers the I/O thread reads several times slower, and 1,500 connections that all
    // open at once (the acceptor takes every waiting connect) put 97 MB of reads ahead of the
    // player's Ping; a third of them keeps the attack's shape.
    const size_t holders = std::min<size_t>(timed ? 1500 : 500, share);
    startWithDescriptorLimit(serverLimit);
    Baseline before = baseline();
    const std::string frame = largestFrame();
    ASSERT_EQ(frame.size(), 65537u);

    size_t updatesBefore = legit.updatesSeen();
    attackStarts();
    const Clock::time_point opening = Clock::now();
    UnfinishedFrames attacker(arena.port(), holders, "127.0.0.2", frame.substr(0, 65000));
    auto attack = [&] { attacker.step(); };
    EXPECT_TRUE(playUntil([&] { return attacker.holding(); }, 20, attack))
        << attacker.open() << " of " << holders << " connections from 127.0.0.2 hold 65,000 bytes of a frame";
    const double allHolding = secondsSince(opening);

    auto ms = [](double seconds) { return std::to_string(static_cast<int>(seconds * 1000)); };
    // A newcomer from `from` logs in and gets its Welcome, within a second in the build the server
    // ships in; its link, kept open to the end, and for the record how long the Welcome took.
    auto newcomer = [&](const char* from, std::string& record) {
        const Clock::time_point connecting = Clock::now();
        std::unique_ptr<TcpLink> link = TcpLink::connect("127.0.0.1", arena.port(), 5, from);
        EXPECT_TRUE(link) << "a connection from " << from;
        if (!link)
            return link;
        link->send(loginFrame(FIRST, 0, "newcomer"));
        const bool welcomed = playUntil([&] { return receivedWelcome(*link); }, 5, attack);
        const double after = secondsSince(connecting);
        EXPECT_TRUE(welcomed) << "the newcomer from " << from << " gets its Welcome within 5 s";
        if (timed && welcomed) {
            EXPECT_LT(after, 1.0) << "the newcomer from " << from << " gets its Welcome, s";
        }
        record = welcomed ? ms(after) + " ms" : "none in 5 s";
        return link;
    };
    std::string firstWelcome, secondWelcome;
    std::unique_ptr<TcpLink> first = newcomer("127.0.0.3", firstWelcome);
    expectAnswersWithinASecond("while the unfinished frames are held", attack);

    // The half opened last closes (those whose reading a cap on what the server holds would have
    // stopped first): the server gives their descriptors back.
    const size_t closing = holders / 2;
    const size_t withHolders = openDescriptors(serverPid());
    attacker.closeLast(closing);
    const Clock::time_point closed = Clock::now();
    const double closedAfterFirstAccept = std::chrono::duration<double>(closed - attacker.firstOpened()).count();
    // Loose bounds wait until just before the idle rule could close the first silent connection,
    // which would give descriptors back too.
    const double descriptorWait = timed ? 2 : std::max(2.0, 9.5 - closedAfterFirstAccept);
    size_t descriptors = withHolders;
    playUntil([&] { return (descriptors = openDescriptors(serverPid())) <= withHolders - closing; }, descriptorWait,
              attack);
    const double descriptorsBack = secondsSince(closed);
    EXPECT_LE(descriptors, withHolders - closing)
        << "the server's descriptors after " << closing << " connections closed";
    if (timed) {
        EXPECT_LT(closedAfterFirstAccept, 8.0) << "they closed at least 2 s before the idle rule could close any";
    }

    // The silent half: the server closes them by the idle rule.
    const double idleBound = timed ? 12.0 : 30.0;
    const double untilIdleBound =
        idleBound - std::chrono::duration<double>(Clock::now() - attacker.lastOpened()).count() + 0.5;
    EXPECT_TRUE(playUntil([&] { return attacker.open() == 0; }, std::max(untilIdleBound, 0.5), attack))
        << attacker.open() << " silent connections still open " << idleBound << " s after their connect";
    const std::vector<double> lives = attacker.lives();
    EXPECT_EQ(lives.size(), holders - closing) << "silent connections closed by the server";
    const double shortest = lives.empty() ? 0 : *std::min_element(lives.begin(), lives.end());
    const double longest = lives.empty() ? 0 : *std::max_element(lives.begin(), lives.end());
    // A connect is seen completing a little after the server has accepted it.
    EXPECT_GE(shortest, 9.0) << "a silent connection closed before the idle rule's 10 s";
    EXPECT_LE(longest, idleBound) << "a silent connection's life, s";

    std::unique_ptr<TcpLink> second = newcomer("127.0.0.4", secondWelcome);
    attackEnds();
    expectUpdatesKeptComing(updatesBefore);
    extraMeasurement = "; " + std::to_string(holders) + " holding after " + ms(allHolding) +
                       " ms; first newcomer welcomed after " + firstWelcome + "; " + std::to_string(closing) +
                       " closed " + ms(closedAfterFirstAccept) + " ms after the first accept, the server's " +
                       "descriptors " + std::to_string(withHolders) + " then " + std::to_string(descriptors) + " " +
                       ms(descriptorsBack) + " ms later; the silent ones closed by the server " + ms(shortest) +
                       " to " + ms(longest) + " ms after their connect; second newcomer welcomed after " +
                       secondWelcome;
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(peakMiB, residentBefore + 64 + holders * 100 / 1024) << "resident memory, MiB";
        for (double rate : arena.frameRatesBetween(attackStartMs, attackEndMs)) {
            EXPECT_GE(rate, 20) << "frames in each second of the attack";
        }
    }
    first.reset();
    second.reset();
    expectBackTo(before);
    recordMeasurements();
}

// Connections from one address, each reset as soon as its handshake is done, in batches of 400, on
// threads of their own, as fast as they can, until stopped. A connect the listen queue had no room
// for is dropped unanswered and not counted.
class ConnectResetChurn {
public:
    ConnectResetChurn(int port, const std::string& from, int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, port, from] { run(port, from); });
    }
    ~ConnectResetChurn() { stop(); }
    ConnectResetChurn(const ConnectResetChurn&) = delete;
    ConnectResetChurn& operator=(const ConnectResetChurn&) = delete;

    void stop() {
        stopping_ = true;
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    // Handshakes completed and reset.
    uint64_t connections() const { return connections_.load(); }

private:
    enum { kBatch = 400, kHandshakeWaitMs = 10 };

    void run(int port, const std::string& from) {
        std::vector<pollfd> batch;
        const linger reset{1, 0};
        while (!stopping_) {
            for (int i = 0; i < kBatch; ++i) {
                int fd = connectWithoutWaiting(port, from);
                if (fd >= 0)
                    batch.push_back(pollfd{fd, POLLOUT, 0});
            }
            poll(batch.data(), batch.size(), kHandshakeWaitMs);
            for (const pollfd& p : batch) {
                connections_ += (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
                setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(p.fd);
            }
            batch.clear();
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> connections_{0};
    std::vector<std::thread> threads_;
};

// One host connects and resets for 30 s as fast as the test can make it. What the server keeps of
// each churned connection waits for the drain, and its place in the address's share with it, so
// the host cannot outrun the drain: resident memory grows by at most 64 MiB, the frames keep at
// least 20 a second, and within 2 s of the churn's end the address has its whole share back, so
// 4,000 new connections from it are all kept. Connects this fast keep the I/O thread busy
// accepting and resetting, so the players' own traffic may wait on it: that is asked of the host's
// firewall (a connect rate limit per source), not of the server, and only recorded here.
TEST_F(HostileInputConnections, ConnectResetChurnFromOneHostLeavesNothingBehind) {
    const rlim_t serverLimit = hardDescriptorLimit();
    const size_t share = std::min<size_t>(serverLimit / 4, connectionLimits().maxConnectionsPerAddress);
    const size_t kept = std::min<size_t>(4000, share);
    const bool timed = testsupport::kTimingAssertions;
    startWithDescriptorLimit(serverLimit);
    Baseline before = baseline();
    attackStarts();

    ConnectResetChurn churn(arena.port(), "127.0.0.2", 4);
    const Clock::time_point churnStart = Clock::now();
    playFor(timed ? 30 : 10);
    churn.stop();
    const double churnSeconds = secondsSince(churnStart);
    attackEnds();
    const size_t peakDuringChurn = peakMiB;

    playFor(2);
    std::unique_ptr<IdleHorde> comeback(new IdleHorde(arena.port(), kept, "127.0.0.2"));
    EXPECT_TRUE(playUntil([&] {
        comeback->step(false);
        comeback->fill();
        return comeback->open() == kept;
    }, 20)) << comeback->open() << " of " << kept << " open";
    playFor(0.5, [&] { comeback->step(false); });
    EXPECT_EQ(comeback->closedByServer(), 0u) << "connections from the churned address closed by the server";
    EXPECT_EQ(comeback->open(), kept);

    extraMeasurement = "; " + std::to_string(churn.connections()) + " connections reset in " +
                       std::to_string(static_cast<int>(churnSeconds)) + " s (" +
                       std::to_string(static_cast<int>(churn.connections() / churnSeconds)) + " a second); " +
                       std::to_string(comeback->closedByServer()) + " of " + std::to_string(kept) +
                       " connections opened 2 s after it closed by the server";
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(peakDuringChurn, residentBefore + 64) << "resident memory, MiB";
        for (double rate : arena.frameRatesBetween(attackStartMs, attackEndMs)) {
            EXPECT_GE(rate, 20) << "frames in each second of the churn";
        }
    }
    comeback.reset();
    expectBackTo(before);
    recordMeasurements();
}

}  // namespace
