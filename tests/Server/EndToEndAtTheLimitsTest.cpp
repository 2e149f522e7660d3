// The project's own clients at the limits the server allows: the load generator logs a thousand
// players in at once, 250 from each of four addresses (an address may have 256 players and 256
// watchers), and clients watch from the same addresses as the players, the first of them also the
// neighbour region's. Every one of them must be served in full while a neighbour links.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using namespace hostile;
using Clock = std::chrono::steady_clock;

// The shipped build takes the load generator's thousand at once. The sanitizers' builds, where such
// a burst takes the server 40 s and more (each new player is sent every player there is), a fifth
// of it.
const int kPlayers = testsupport::kTimingAssertions ? 1000 : 200;
const int kWatchers = kPlayers / 2;
const uint32_t kWatcherQportBase = 0x7e570000;  // qports no player has
// The clients' addresses, as the load generator's: 250 from each, from the neighbour's on.
const char* const kFirstAddress = "127.0.0.1";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Raises this process's soft descriptor limit to the hard one (the server started next inherits
// it): each client holds a TCP and a UDP socket.
void raiseDescriptorLimit(rlim_t needed) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, needed) << "the hard descriptor limit is too low for this test";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

class Crowd {
public:
    explicit Crowd(Arena& arena) : arena_(arena) {}

    // A player's client that will log in with First and only needs its Welcome; connected only.
    bool addPlayer(int i) {
        clients_.emplace_back(new ScriptedClient("crowd-" + std::to_string(i), crowdAddress(i, kFirstAddress)));
        ScriptedClient& c = *clients_.back();
        c.recordLimit = 4;
        c.trackObjects = false;
        c.followConnectToNearBy = false;
        players_.push_back(&c);
        return c.connectToMaster(arena_.port(), 10);
    }

    // Every player's First login, in one go.
    void logPlayersIn() {
        for (ScriptedClient* p : players_)
            p->sendFirstLogin();
    }

    // A client that watches: an Additional login with a qport no player has.
    bool addWatcher(int i) {
        clients_.emplace_back(new ScriptedClient("watcher-" + std::to_string(i), crowdAddress(i, kFirstAddress)));
        ScriptedClient& c = *clients_.back();
        c.recordLimit = 4;
        c.followConnectToNearBy = false;
        c.qport = kWatcherQportBase + static_cast<uint32_t>(i);
        watchers_.push_back(&c);
        return c.loginAdditional(arena_.port(), 10);
    }

    // Lets every client, the coordinator and the neighbour read what came, without waiting, and
    // reads the server's output so that it never blocks on a full pipe.
    void pump() {
        arena_.coordinator.pump(0);
        arena_.neighbour.pump(0);
        for (const auto& c : clients_)
            c->pump(0);
        arena_.lineCount();
    }

    int welcomed() const {
        int n = 0;
        for (const ScriptedClient* p : players_)
            n += p->qport != 0;
        return n;
    }

    // Watchers that were sent the ObjectInfo of every player (the server sends players only).
    int informed() const {
        int n = 0;
        for (const ScriptedClient* w : watchers_)
            n += w->objects.size() == players_.size() && knowsEveryPlayer(*w);
        return n;
    }

    // For failure messages: what the first watcher that lacks some players knows.
    std::string firstUninformed() const {
        for (const ScriptedClient* w : watchers_)
            if (!knowsEveryPlayer(*w))
                return w->name + " knows " + std::to_string(w->objects.size()) + " players";
        return "none";
    }

private:
    bool knowsEveryPlayer(const ScriptedClient& w) const {
        for (const ScriptedClient* p : players_)
            if (p->id == 0 || !w.objects.count(p->id))
                return false;
        return true;
    }

    Arena& arena_;
    std::vector<std::unique_ptr<ScriptedClient>> clients_;
    std::vector<ScriptedClient*> players_, watchers_;
};

// A thousand First logins at once and five hundred Additional logins, 250 of each kind at most from
// one address, the first of them 127.0.0.1, the address the neighbour region is configured at,
// which links meanwhile: every player's client gets its Welcome, every watcher the ObjectInfo of
// every player, the link forms, and the server refuses nothing.
TEST(EndToEndAtTheLimits, ABurstOfPlayersAndWatchersFromFewAddressesWhileTheNeighbourLinksIsServedInFull) {
    raiseDescriptorLimit(2 * (kPlayers + kWatchers) + 256);
    Arena arena;
    ASSERT_TRUE(arena.startWithoutNeighbour()) << arena.outputTail();
    Crowd crowd(arena);
    for (int i = 0; i < kPlayers; ++i) {
        ASSERT_TRUE(crowd.addPlayer(i)) << "player " << i << " could not connect\n" << arena.outputTail();
        if (i % 20 == 19)
            crowd.pump();
    }
    const Clock::time_point start = Clock::now();
    crowd.logPlayersIn();
    const double playersLoggingIn = secondsSince(start);
    ASSERT_TRUE(arena.neighbour.connectTo(arena.port(), 5));
    const Clock::time_point linkStart = Clock::now();
    double linkFormed = -1;
    for (int i = 0; i < kWatchers; ++i) {
        ASSERT_TRUE(crowd.addWatcher(i)) << "watcher " << i << " could not connect\n" << arena.outputTail();
        if (i % 20 == 19)
            crowd.pump();
        if (linkFormed < 0 && arena.neighbour.linked)
            linkFormed = secondsSince(linkStart);
    }

    double allWelcomed = -1, allInformed = -1;
    Clock::time_point nextCheck = Clock::now();
    while (secondsSince(start) < 90 && (allWelcomed < 0 || allInformed < 0 || linkFormed < 0)) {
        crowd.pump();
        if (linkFormed < 0 && arena.neighbour.linked)
            linkFormed = secondsSince(linkStart);
        if (Clock::now() < nextCheck)
            continue;
        nextCheck = Clock::now() + std::chrono::milliseconds(250);
        if (allWelcomed < 0 && crowd.welcomed() == kPlayers)
            allWelcomed = secondsSince(start);
        if (allWelcomed >= 0 && allInformed < 0 && crowd.informed() == kWatchers)
            allInformed = secondsSince(start);
    }
    std::printf("%d First logins sent in %.3f s, all welcomed after %.1f s; %d watchers informed after %.1f s; "
                "the neighbour's link formed %.1f s after it connected\n",
                kPlayers, playersLoggingIn, allWelcomed, kWatchers, allInformed, linkFormed);

    EXPECT_EQ(crowd.welcomed(), kPlayers) << "players' clients with their Welcome";
    EXPECT_EQ(crowd.informed(), kWatchers) << "watchers sent every player; " << crowd.firstUninformed();
    EXPECT_TRUE(arena.neighbour.linked) << "the neighbour's link";
    EXPECT_EQ(arena.countOf("Refusing"), 0u) << arena.firstLine("Refusing");
    EXPECT_EQ(arena.ask("players", {}), std::to_string(kPlayers));
    EXPECT_EQ(arena.ask("watchers", {}), std::to_string(kWatchers));
}

}  // namespace
