// The receive step's peer look-up for every datagram: the sender is found by its qport and source
// address among the watchers, the players and the linked neighbours, first match wins. The world
// holds N players and N watchers, each with its own loopback connection.
//
// Each look-up benchmark runs both ways the server can take, by its second argument: `index:0` is
// the scan (the look-up outside a receive drain), `index:1` the qport index that the look-up
// searches inside a drain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "support/AllocationCounter.h"
#include "BenchWorld.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/Network.h"

namespace {

using boost::asio::ip::udp;

MessageDispatcher* dispatcher() { return Network::getInstance()->messageDispatcher; }

// The world with n players and n watchers.
void populate(int n) { bench::World::get().populate({n, n, 0}); }

// A drain when the index is measured, none when the scan is.
void drainIf(bool indexed, std::optional<MessageDispatcher::DrainScope>& drain) {
    if (indexed)
        drain.emplace(*dispatcher());
}

// A datagram's source: the peer's host, from some port (ports are never compared).
udp::endpoint sourceOf(CommEndpoint* peer) { return udp::endpoint(peer->getTcpSocket()->peerAddress().address(), 50000); }

// The look-up of one sender, again and again. Inside a drain the first look-up, before the timing,
// builds the index.
void lookUpOne(benchmark::State& state, CommEndpoint* expected, uint32_t qport, udp::endpoint from) {
    std::optional<MessageDispatcher::DrainScope> drain;
    drainIf(state.range(1) != 0, drain);
    if (dispatcher()->lookUpCommEndpointUdp(&from, qport) != expected)
        state.SkipWithError("the look-up found another peer");
    for (auto _ : state) {
        CommEndpoint* found = dispatcher()->lookUpCommEndpointUdp(&from, qport);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The last player of the list: every watcher and every player is passed first.
void BM_LookUpLastPlayer(benchmark::State& state) {
    populate(static_cast<int>(state.range(0)));
    Player* last = static_cast<Player*>(bench::World::get().players().back());
    lookUpOne(state, last, last->qport, sourceOf(last));
}

// The first player: every watcher is passed first.
void BM_LookUpFirstPlayer(benchmark::State& state) {
    populate(static_cast<int>(state.range(0)));
    Player* first = static_cast<Player*>(bench::World::get().players().front());
    lookUpOne(state, first, first->qport, sourceOf(first));
}

// A watcher half-way down its list.
void BM_LookUpMiddleWatcher(benchmark::State& state) {
    populate(static_cast<int>(state.range(0)));
    std::list<CommEndpoint*>& watchers = bench::World::get().watchers();
    CommEndpoint* middle = *std::next(watchers.begin(), static_cast<long>(watchers.size() / 2));
    lookUpOne(state, middle, middle->qport, sourceOf(middle));
}

// A qport nobody has: everything is passed, the neighbours too.
void BM_LookUpUnknownSender(benchmark::State& state) {
    populate(static_cast<int>(state.range(0)));
    lookUpOne(state, nullptr, 0x7FFF0001, udp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), 50000));
}

// One frame's look-ups when every player's client sent one datagram: each player once, in an order
// that is not the list's. With the index every frame is a new drain, so each one rebuilds it.
void BM_LookUpEveryPlayerOnce(benchmark::State& state) {
    populate(static_cast<int>(state.range(0)));
    bool indexed = state.range(1) != 0;
    std::vector<Player*> senders;
    for (Transform* t : bench::World::get().players())
        senders.push_back(static_cast<Player*>(t));
    std::shuffle(senders.begin(), senders.end(), bench::World::get().random);
    std::vector<udp::endpoint> sources;
    for (Player* p : senders)
        sources.push_back(sourceOf(p));
    {
        std::optional<MessageDispatcher::DrainScope> drain;
        drainIf(indexed, drain);
        for (std::size_t i = 0; i < senders.size(); ++i)
            if (dispatcher()->lookUpCommEndpointUdp(&sources[i], senders[i]->qport) != senders[i])
                state.SkipWithError("the look-up found another peer");
    }
    uint64_t allocationsBefore = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        std::optional<MessageDispatcher::DrainScope> drain;
        drainIf(indexed, drain);
        for (std::size_t i = 0; i < senders.size(); ++i) {
            CommEndpoint* found = dispatcher()->lookUpCommEndpointUdp(&sources[i], senders[i]->qport);
            benchmark::DoNotOptimize(found);
        }
    }
    double allocations = static_cast<double>(testsupport::allocationsOfThisThread() - allocationsBefore);
    state.counters["allocs/frame"] = allocations / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * senders.size()));
}

// The index's rebuild alone: a drain with one look-up of a sender nobody is.
void BM_RebuildIndex(benchmark::State& state) {
    populate(static_cast<int>(state.range(0)));
    udp::endpoint from(boost::asio::ip::address::from_string("127.0.0.1"), 50000);
    for (auto _ : state) {
        MessageDispatcher::DrainScope drain(*dispatcher());
        CommEndpoint* found = dispatcher()->lookUpCommEndpointUdp(&from, 0x7FFF0001);
        benchmark::DoNotOptimize(found);
    }
}

// N players and N watchers, by the scan and by the index.
void peerCounts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"N", "index"})->ArgsProduct({{10, 100, 500, 1000}, {0, 1}});
}

BENCHMARK(BM_LookUpFirstPlayer)->Apply(peerCounts);
BENCHMARK(BM_LookUpLastPlayer)->Apply(peerCounts);
BENCHMARK(BM_LookUpMiddleWatcher)->Apply(peerCounts);
BENCHMARK(BM_LookUpUnknownSender)->Apply(peerCounts);
BENCHMARK(BM_LookUpEveryPlayerOnce)->Apply(peerCounts);
BENCHMARK(BM_RebuildIndex)->ArgName("N")->Arg(10)->Arg(100)->Arg(500)->Arg(1000);

}  // namespace
