// The churn: many short-lived clients, players and watchers, each leaving at another point of its
// login. Several run at once, each on a thread of its own with its own sockets. One player stays
// logged in throughout, so that every watcher has at least its ObjectInfo to receive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/ScriptedClient.h"
#include "tools/stress/Stress.h"

namespace tools {

namespace {

typedef std::chrono::steady_clock Clock;

const double ConnectWait = 10;     // seconds for a connection, and for a Welcome
const uint32_t WatcherQportBase = 0x7e570000;  // qports no waiting player has
// The cycles' clients come from 127.0.0.2 and the addresses after it, 250 cycles from each: a player
// that left waits 15 s for its client, and a server takes at most 256 players from one address.
const char* const FirstAddress = "127.0.0.2";
const size_t CyclesPerAddress = 250;

enum class Leave {
    PlayerAtOnce,          // a First login, and the connection closed right after it
    WatcherAtOnce,         // an Additional login that finds no waiting player: a watcher
    PlayerAfterDatagram,   // a First login, its Welcome, then a datagram: the player goes to the coordinator
    WatcherAfterAWhile     // a watcher that gets the players' ObjectInfos, then stays for a few frames
};

Leave leaveOf(int cycle) { return static_cast<Leave>(cycle % 4); }
bool isPlayer(Leave leave) { return leave == Leave::PlayerAtOnce || leave == Leave::PlayerAfterDatagram; }

struct Outcome {
    std::atomic<int> failed{0};
    std::atomic<int> players{0};
    std::atomic<int> watchers{0};
    std::atomic<int> welcomed{0};
    std::atomic<int> informed{0};  // watchers that got the resident player's ObjectInfo

    // The first failures, for the report.
    std::mutex mutex;
    std::vector<std::string> failures;

    void fail(int cycle, const std::string& why) {
        ++failed;
        std::lock_guard<std::mutex> lock(mutex);
        if (failures.size() < 5)
            failures.push_back("cycle " + std::to_string(cycle) + ": " + why);
    }
};

// One cycle; throws when the server could not be reached, did not welcome a player that waited, or
// did not send a watcher that waited the ObjectInfo of the resident player (id `resident`).
void runCycle(int cycle, int port, uint64_t resident, Outcome& outcome) {
    peers::ScriptedClient client("churn-" + std::to_string(cycle),
                                 peers::spreadAddress(FirstAddress, static_cast<size_t>(cycle), CyclesPerAddress));
    Leave leave = leaveOf(cycle);
    // The client's object goes away at the end of the cycle, and with it both its sockets.
    if (isPlayer(leave)) {
        if (!client.loginFirst(port, ConnectWait))
            throw std::runtime_error("no connection");
        ++outcome.players;
        if (leave == Leave::PlayerAfterDatagram) {
            if (!client.waitForWelcome(ConnectWait))
                throw std::runtime_error("no Welcome");
            ++outcome.welcomed;
            client.sendClientUpdate();
            client.pumpFor(0.001 * (cycle % 50));
        }
    } else {
        client.qport = WatcherQportBase + static_cast<uint32_t>(cycle);
        if (!client.loginAdditional(port, ConnectWait))
            throw std::runtime_error("no connection");
        ++outcome.watchers;
        if (leave == Leave::WatcherAfterAWhile) {
            if (!client.pumpUntil([&] { return client.objects.count(resident) != 0; }, ConnectWait))
                throw std::runtime_error("no ObjectInfo of the resident player");
            ++outcome.informed;
            client.pumpFor(0.001 * (cycle % 100));
        }
    }
}

}  // namespace

int runChurn(const ChurnSettings& settings, std::ostream& out) {
    peers::ScriptedClient resident("churn-resident");
    resident.recordLimit = 100;  // it hears of every player of the churn
    if (!resident.loginFirst(settings.port, ConnectWait) || !resident.waitForWelcome(ConnectWait)) {
        out << "churn: the resident player got no Welcome" << std::endl;
        return 1;
    }

    Outcome outcome;
    auto start = Clock::now();
    std::atomic<int> running{settings.parallel};
    std::vector<std::thread> threads;
    for (int t = 0; t < settings.parallel; ++t)
        threads.emplace_back([&, t] {
            for (int cycle = t; cycle < settings.cycles; cycle += settings.parallel) {
                try {
                    runCycle(cycle, settings.port, resident.id, outcome);
                } catch (const std::exception& e) {
                    outcome.fail(cycle, e.what());
                }
            }
            --running;
        });
    // The resident reads what it is sent meanwhile, so its connection never fills up.
    while (running > 0)
        resident.pump(0.01);
    for (std::thread& thread : threads)
        thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "churn: %d cycles in %.2f s, %d at once: %d players (%d welcomed before leaving), %d watchers "
                  "(%d got the players' ObjectInfos before leaving), %d failed",
                  settings.cycles, seconds, settings.parallel, outcome.players.load(), outcome.welcomed.load(),
                  outcome.watchers.load(), outcome.informed.load(), outcome.failed.load());
    out << summary << std::endl;
    for (const std::string& failure : outcome.failures)
        out << "churn: failed " << failure << std::endl;
    return outcome.failed == 0 ? 0 : 1;
}

}  // namespace tools
