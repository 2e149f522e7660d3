// One host against what the server spends on received input, at the real limits: a thousand
// connections streaming the smallest frames, and messages whose few bytes would parse into many
// times their size (logins held waiting, streams of the largest frames, datagrams). During each
// attack and after it the frames keep their rate, the server's memory grows by a bounded amount and
// newcomers get in. Every figure is printed on a "[measured]" line and carried by the failure
// messages, so runs of the code before and after a change can be compared.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "Object.pb.h"
#include "Server/Network/ServerPacketReceiver.h"
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using namespace hostile;
using Clock = std::chrono::steady_clock;
using testsupport::kTimingAssertions;

const char* const kAttacker = "127.0.0.2";
const char* const kNewcomerHost = "127.0.0.3";
// An attacker whose connections take First logins: an address may have 256 players, so its crowd
// comes from this address and the ones after it, 250 from each.
const char* const kPlayersAttacker = "127.0.2.1";
const char* const kDatagramSenders[] = {"127.0.0.4", "127.0.0.5"};
const uint32_t WATCHER_LOGOUT = 1;
const uint32_t WATCHERS_QPORT = 0x9999;  // no player's

// Sanitizers make the server many times slower: they run each attack with a tenth of the
// connections, to check what it does rather than how fast.
size_t scaled(size_t connections) { return kTimingAssertions ? connections : std::max<size_t>(1, connections / 10); }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What a newcomer's wait came to when it got no Welcome.
const double kNoWelcome = -1, kNoConnection = -2;

std::string ms(double seconds) {
    if (seconds == kNoConnection)
        return "no connection";
    return seconds < 0 ? "no Welcome" : std::to_string(static_cast<int>(seconds * 1000)) + " ms";
}

std::string listed(const std::vector<double>& rates) {
    std::string text;
    for (double rate : rates)
        text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(rate));
    return text.empty() ? "none" : text;
}

// ------------------------------------------------------------------------------------------------
// Frames

std::string coordinatorWelcomeFrame(bool withTimestamp) {
    Vemtra::CoordinatorWelcome welcome;
    if (withTimestamp)
        welcome.set_timestamp(1);
    return peers::frameOf(welcome);
}

std::string firstLoginFrame() {
    Vemtra::Login login;
    login.set_logintype(FIRST);
    return peers::frameOf(login);
}

Vemtra::Login additionalLogin(uint32_t qport) {
    Vemtra::Login login;
    login.set_logintype(ADDITIONAL);
    login.set_qport(qport);
    return login;
}

std::string watcherLogoutFrame() {
    Vemtra::Logout logout;
    logout.set_logoutastype(WATCHER_LOGOUT);
    return peers::frameOf(logout);
}

// `message` padded with empty length-delimited fields of a number its type does not have (2 bytes
// each on the wire; one holds a byte when the padding is odd) until its payload is `payloadBytes`
// long: the bytes a parser that keeps unknown fields turns into the most allocations.
template <class M>
std::string paddedFrame(M message, size_t payloadBytes) {
    const int kUnknownNumber = 15;
    google::protobuf::UnknownFieldSet* unknown = message.GetReflection()->MutableUnknownFields(&message);
    size_t size = message.ByteSizeLong();
    if ((payloadBytes - size) % 2 != 0) {
        unknown->AddLengthDelimited(kUnknownNumber, "x");
        size += 3;
    }
    for (; size < payloadBytes; size += 2)
        unknown->AddLengthDelimited(kUnknownNumber, "");
    return peers::frameOf(message);
}

const size_t kLargestPayload = 65534;  // a 16-bit frame length counts the type byte too

std::string largestAdditionalLogin(uint32_t qport) { return paddedFrame(additionalLogin(qport), kLargestPayload); }

std::string largestCoordinatorWelcome() { return paddedFrame(Vemtra::CoordinatorWelcome(), kLargestPayload); }

// A datagram of 2,048 bytes, as much as the server reads of one: a qport nobody has and one frame.
std::string densestDatagram() {
    const size_t payload = 2048 - 4 - 3;
    return peers::datagramOf(NOBODYS_QPORT, paddedFrame(Vemtra::CoordinatorWelcome(), payload));
}

// Reads what has arrived on the link; true once a Welcome is among it, its qport in *qport.
bool receivedWelcome(TcpLink& link, uint32_t* qport = nullptr) {
    link.receiveSome(0);
    peers::Frame frame;
    while (link.nextFrame(frame))
        if (frame.type == peers::WelcomeFrame) {
            if (qport)
                *qport = peers::parseFrame(frame).as<Vemtra::Welcome>().qport();
            return true;
        }
    return false;
}

// ------------------------------------------------------------------------------------------------
// The attackers

// Connections from one address that the attacker holds open (players from kPlayersAttacker and the
// addresses after it). While started, a thread of its own
// writes to each connection its stream, a pattern repeated as fast as the socket takes it, and
// reads and drops whatever the server sends, so nothing the server writes waits on the attacker.
class Flood {
public:
    // A small fixed send buffer: a thousand connections the server has stopped reading would
    // otherwise each hold megabytes in the kernel.
    Flood(int port, size_t count, bool players)
        : links_(peers::connectMany(port, count, 10, players ? kPlayersAttacker : kAttacker, 32 * 1024,
                                    players ? hostile::CLIENTS_PER_ADDRESS : 0)) {}
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    size_t size() const { return links_.size(); }
    // For the set-up, while the thread is stopped.
    TcpLink& link(size_t i) { return *links_[i]; }

    // Connection i streams patterns[i % patterns.size()]; with no pattern, the thread only reads.
    void start(std::vector<std::string> patterns) {
        stop();
        patterns_ = std::move(patterns);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    // The attacker leaves: every connection closed at once.
    void close() {
        stop();
        links_.clear();
    }
    size_t bytesSent() const { return sent_; }
    size_t closedByServer() const { return closed_; }

private:
    void run() {
        std::vector<pollfd> polled;
        for (const std::unique_ptr<TcpLink>& link : links_)
            polled.push_back(pollfd{link->fd(), static_cast<short>(POLLIN | (patterns_.empty() ? 0 : POLLOUT)), 0});
        std::vector<size_t> at(polled.size(), 0);
        while (running_) {
            if (poll(polled.data(), polled.size(), 10) <= 0)
                continue;
            for (size_t i = 0; i < polled.size(); ++i) {
                const short ready = polled[i].revents;
                if ((ready & (POLLIN | POLLHUP | POLLERR)) && !readAll(polled[i].fd)) {
                    polled[i].fd = -1;  // poll skips it from now on
                    ++closed_;
                } else if (ready & POLLOUT) {
                    write(polled[i].fd, patterns_[i % patterns_.size()], at[i]);
                }
            }
        }
    }

    // False once the server has closed the connection.
    bool readAll(int fd) {
        for (;;) {
            ssize_t n = recv(fd, scratch_, sizeof scratch_, MSG_DONTWAIT);
            if (n > 0)
                continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // Writes the pattern from `at` to its end, as much as the socket takes; the next write goes on
    // where this one stopped, so the frames stay whole.
    void write(int fd, const std::string& pattern, size_t& at) {
        ssize_t n = send(fd, pattern.data() + at, pattern.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at = (at + static_cast<size_t>(n)) % pattern.size();
        sent_ += static_cast<size_t>(n);
    }

    std::vector<std::unique_ptr<TcpLink>> links_;
    std::vector<std::string> patterns_;
    std::atomic<bool> running_{false};
    std::atomic<size_t> sent_{0}, closed_{0};
    std::thread thread_;
    char scratch_[65536];
};

// Datagram senders, one thread each on its own address, each sending one datagram over and over
// at a steady rate.
class DatagramFlood {
public:
    DatagramFlood(int port, std::string datagram, size_t perSecond) : datagram_(std::move(datagram)) {
        for (const char* from : kDatagramSenders)
            senders_.emplace_back([this, port, perSecond, from] { send(port, perSecond, from); });
    }
    ~DatagramFlood() { stop(); }
    void stop() {
        running_ = false;
        for (std::thread& t : senders_)
            if (t.joinable())
                t.join();
    }
    size_t sent() const { return sent_; }

private:
    void send(int port, size_t perSecond, const char* from) {
        UdpLink link(0, from);
        const size_t batch = std::max<size_t>(1, perSecond / 200);  // every 5 ms
        Clock::time_point next = Clock::now();
        while (running_) {
            for (size_t i = 0; i < batch; ++i) {
                try {
                    link.sendTo(port, datagram_);
                    ++sent_;
                } catch (const std::runtime_error&) {
                    // the socket's buffer is full: the next one goes
                }
            }
            next += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(next);
        }
    }

    std::string datagram_;
    std::atomic<bool> running_{true};
    std::atomic<size_t> sent_{0};
    std::vector<std::thread> senders_;
};

// ------------------------------------------------------------------------------------------------
// The fixture: a server with one player, its frame rate and resident memory watched.

class Budgets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.start()) << arena.outputTail();
        ASSERT_TRUE(joinAlive(arena, alice));
        alice.recordLimit = 1000;
        residentBeforeKb = peakKb = testsupport::residentKb(pid());
    }

    pid_t pid() { return arena.server().pid(); }

    // Pumps the arena and the player until `done` holds or the time is up, noting the server's
    // peak resident memory every 100 ms; false if the time ran out first.
    bool pumpUntil(const std::function<bool()>& done, double seconds) {
        return arena.pumpUntil([&] {
            sampleMemory();
            return done();
        }, seconds, {&alice});
    }
    void pumpFor(double seconds) { pumpUntil([] { return false; }, seconds); }
    void pumpUntilSecond(Clock::time_point start, double second) {
        pumpUntil([&] { return secondsSince(start) >= second; }, second + 1);
    }

    std::string ask(const std::string& command) { return arena.ask(command, {&alice}); }
    bool askUntil(const std::string& command, size_t expected, double seconds) {
        return pumpUntil([&] { return ask(command) == std::to_string(expected); }, seconds);
    }

    // A newcomer from `from` connects and logs in First: the seconds until its Welcome, or
    // kNoConnection or kNoWelcome when it got none within `limit`. It leaves again at once.
    double newcomerWait(const char* from, double limit) {
        const Clock::time_point start = Clock::now();
        std::unique_ptr<TcpLink> link = TcpLink::connect("127.0.0.1", arena.port(), limit, from);
        if (!link)
            return kNoConnection;
        Vemtra::Login login;
        login.set_logintype(FIRST);
        login.set_name("newcomer");
        link->sendMessage(login);
        const bool welcomed = pumpUntil([&] { return receivedWelcome(*link); }, limit - secondsSince(start));
        return welcomed ? secondsSince(start) : kNoWelcome;
    }

    // In the build the server ships in: the measurement rows since `since`, `seconds` of them give
    // or take two, each counted at least 20 frames.
    void expectFrameRatesSince(uint32_t since, double seconds, const std::string& figures) {
        if (!kTimingAssertions)
            return;
        const std::vector<double> rates = arena.frameRatesAfter(since);
        EXPECT_GE(rates.size(), static_cast<size_t>(seconds) - 2) << "measurement rows; " << figures;
        for (size_t i = 0; i < rates.size(); ++i)
            EXPECT_GE(rates[i], 20) << "frames in second " << i + 1 << " of " << listed(rates) << "; " << figures;
    }

    // Prints the figures for the record (docs/reliability.md) and keeps them in the test's XML.
    void record(const std::string& figures) {
        RecordProperty("measured", figures);
        fprintf(stderr, "[measured] %s: %s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                figures.c_str());
    }

    long growthKb() const { return peakKb - residentBeforeKb; }

    Arena arena;
    ScriptedClient alice{"alice"};
    long residentBeforeKb = 0, peakKb = 0;

private:
    void sampleMemory() {
        if (Clock::now() - lastSample_ < std::chrono::milliseconds(100))
            return;
        lastSample_ = Clock::now();
        peakKb = std::max(peakKb, testsupport::residentKb(pid()));
    }
    Clock::time_point lastSample_;
};

// ------------------------------------------------------------------------------------------------
// 1. A thousand connections from one address stream frames of 3 and 5 bytes for 8 s (those that
// took First logins from four addresses: an address has at most 256 players).

struct SmallFrameFlood {
    const char* name;
    bool tookItsFirstLogin;  // before the flood each connection takes its First login
    std::string pattern;     // what each connection streams, repeated
    const char* handledLine;  // a line the server prints for the frames it refuses
};

std::vector<SmallFrameFlood> smallFrameFloods() {
    std::string welcomes;  // CoordinatorWelcomes, 3 and 5 bytes by turns: refused, not from the coordinator
    while (welcomes.size() < 2048)
        welcomes += coordinatorWelcomeFrame(false) + coordinatorWelcomeFrame(true);
    // A logout as a watcher leaves the connection's player waiting for its client and the
    // connection bound to nobody, so each First login after it is refused as the connection's
    // second. (The logouts that follow change nothing more; the idle rule's 10 s run from the
    // first.)
    std::string firstLogins = watcherLogoutFrame();  // 5 bytes each
    while (firstLogins.size() < 2048)
        firstLogins += firstLoginFrame();
    return {
        {"CoordinatorWelcomesFromConnectionsThatNeverLogIn", false, welcomes, "Ignoring message type 52 from a peer"},
        {"FirstLoginsRefusedAsTheConnectionsSecond", true, firstLogins, "Refusing a second First login on one connection"},
    };
}

void PrintTo(const SmallFrameFlood& attack, std::ostream* out) { *out << attack.name; }

class SmallFrameFloods : public Budgets, public ::testing::WithParamInterface<SmallFrameFlood> {};

// The attacker's whole share of the server's descriptors but one (the newcomer from its own address
// needs one), at most 1,000.
size_t attackersConnections() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);  // the server inherits this hard limit and raises its soft one to it
    return std::min<size_t>(scaled(1000), ServerPacketReceiver::addressShare(limit.rlim_max) - 1);
}

// The flood runs 8 s and then the attacker leaves; in every second of it and of the 3 s after it
// the server runs at least 20 frames; 2 s into it a newcomer from another address gets its Welcome
// within 1 s, and 4 s into it one from the attacker's own address within 2 s.
TEST_P(SmallFrameFloods, KeepTheFrameRateAndLetNewcomersIn) {
    const SmallFrameFlood& attack = GetParam();
    const double attackSeconds = 8, afterSeconds = 3, welcomeLimit = kTimingAssertions ? 5 : 20;
    const size_t count = attackersConnections();
    const Clock::time_point opening = Clock::now();
    Flood flood(arena.port(), count, attack.tookItsFirstLogin);
    const char* const attacker = attack.tookItsFirstLogin ? kPlayersAttacker : kAttacker;  // its first address
    ASSERT_EQ(flood.size(), count) << "connections from " << attacker;
    const double opened = secondsSince(opening);
    if (attack.tookItsFirstLogin) {
        for (size_t i = 0; i < count; ++i)
            flood.link(i).send(firstLoginFrame());
        flood.start({});  // reads what the new players are sent
        ASSERT_TRUE(askUntil("players", 1 + count, 30)) << "players made " << arena.outputTail();
    }

    const uint32_t attackStartMs = nowMs();
    const Clock::time_point start = Clock::now();
    flood.start({attack.pattern});
    pumpUntilSecond(start, 2);
    const double otherWait = newcomerWait(kNewcomerHost, welcomeLimit);
    pumpUntilSecond(start, 4);
    const double ownWait = newcomerWait(attacker, welcomeLimit);
    pumpUntilSecond(start, attackSeconds);
    const size_t closedByServer = flood.closedByServer();
    flood.close();
    const uint32_t attackEndMs = nowMs();
    pumpFor(afterSeconds + 0.2);  // and the row that ends them

    const std::string figures =
        std::to_string(count) + " connections (open after " + ms(opened) + ") sent " +
        std::to_string(flood.bytesSent() / 1024) + " KiB, " + std::to_string(closedByServer) +
        " closed by the server; fps during " + listed(arena.frameRatesBetween(attackStartMs, attackEndMs)) +
        ", after " + listed(arena.frameRatesAfter(attackEndMs)) + "; newcomer from another address welcomed after " +
        ms(otherWait) + ", from the attacker's after " + ms(ownWait);
    record(figures);
    EXPECT_GT(arena.countOf(attack.handledLine), 0u) << "the server refused the flood's frames; " << figures;
    EXPECT_GE(otherWait, 0) << figures << "; " << arena.outputTail();
    EXPECT_GE(ownWait, 0) << figures << "; " << arena.outputTail();
    if (kTimingAssertions) {
        EXPECT_LT(otherWait, 1.0) << "the newcomer from another address; " << figures;
        EXPECT_LT(ownWait, 2.0) << "the newcomer from the attacker's address; " << figures;
    }
    expectFrameRatesSince(attackStartMs, attackSeconds + afterSeconds, figures);
}

INSTANTIATE_TEST_SUITE_P(HostileInput, SmallFrameFloods, ::testing::ValuesIn(smallFrameFloods()),
                         [](const ::testing::TestParamInfo<SmallFrameFlood>& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------------
// 2. What received messages hold: frames of empty unknown fields, which a parser that keeps them
// turns into about 30 times their bytes.

enum class Greeting {
    None,       // datagrams, no connection
    Player,     // a First login; each connection's stream then uses the qport of its Welcome
    Watcher,    // an Additional login that makes it a watcher
};

struct ParsedCostAttack {
    const char* name;
    size_t connections;  // from 127.0.0.2, players from kPlayersAttacker on (datagrams: none)
    Greeting greeting;
    double seconds;
    // What each connection streams, repeated, given the qport its Welcome gave it.
    std::function<std::string(uint32_t qport)> stream;
    const char* handledLine;  // a line the server prints for what the attack sends
};

std::vector<ParsedCostAttack> parsedCostAttacks() {
    return {
        // Each player logs out as a watcher and at once sends an Additional login that names its
        // own qport, 65,537 bytes long: a connection's login within a second of its last waits,
        // and so does one over its address's allowance, so each of them always holds one.
        {"WaitingAdditionalLogins", scaled(300), Greeting::Player, 15,
         [](uint32_t qport) { return watcherLogoutFrame() + largestAdditionalLogin(qport); },
         "Yay we found a client for a player"},
        // Watchers, which the server reads on, streaming the largest frames it refuses.
        {"WatchersStreamingTheLargestFrames", scaled(64), Greeting::Watcher, 10,
         [](uint32_t) { return largestCoordinatorWelcome(); }, "Ignoring message type 52 from a peer"},
        // Datagrams of 2,048 bytes from two addresses, 50,000 a second each; no connection at all.
        {"DatagramsFromTwoSenders", 0, Greeting::None, 10, nullptr, "Ignoring message type 52 from a peer"},
    };
}

void PrintTo(const ParsedCostAttack& attack, std::ostream* out) { *out << attack.name; }

class ParsedCost : public Budgets, public ::testing::WithParamInterface<ParsedCostAttack> {
protected:
    // Opens the attack's connections and greets the server on each; the qports their Welcomes
    // gave them (0 for watchers).
    std::vector<uint32_t> greet(Flood& flood, Greeting greeting) {
        std::vector<uint32_t> qports(flood.size(), 0);
        if (greeting == Greeting::Watcher) {
            for (size_t i = 0; i < flood.size(); ++i)
                flood.link(i).sendMessage(additionalLogin(WATCHERS_QPORT));
            EXPECT_TRUE(askUntil("watchers", flood.size(), 30)) << "watchers bound";
        }
        if (greeting == Greeting::Player) {
            for (size_t i = 0; i < flood.size(); ++i)
                flood.link(i).send(firstLoginFrame());
            EXPECT_TRUE(pumpUntil([&] {
                for (size_t i = 0; i < flood.size(); ++i)
                    if (qports[i] == 0 && !receivedWelcome(flood.link(i), &qports[i]))
                        return false;
                return true;
            }, 30)) << "players welcomed";
        }
        return qports;
    }
};

// Resident memory grows by at most 64 MiB and 100 KiB a connection, and the server runs at least 20
// frames in every second of the attack and of the 2 s after it.
TEST_P(ParsedCost, StaysBoundedByTheBytesReceived) {
    const ParsedCostAttack& attack = GetParam();
    const double afterSeconds = 2;
    const Clock::time_point opening = Clock::now();
    Flood flood(arena.port(), attack.connections, attack.greeting == Greeting::Player);
    ASSERT_EQ(flood.size(), attack.connections) << "connections of the attacker";
    const std::vector<uint32_t> qports = greet(flood, attack.greeting);
    ASSERT_FALSE(HasFailure()) << arena.outputTail();
    const double setUp = secondsSince(opening);

    const uint32_t attackStartMs = nowMs();
    const Clock::time_point start = Clock::now();
    std::unique_ptr<DatagramFlood> datagrams;
    if (attack.stream) {
        std::vector<std::string> streams;
        for (uint32_t qport : qports)
            streams.push_back(attack.stream(qport));
        flood.start(std::move(streams));
    } else {
        datagrams.reset(new DatagramFlood(arena.port(), densestDatagram(), kTimingAssertions ? 50000 : 5000));
    }
    pumpUntilSecond(start, attack.seconds);
    const size_t closedByServer = flood.closedByServer();
    const size_t datagramsSent = datagrams ? datagrams->sent() : 0;
    flood.close();
    datagrams.reset();
    const uint32_t attackEndMs = nowMs();
    pumpFor(afterSeconds + 0.2);  // and the row that ends them
    const long afterKb = testsupport::residentKb(pid());

    const long allowanceKb = 64 * 1024 + 100 * static_cast<long>(attack.connections);
    const std::string figures =
        std::to_string(attack.connections) + " connections (set up in " + ms(setUp) + ") sent " +
        std::to_string(flood.bytesSent() / 1024) + " KiB, " + std::to_string(closedByServer) +
        " closed by the server; " + std::to_string(datagramsSent) + " datagrams; VmRSS " +
        std::to_string(residentBeforeKb / 1024) + " MiB before, +" + std::to_string(growthKb() / 1024) +
        " MiB at the peak (allowance +" + std::to_string(allowanceKb / 1024) + "), " + std::to_string(afterKb / 1024) +
        " MiB after; fps during " + listed(arena.frameRatesBetween(attackStartMs, attackEndMs)) + ", after " +
        listed(arena.frameRatesAfter(attackEndMs));
    record(figures);
    EXPECT_GT(arena.countOf(attack.handledLine), 0u) << "the server handled the attack's messages; " << figures;
    // Resident memory says how much the server keeps only in the build it ships in: a sanitizer
    // build holds freed memory back for a while.
    if (kTimingAssertions) {
        EXPECT_LE(growthKb(), allowanceKb) << "resident memory's growth, kB; " << figures;
    }
    expectFrameRatesSince(attackStartMs, attack.seconds + afterSeconds, figures);
    EXPECT_GE(newcomerWait(kNewcomerHost, 10), 0) << "a newcomer after the attack gets its Welcome";
}

INSTANTIATE_TEST_SUITE_P(HostileInput, ParsedCost, ::testing::ValuesIn(parsedCostAttacks()),
                         [](const ::testing::TestParamInfo<ParsedCostAttack>& info) { return info.param.name; });

}  // namespace
