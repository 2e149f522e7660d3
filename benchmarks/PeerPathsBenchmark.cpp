// The per-event work on the login, logout and removal paths, with N players and N watchers (N = 10
// and 10,000): finding the peer of a TCP event, finding a watcher by its connection, a player
// beginning and ending its wait for a client, forgetting an endpoint that is about to go, the
// ageing of the waiting players, a repeated conversion request, a watcher's removal, and a qport
// drawn after the counter's wrap. None of them should cost more with 10,000 peers than with 10.
//
// The peers hold connections that were never opened: these paths compare connections and never
// read them, and 20,000 open ones would need 40,000 descriptors.
//
// And the datagram look-up when N watchers (N = 10 and 5,000) name one qport from two addresses,
// as in the shared-qport attack: a datagram with that qport from a third address, once per drain
// (the index built anew) and within a drain. These watchers share two real connections, one from
// 127.0.0.2 and one from 127.0.0.3: the look-up reads the address a connection was made from.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "BenchWorld.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"

namespace {

MessageDispatcher* dispatcher() { return Network::getInstance()->messageDispatcher; }
WatcherManager* watcherManager() { return Network::getInstance()->watcherManager; }

// N players, owned and holding a connection each, and N watchers; grown or shrunk from the end.
class Crowd {
public:
    static Crowd& get() {
        static Crowd* crowd = new Crowd();
        return *crowd;
    }

    void resize(size_t n) {
        bench::World::get();  // the server's objects, set up as start-up does
        while (players.size() < n)
            addPlayer();
        while (watchers.size() < n)
            addWatcher();
        while (players.size() > n) {
            SceneGraph::getInstance()->addToRemoveList(players.back());
            SceneGraph::getInstance()->applyRemoveList();
            players.pop_back();
        }
        while (watchers.size() > n) {
            watcherManager()->removeWatcher(watchers.back());
            watchers.pop_back();
        }
        bench::World::get().dropQueued();
    }

    std::vector<Player*> players;
    std::vector<CommEndpoint*> watchers;

private:
    void addPlayer() {
        Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(), Quaternion(), 100,
                                                                            Team::None, 0);
        p->endpointType = CommEndpointTypes::ClientEndpoint;
        p->qport = static_cast<uint32_t>(players.size() + 2);  // this server's (region 0) qports
        p->setTcpSocket(TcpConnection::create(bench::World::get().io));
        players.push_back(p);
    }

    void addWatcher() {
        CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
        w->qport = 0x70000u + static_cast<uint32_t>(watchers.size());
        w->setTcpSocket(TcpConnection::create(bench::World::get().io));
        watcherManager()->addNewWatcher(w);
        watchers.push_back(w);
    }
};

size_t peersOf(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

// The TCP event of the last player's connection: every watcher and every player are passed by a scan.
void BM_TcpLookUpLastPlayer(benchmark::State& state) {
    Crowd& crowd = Crowd::get();
    crowd.resize(peersOf(state));
    const tcpConnectionPtr connection = crowd.players.back()->getTcpSocket();
    if (dispatcher()->lookUpCommEndpointTcp(connection) != crowd.players.back())
        state.SkipWithError("the look-up found another peer");
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher()->lookUpCommEndpointTcp(connection));
}

// The TCP event of a connection nobody holds (a login, a refused one, a closed stranger).
void BM_TcpLookUpNobody(benchmark::State& state) {
    Crowd::get().resize(peersOf(state));
    const tcpConnectionPtr connection = TcpConnection::create(bench::World::get().io);
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher()->lookUpCommEndpointTcp(connection));
}

void BM_FindWatcherByConnection(benchmark::State& state) {
    Crowd& crowd = Crowd::get();
    crowd.resize(peersOf(state));
    const tcpConnectionPtr connection = crowd.watchers.back()->getTcpSocket();
    for (auto _ : state)
        benchmark::DoNotOptimize(watcherManager()->findByTcpSocket(connection));
}

// Every player but one waits; the last one begins to wait and stops (a logout, then its client's
// Additional login, or its removal).
void BM_WaitAndStopWaiting(benchmark::State& state) {
    Crowd& crowd = Crowd::get();
    crowd.resize(peersOf(state));
    for (size_t i = 0; i + 1 < crowd.players.size(); ++i)
        dispatcher()->addPlayerWhoLacksAClient(crowd.players[i]);
    Player* last = crowd.players.back();
    for (auto _ : state) {
        dispatcher()->addPlayerWhoLacksAClient(last);
        dispatcher()->wantToDeleteEndpoint(last);
    }
    for (Player* p : crowd.players)
        dispatcher()->wantToDeleteEndpoint(p);
}

// With every player waiting, an endpoint that is not waiting is about to go (any watcher's or
// player's removal asks).
void BM_ForgetAnEndpointWhileAllWait(benchmark::State& state) {
    Crowd& crowd = Crowd::get();
    crowd.resize(peersOf(state));
    for (Player* p : crowd.players)
        dispatcher()->addPlayerWhoLacksAClient(p);
    CommEndpoint* watcher = crowd.watchers.back();
    for (auto _ : state)
        dispatcher()->wantToDeleteEndpoint(watcher);
    for (Player* p : crowd.players)
        dispatcher()->wantToDeleteEndpoint(p);
}

// The frame's ageing of the waiting players, with every player waiting and none due yet.
void BM_AgeWaitingPlayers(benchmark::State& state) {
    Crowd& crowd = Crowd::get();
    crowd.resize(peersOf(state));
    for (Player* p : crowd.players)
        dispatcher()->addPlayerWhoLacksAClient(p);
    for (auto _ : state)
        dispatcher()->ageWaitingPlayers(0);
    for (Player* p : crowd.players)
        dispatcher()->wantToDeleteEndpoint(p);
}

// Every player is to become a watcher at the end of the frame; one of them is asked for again.
// (The requests are dropped afterwards without being carried out.)
void BM_RepeatedConversionRequest(benchmark::State& state) {
    Crowd& crowd = Crowd::get();
    crowd.resize(peersOf(state));
    WatcherManager* watchers = watcherManager();
    for (Player* p : crowd.players)
        watchers->playerToWatcher(p, nullptr);
    Player* last = crowd.players.back();
    for (auto _ : state)
        watchers->playerToWatcher(last, nullptr);
    watchers->convert_to_watchers.clear();
}

// A watcher arrives and leaves again (its connection closed, or its player taken over).
void BM_AddAndRemoveAWatcher(benchmark::State& state) {
    Crowd::get().resize(peersOf(state));
    const tcpConnectionPtr connection = TcpConnection::create(bench::World::get().io);
    for (auto _ : state) {
        CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
        w->setTcpSocket(connection);
        watcherManager()->addNewWatcher(w);
        watcherManager()->removeWatcher(w);
    }
}

// Qports drawn after the counter has wrapped, while the players hold N of them: averaged over the
// draws, the skipping of held qports and the look at the peers once a turn.
void BM_DrawQportAfterTheWrap(benchmark::State& state) {
    Crowd::get().resize(peersOf(state));
    MessageDispatcher* d = dispatcher();
    d->lastQPort = 65535;
    d->getNextQport();
    for (auto _ : state)
        benchmark::DoNotOptimize(d->getNextQport());
}

// N watchers naming one qport, alternately from 127.0.0.2 and 127.0.0.3; removed again with the
// object.
class SharedQport {
public:
    static constexpr uint32_t QPORT = 0x7EEEE;

    explicit SharedQport(size_t n) {
        Crowd::get().resize(0);
        static const tcpConnectionPtr* connections = new tcpConnectionPtr[2]{connectionFrom("127.0.0.2"),
                                                                             connectionFrom("127.0.0.3")};
        for (size_t i = 0; i < n; ++i) {
            CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
            w->qport = QPORT;
            w->setTcpSocket(connections[i % 2]);
            watcherManager()->addNewWatcher(w);
            watchers_.push_back(w);
        }
    }
    ~SharedQport() {
        for (CommEndpoint* w : watchers_)
            watcherManager()->removeWatcher(w);
    }
    SharedQport(const SharedQport&) = delete;
    SharedQport& operator=(const SharedQport&) = delete;

    // A datagram naming the qport from an address no watcher has: the flood's.
    boost::asio::ip::udp::endpoint flood{boost::asio::ip::make_address("127.0.0.4"), 40000};

private:
    // An accepted loopback connection whose peer is `host`; both ends stay open for the process.
    static tcpConnectionPtr connectionFrom(const char* host) {
        boost::asio::io_service& io = bench::World::get().io;
        static boost::asio::ip::tcp::acceptor* acceptor = new boost::asio::ip::tcp::acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        boost::asio::ip::tcp::socket* client = new boost::asio::ip::tcp::socket(io);
        client->open(boost::asio::ip::tcp::v4());
        client->bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), 0));
        client->connect(acceptor->local_endpoint());
        tcpConnectionPtr connection = TcpConnection::create(io);
        acceptor->accept(connection->socket());
        connection->connected();
        return connection;
    }

    std::vector<CommEndpoint*> watchers_;
};

// Within one drain: the index is built once, then each datagram is looked up.
void BM_UdpLookUpSharedQport(benchmark::State& state) {
    SharedQport shared(peersOf(state));
    MessageDispatcher::DrainScope drain(*dispatcher());
    if (dispatcher()->lookUpCommEndpointUdp(&shared.flood, SharedQport::QPORT) != nullptr)
        state.SkipWithError("the flood's datagram found a peer");
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher()->lookUpCommEndpointUdp(&shared.flood, SharedQport::QPORT));
}

// One datagram in each drain: the index is built anew each time, as after any change of the peers.
void BM_UdpLookUpSharedQportNewDrain(benchmark::State& state) {
    SharedQport shared(peersOf(state));
    for (auto _ : state) {
        MessageDispatcher::DrainScope drain(*dispatcher());
        benchmark::DoNotOptimize(dispatcher()->lookUpCommEndpointUdp(&shared.flood, SharedQport::QPORT));
    }
}

void peerCounts(benchmark::internal::Benchmark* b) { b->ArgName("N")->Arg(10)->Arg(10000); }
void sharerCounts(benchmark::internal::Benchmark* b) { b->ArgName("N")->Arg(10)->Arg(5000); }

BENCHMARK(BM_TcpLookUpLastPlayer)->Apply(peerCounts);
BENCHMARK(BM_TcpLookUpNobody)->Apply(peerCounts);
BENCHMARK(BM_FindWatcherByConnection)->Apply(peerCounts);
BENCHMARK(BM_WaitAndStopWaiting)->Apply(peerCounts);
BENCHMARK(BM_ForgetAnEndpointWhileAllWait)->Apply(peerCounts);
BENCHMARK(BM_AgeWaitingPlayers)->Apply(peerCounts);
BENCHMARK(BM_RepeatedConversionRequest)->Apply(peerCounts);
BENCHMARK(BM_AddAndRemoveAWatcher)->Apply(peerCounts);
BENCHMARK(BM_DrawQportAfterTheWrap)->Apply(peerCounts);
BENCHMARK(BM_UdpLookUpSharedQport)->Apply(sharerCounts);
BENCHMARK(BM_UdpLookUpSharedQportNewDrain)->Apply(sharerCounts);

}  // namespace
