// Scripted attacks on the login and logout paths of a running region-server: logins and logouts
// repeated as fast as a client can send them, on one connection and on fresh ones, and datagrams
// from nobody while hundreds of watchers are connected. During each attack the server must answer its console and a Ping within a second
// and keep sending the legitimate clients their updates; within 20 seconds after it, the console's
// player and watcher counts and the server's open descriptors must be back to what they were.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using namespace hostile;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the server serves before an attack, to be found again after it.
struct Baseline {
    std::string players, watchers;
    int descriptors;
    long residentKb;
};

// What was seen during an attack.
struct Observed {
    double longestUpdateGap = 0;  // seconds between two broadcast updates reaching alice
    double consoleAnswer = -1;    // seconds until the console answered, -1: no answer
    // The longest wait for the console's answer, asked every 20 ms: the frame runs the queued
    // commands at its end, so this is about the longest frame (to the 10 ms the output is read at).
    double longestConsoleAnswer = 0;
    double pongAnswer = -1;       // seconds until a Ping by datagram got its Pong
    int peakDescriptors = 0;
    long peakResidentKb = 0;
    std::vector<double> frameRates;
};

// Counts the console's answers (lines that are a number alone) in the server's output, looking only
// at what came since the last count: the output of an attack may be long.
class ConsoleAnswers {
public:
    explicit ConsoleAnswers(ServerProcess& server) : server_(server), scanned_(server.output().size()) {}

    size_t newOnes() {
        const std::string& out = server_.output();
        size_t n = 0;
        for (size_t end; (end = out.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
            // Only whole lines: a line still being written is looked at once it is complete.
            const std::string line = out.substr(scanned_, end - scanned_);
            n += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        }
        return n;
    }

private:
    ServerProcess& server_;
    size_t scanned_;
};

class HostileInputLogins : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.start()) << arena.outputTail();
        ASSERT_TRUE(joinAlive(arena, a));
        ASSERT_TRUE(joinAlive(arena, b, {&a}));
        ASSERT_TRUE(joinAlive(arena, c, {&a, &b}));
        ASSERT_TRUE(joinAlive(arena, d, {&a, &b, &c}));
        for (ScriptedClient* p : {&b, &c, &d})
            p->recordLimit = 2000;  // alice keeps all: her updates are counted
    }

    pid_t pid() { return arena.server().pid(); }

    Baseline baseline() {
        arena.pumpFor(0.5, peers);
        return Baseline{arena.ask("players", peers), arena.ask("watchers", peers),
                        testsupport::openDescriptors(pid()), testsupport::residentKb(pid())};
    }

    // Runs `attackStep` (called about once a millisecond, with the seconds since the attack began)
    // for `seconds`, while the four players steer to and fro, out of step, so that the server keeps
    // broadcasting their poses: each one's pose strays from its predicted path by the broadcast
    // threshold about every quarter of a second. Halfway, the console is asked and alice pings by
    // datagram.
    Observed underAttack(double seconds, const std::function<void(double)>& attackStep, Peers others = {}) {
        Observed seen;
        Peers all = peers;
        all.insert(all.end(), others.begin(), others.end());
        const uint32_t attackStart = nowMs();
        const Clock::time_point start = Clock::now();
        Clock::time_point lastUpdate = start, nextSteer = start, nextSample = start, nextAsk = start;
        size_t updates = updatesAt(a);
        std::deque<Clock::time_point> asked;  // console questions not yet answered
        ConsoleAnswers answers(arena.server());
        const size_t pongsBefore = a.count(peers::PongFrame);
        bool pinged = false;
        Clock::time_point pingedAt = start;
        while (secondsSince(start) < seconds) {
            const double t = secondsSince(start);
            attackStep(t);
            if (Clock::now() >= nextSteer) {
                for (int i = 0; i < 4; ++i)
                    players[static_cast<size_t>(i)]->sendClientUpdate(static_cast<int>(t * 2 + i * 0.25) % 2 ? TO : FRO);
                nextSteer += std::chrono::milliseconds(33);
            }
            for (ScriptedPeer* p : all)
                p->pump(0);
            const size_t now = updatesAt(a);
            if (now != updates) {
                seen.longestUpdateGap = std::max(seen.longestUpdateGap, secondsSince(lastUpdate));
                lastUpdate = Clock::now();
                updates = now;
            }
            if (Clock::now() >= nextAsk) {
                arena.server().typeLine("players");
                asked.push_back(Clock::now());
                nextAsk += std::chrono::milliseconds(20);
            }
            if (Clock::now() < nextSample)
                continue;
            nextSample += std::chrono::milliseconds(10);
            arena.server().drainOutput();
            for (size_t n = answers.newOnes(); n > 0 && !asked.empty(); --n) {
                seen.longestConsoleAnswer = std::max(seen.longestConsoleAnswer, secondsSince(asked.front()));
                if (seen.consoleAnswer < 0 && t > seconds / 2)
                    seen.consoleAnswer = secondsSince(asked.front());
                asked.pop_front();
            }
            if (!pinged && t > seconds / 2) {
                pinged = true;
                pingedAt = Clock::now();
                a.sendPing(4242);
            }
            if (pinged && seen.pongAnswer < 0 && a.count(peers::PongFrame) > pongsBefore)
                seen.pongAnswer = secondsSince(pingedAt);
            seen.peakDescriptors = std::max(seen.peakDescriptors, testsupport::openDescriptors(pid()));
            seen.peakResidentKb = std::max(seen.peakResidentKb, testsupport::residentKb(pid()));
        }
        if (!asked.empty())  // questions never answered
            seen.longestConsoleAnswer = std::max(seen.longestConsoleAnswer, secondsSince(asked.front()));
        seen.longestUpdateGap = std::max(seen.longestUpdateGap, secondsSince(lastUpdate));
        arena.pumpFor(1.2, all);  // the last measurement row of the attack
        seen.frameRates = arena.frameRatesAfter(attackStart);
        return seen;
    }

    // The function checks of an attack, and its timing ones in the shipped build.
    void expectServedThroughout(const Observed& seen) {
        EXPECT_GE(seen.consoleAnswer, 0) << "the console answered";
        EXPECT_GE(seen.pongAnswer, 0) << "the Ping got its Pong";
        EXPECT_LT(seen.consoleAnswer, 1.0);
        EXPECT_LT(seen.pongAnswer, 1.0);
        if (testsupport::kTimingAssertions) {
            EXPECT_LE(seen.longestUpdateGap, 0.3) << "the longest time alice waited for an update";
            EXPECT_LE(seen.longestConsoleAnswer, 0.3) << "the longest wait for the console";
        }
    }

    // Within 20 seconds the counts and the descriptors are back; the time it took.
    double expectBackTo(const Baseline& before) {
        const Clock::time_point start = Clock::now();
        bool back = false;
        Baseline now;
        while (!back && secondsSince(start) < 20) {
            arena.pumpFor(0.5, peers);
            now = Baseline{arena.ask("players", peers), arena.ask("watchers", peers),
                           testsupport::openDescriptors(pid()), 0};
            back = now.players == before.players && now.watchers == before.watchers &&
                   now.descriptors == before.descriptors;
        }
        EXPECT_EQ(now.players, before.players);
        EXPECT_EQ(now.watchers, before.watchers);
        EXPECT_EQ(now.descriptors, before.descriptors);
        EXPECT_TRUE(steersAndIsSeen(arena, a, b, peers)) << "alice steers and bob sees it";
        return secondsSince(start);
    }

    void report(const char* attack, const Baseline& before, const Observed& seen, double recovery) {
        std::string rates;
        for (double r : seen.frameRates)
            rates += " " + std::to_string(static_cast<int>(r));
        std::printf("%s: frames per second%s; longest gap between updates %.0f ms; longest console answer %.0f ms; "
                    "console %.0f ms, pong %.0f ms; "
                    "descriptors %d, peak %d, back after %.1f s; resident %ld kB, peak %ld kB, after %ld kB\n",
                    attack, rates.c_str(), seen.longestUpdateGap * 1000, seen.longestConsoleAnswer * 1000,
                    seen.consoleAnswer * 1000,
                    seen.pongAnswer * 1000, before.descriptors, seen.peakDescriptors, recovery, before.residentKb,
                    seen.peakResidentKb, testsupport::residentKb(pid()));
    }

    static size_t updatesAt(const ScriptedClient& c) { return c.count(peers::ObjectUpdateFrame); }

    // Up, forward and right, and the opposite.
    static const uint32_t TO = THRUST_UP | THRUST_FORWARD | 0x8, FRO = 0x20 | 0x2 | THRUST_LEFT;

    Arena arena;
    // Alice pings during every attack, from an address of her own: an attack's datagrams from
    // 127.0.0.1 may pass that address's share of the receive ring, and what is over it is dropped,
    // whoever sent it.
    ScriptedClient a{"alice", "127.0.0.9"}, b{"bob"}, c{"carol"}, d{"dave"};
    const std::vector<ScriptedClient*> players{&a, &b, &c, &d};
    const Peers peers{&a, &b, &c, &d};
};

// The line of an Additional login that finds its waiting player.
const char* const kClientFound = "Yay we found a client for a player";

Vemtra::Logout watcherLogout() {
    Vemtra::Logout logout;
    logout.set_logoutastype(1);  // as a watcher
    return logout;
}

}  // namespace

// One connection logs in and out as a watcher 1,000 times a second. It gets one player, which
// waits for its client after the first logout; every later First login on that connection is
// refused, and its later logouts come from a connection nobody holds.
TEST_F(HostileInputLogins, ALoginLogoutCycleOnOneConnectionMakesOnePlayer) {
    const Baseline before = baseline();
    report("no attack (for comparison)", before, underAttack(3, [](double) {}), 0);
    std::unique_ptr<TcpLink> cycler = TcpLink::connect("127.0.0.1", arena.port(), 3);
    ASSERT_TRUE(cycler);
    const std::string cycle = peers::frameOf(login(FIRST)) + peers::frameOf(watcherLogout());
    int sent = 0;
    Observed seen = underAttack(3, [&](double t) {
        for (; sent < t * 1000; ++sent)
            cycler->send(cycle);
    });
    EXPECT_EQ(arena.countOf("Player connected qport"), 5u) << "the four players' and the cycler's";
    expectServedThroughout(seen);
    cycler->close();
    cycler.reset();
    double recovery = expectBackTo(before);
    report("login/logout on one connection", before, seen, recovery);
}

// A client that reads logs out as a watcher and back in with an Additional login, 1,000 times a
// second: its logins are handled once a second, each time its player waits and is found again,
// and it is sent every player anew.
TEST_F(HostileInputLogins, ALogoutAdditionalCycleByAClientThatReadsKeepsOnePlayer) {
    const Baseline before = baseline();
    ScriptedClient cycler("cycler");
    cycler.recordLimit = 100;
    ASSERT_TRUE(cycler.loginFirst(arena.port(), 5));
    ASSERT_TRUE(arena.pumpUntil([&] { return cycler.qport != 0; }, 5, {&a, &b, &c, &d, &cycler}));
    const Vemtra::Login back = login(ADDITIONAL, 0, cycler.qport);
    const size_t foundBefore = arena.countOf(kClientFound);
    int sent = 0;
    Observed seen = underAttack(3, [&](double t) {
        for (; sent < t * 1000; ++sent) {
            cycler.sendTcp(watcherLogout());
            cycler.sendTcp(back);
        }
    }, {&cycler});
    EXPECT_EQ(arena.ask("players", {&a, &b, &c, &d, &cycler}), "5") << "the four players and the cycler";
    // Its logins are handled once a second, each finding its player again: about 4 in the 3 s of
    // the attack and the 1.2 s after it. (What each login sends it is dropped with the player's
    // queues by the logout that follows at once.)
    const size_t found = arena.countOf(kClientFound) - foundBefore;
    EXPECT_GE(found, 3u) << "its player found again after its logins";
    EXPECT_LE(found, 6u) << "one login a second";
    expectServedThroughout(seen);
    cycler.disconnect(arena.port());
    double recovery = expectBackTo(before);
    report("Logout/Additional on one connection", before, seen, recovery);
}

// With 500 watchers connected (from two addresses), datagrams from a qport nobody has hold a Logout
// and a ClientUpdate by turns, ten of each, 4,000 datagrams a second (about 2,700 events a frame,
// below the 5,000 the receive ring holds, above the half of it one address may have: what is over
// it is dropped). They come from an address of their own, so the players' steering and Pings are
// not dropped with them. None of them changes a peer, so the datagram look-up's index is built once
// a frame, not once an event.
TEST_F(HostileInputLogins, LogoutsAndUpdatesFromNobodyWithFiveHundredWatchers) {
    const Baseline before = baseline();
    std::vector<std::unique_ptr<TcpLink>> watchers;
    for (uint32_t i = 0; i < 500; ++i) {
        watchers.push_back(TcpLink::connect("127.0.0.1", arena.port(), 3, crowdAddress(i)));
        ASSERT_TRUE(watchers.back());
        watchers.back()->send(peers::frameOf(login(ADDITIONAL, 0, 0x70000 + i)));
    }
    ASSERT_EQ(arena.askUntil("watchers", 500, peers), "500");
    UdpLink forger(0, "127.0.0.8");
    std::string frames;
    for (int i = 0; i < 10; ++i)
        frames += peers::frameOf(watcherLogout()) + peers::frameOf(steering(THRUST_UP));
    const std::string datagram = peers::datagramOf(NOBODYS_QPORT, frames);
    int sent = 0;
    Observed seen = underAttack(3, [&](double t) {
        for (; sent < t * 4000; ++sent)
            forger.sendTo(arena.port(), datagram);
    });
    expectServedThroughout(seen);
    watchers.clear();
    double recovery = expectBackTo(before);
    report("Logout/ClientUpdate datagrams from nobody, 500 watchers", before, seen, recovery);
}

// The same cycle spread over fresh connections from one address, from a thread of its own: each
// connection logs in, logs out as a watcher and closes, leaving a player that waits for its client.
// The address gets FIRST_LOGIN_BURST players at once and FIRST_LOGINS_PER_SECOND a second after
// that; the rest are refused. Its players, bound or waiting, are also held to 256 an address: past
// them the attack is one of First logins refused on fresh connections, at the rates below. In the shipped build 1,000 connections a second; under the
// sanitizers, where the server needs about a second for a burst of a few hundred logins (each new
// player is sent every player there is, the load generator's burst costs the same), 100 a second.
// The attack lasts 3 seconds; HOSTILE_SECONDS=n makes it last n, for a longer measurement.
TEST_F(HostileInputLogins, LoginLogoutCyclesOnFreshConnectionsFromOneAddress) {
    const double seconds = std::getenv("HOSTILE_SECONDS") ? std::atof(std::getenv("HOSTILE_SECONDS")) : 3;
    const double perSecond = testsupport::kTimingAssertions ? 1000 : 100;
    const Baseline before = baseline();
    const std::string cycle = peers::frameOf(login(FIRST)) + peers::frameOf(watcherLogout());
    std::atomic<bool> attacking{true};
    std::atomic<int> opened{0};
    const int port = arena.port();
    const Clock::time_point start = Clock::now();
    std::thread attacker([&] {
        while (attacking) {
            if (opened >= secondsSince(start) * perSecond) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            std::unique_ptr<TcpLink> fresh = TcpLink::connect("127.0.0.1", port, 1);
            if (fresh)
                fresh->send(cycle);
            ++opened;
        }
    });
    Observed seen = underAttack(seconds, [](double) {});
    attacking = false;
    attacker.join();
    const double attacked = secondsSince(start);
    const size_t taken = arena.countOf("Player connected qport") - 4;
    std::printf("%d fresh connections in %.1f s, %zu First logins taken\n", opened.load(), attacked, taken);
    EXPECT_GT(opened, 0.9 * perSecond * seconds);
    EXPECT_LE(taken, 1000 + 100 * (attacked + 1)) << "the address's burst and its rate";
    expectServedThroughout(seen);
    if (testsupport::kTimingAssertions) {
        EXPECT_LE(seen.longestConsoleAnswer, 0.1 + 0.05) << "no frame over 100 ms (the output is read every 10 ms)";
    }
    double recovery = expectBackTo(before);
    report("login/logout on fresh connections from one address", before, seen, recovery);
}

// Hundreds of players are present (900 in the shipped build, as the load that found it; 200 under
// the sanitizers): clients that logged in and read what they are sent. Six more log out as watchers
// and back in with an Additional login, each as fast as it can send, for 5 seconds; each login that
// is handled costs the frame an ObjectInfo of every player. A connection's logins are handled once
// a second, so the frames go on, no player is lost, and each cycler's player is found again about
// once a second.
TEST_F(HostileInputLogins, LogoutAdditionalCyclesFromSixConnectionsWithHundredsOfPlayers) {
    const size_t crowdSize = testsupport::kTimingAssertions ? 900 : 200;
    const double seconds = 5;
    // The crowd: First logins whose answers a thread of their own reads and throws away, 250 from
    // an address (an address may have 256 players).
    std::vector<std::unique_ptr<TcpLink>> crowd;
    for (size_t i = 0; i < crowdSize; ++i) {
        crowd.push_back(TcpLink::connect("127.0.0.1", arena.port(), 5, crowdAddress(i)));
        ASSERT_TRUE(crowd.back());
        crowd.back()->send(peers::frameOf(login(FIRST)));
    }
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<char> scratch(1 << 16);
        while (reading) {
            for (const std::unique_ptr<TcpLink>& link : crowd)
                while (recv(link->fd(), scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string present = std::to_string(4 + crowdSize);
    // An address's logins are taken 8 a frame: the crowd's 900, four addresses', within a few seconds.
    std::string counted;
    EXPECT_TRUE(arena.pumpUntil([&] { return (counted = arena.ask("players", peers)) == present; }, 20, peers))
        << counted << " players";
    const Baseline before = baseline();

    std::vector<std::unique_ptr<ScriptedClient>> cyclers;
    Peers cycling;
    for (int i = 0; i < 6; ++i) {
        cyclers.emplace_back(new ScriptedClient("cycler" + std::to_string(i)));
        ScriptedClient& c = *cyclers.back();
        c.recordLimit = 10;
        ASSERT_TRUE(c.loginFirst(arena.port(), 5));
        cycling.push_back(&c);
    }
    Peers everyone = peers;
    everyone.insert(everyone.end(), cycling.begin(), cycling.end());
    ASSERT_TRUE(arena.pumpUntil([&] {
        for (const std::unique_ptr<ScriptedClient>& c : cyclers)
            if (c->qport == 0)
                return false;
        return true;
    }, 10, everyone));
    const size_t foundBefore = arena.countOf(kClientFound);

    int sent = 0;
    Observed seen = underAttack(seconds, [&](double t) {
        for (; sent < t * 1000; ++sent)
            for (const std::unique_ptr<ScriptedClient>& c : cyclers) {
                c->sendTcp(watcherLogout());
                c->sendTcp(login(ADDITIONAL, 0, c->qport));
            }
    }, cycling);
    const size_t players = 4 + crowdSize + 6;
    EXPECT_EQ(arena.ask("players", everyone), std::to_string(players)) << "every player is still there";
    // From the attack's start to the end of its last measurement row, one login a second a cycler,
    // each finding its player again; the first may come at once.
    const double handled = seconds + 1.2;
    const size_t found = arena.countOf(kClientFound) - foundBefore;
    EXPECT_GE(found, static_cast<size_t>(handled - 1.5) * cyclers.size()) << "their logins go on";
    EXPECT_LE(found, static_cast<size_t>(handled + 1) * cyclers.size()) << "one login a second a connection";
    expectServedThroughout(seen);
    if (testsupport::kTimingAssertions) {
        for (double rate : seen.frameRates) {
            EXPECT_GE(rate, 20) << "frames in each second of the attack";
        }
    }
    for (const std::unique_ptr<ScriptedClient>& c : cyclers)
        c->disconnect(arena.port());
    double recovery = expectBackTo(before);
    report("Logout/Additional on six connections, hundreds of players", before, seen, recovery);
    reading = false;
    reader.join();
}

namespace {

// The same arena with the server taking one login a frame instead of 32: 120 connections then do
// to it what a host at its full share of 4,096 connections does to the default (120 at 30 a second
// and 4,096 at 960 a second are both about 4 s of logins). Connections bound to nobody are not
// closed as idle within the test: the attacker's are refused for longer than the 10 s.
class HostileInputLoginsOneAFrame : public HostileInputLogins {
protected:
    testsupport::ServerSetting oneLoginAFrame{"VEMTRA_TEST_MAX_LOGINS_PER_FRAME", "1"};
    testsupport::ServerSetting noIdleClose{"VEMTRA_TEST_IDLE_CLOSE_MS", "60000"};
};

}  // namespace

// One host's 120 connections each made a player and logged out as a watcher, and each then sends a
// First login once a second, which is refused (one player a connection). A refusal costs the frame
// nothing: three newcomers who log in during the attack, a second apart, each get their Welcome
// within a frame or two, not after every refused login queued ahead of theirs.
TEST_F(HostileInputLoginsOneAFrame, RefusedFirstLoginsFromOneHostHoldNoNewcomerBack) {
    const size_t attackers = 120;
    const double seconds = 5;
    const Baseline before = baseline();
    std::vector<std::unique_ptr<TcpLink>> links;
    for (size_t i = 0; i < attackers; ++i) {
        links.push_back(TcpLink::connect("127.0.0.1", arena.port(), 5, "127.0.0.2"));
        ASSERT_TRUE(links.back());
        links.back()->send(peers::frameOf(login(FIRST)) + peers::frameOf(watcherLogout()));
    }
    // Made at one a frame, about 4 s.
    const std::string withAttackers = std::to_string(4 + attackers);
    ASSERT_TRUE(arena.pumpUntil([&] { return arena.ask("players", peers) == withAttackers; }, 15, peers));

    std::vector<std::unique_ptr<ScriptedClient>> newcomers;
    Peers arriving;
    for (int i = 0; i < 3; ++i) {
        newcomers.emplace_back(new ScriptedClient("newcomer" + std::to_string(i)));
        arriving.push_back(newcomers.back().get());
    }
    std::vector<Clock::time_point> loggedIn(newcomers.size());
    std::vector<double> welcomedAfter(newcomers.size(), -1);
    const std::string refused = peers::frameOf(login(FIRST));
    int rounds = 0;
    size_t arrived = 0;
    // Whether every newcomer that has logged in has its Welcome; notes when each got it.
    auto allWelcomed = [&] {
        for (size_t i = 0; i < arrived; ++i)
            if (welcomedAfter[i] < 0 && newcomers[i]->qport != 0)
                welcomedAfter[i] = secondsSince(loggedIn[i]);
        return std::count(welcomedAfter.begin(), welcomedAfter.begin() + static_cast<long>(arrived), -1) == 0;
    };
    Observed seen = underAttack(seconds, [&](double t) {
        for (; rounds < t + 1; ++rounds)  // one a second from each connection, the first at once
            for (const std::unique_ptr<TcpLink>& link : links)
                link->send(refused);
        if (arrived < newcomers.size() && t >= 1.5 + static_cast<double>(arrived)) {
            EXPECT_TRUE(newcomers[arrived]->loginFirst(arena.port(), 1));
            loggedIn[arrived++] = Clock::now();
        }
        allWelcomed();
    }, arriving);
    arena.pumpUntil(allWelcomed, 10, arriving);  // how long the ones still waiting wait
    std::string waits;
    for (size_t i = 0; i < newcomers.size(); ++i) {
        SCOPED_TRACE(newcomers[i]->name);
        waits += " " + std::to_string(static_cast<int>(welcomedAfter[i] * 1000)) + " ms";
        EXPECT_GE(welcomedAfter[i], 0) << "welcomed";
        EXPECT_LT(welcomedAfter[i], 1.0);
        if (testsupport::kTimingAssertions) {
            EXPECT_LT(welcomedAfter[i], 0.2) << "within a few frames";
        }
    }
    std::printf("newcomers welcomed after%s\n", waits.c_str());
    EXPECT_GE(arena.countOf("Refusing a second First login on one connection"), 10u) << "the refusals are logged";
    expectServedThroughout(seen);
    for (const std::unique_ptr<ScriptedClient>& c : newcomers)
        c->disconnect(arena.port());
    links.clear();
    double recovery = expectBackTo(before);
    report("refused First logins from one host, newcomers logging in", before, seen, recovery);
}

// One host opens 3,100 connections, each with one Additional login naming a qport of its own, and
// 3 s later 300 more. Its allowance (100 a second, bursts of 1,000) decides them over some 25 s, so
// most wait well past the idle rule's 10 s, held or still queued behind the host's held logins:
// none is closed as idle while its login waits, none is decided on a closed connection, and every
// one is decided in turn, as a watcher.
TEST_F(HostileInputLogins, ThousandsOfWaitingAdditionalLoginsAreNeverClosedAsIdle) {
    const Baseline before = baseline();
    const size_t first = 3100, later = 300;
    std::vector<std::unique_ptr<TcpLink>> links;
    auto open = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            links.push_back(TcpLink::connect("127.0.0.1", arena.port(), 5, "127.0.0.2"));
            ASSERT_TRUE(links.back()) << "connection " << links.size();
            links.back()->send(peers::frameOf(login(ADDITIONAL, 0, static_cast<uint32_t>(0x70000 + links.size()))));
        }
    };
    // The watchers are sent the game: read it, so that none is let go for not reading.
    auto readAll = [&] {
        for (const std::unique_ptr<TcpLink>& link : links)
            link->receiveSome(0);
    };
    const Clock::time_point start = Clock::now();
    open(first);
    arena.pumpUntil([&] {
        readAll();
        return secondsSince(start) >= 3;
    }, 4, peers);
    open(later);
    const std::string all = std::to_string(std::stoi(before.watchers) + static_cast<int>(first + later));
    std::string watchers;
    arena.pumpUntil([&] {
        readAll();
        watchers = arena.ask("watchers", peers);
        return watchers == all;
    }, 40, peers);
    const double decidedAfter = secondsSince(start);
    EXPECT_EQ(watchers, all) << "every login decided, as a watcher";
    EXPECT_EQ(arena.countOf("Closing the connection from 127\\.0\\.0\\.2: nobody logged in"), 0u)
        << "connections closed as idle while their logins waited";
    EXPECT_EQ(arena.countOf("login on a closed connection"), 0u) << "logins decided on a closed connection";
    size_t closed = 0;
    for (const std::unique_ptr<TcpLink>& link : links)
        closed += link->closed();
    EXPECT_EQ(closed, 0u) << "connections closed by the server";
    std::printf("%zu Additional logins from one address decided within %.1f s; %zu of their connections closed\n",
                first + later, decidedAfter, closed);
    links.clear();
    expectBackTo(before);
}
