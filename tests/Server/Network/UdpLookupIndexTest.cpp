// Inside a receive drain the datagram look-up searches an index by qport; outside one it scans the
// watchers, the players and the neighbour regions. These tests hold the two to the same answers in
// random worlds changed by the real handlers, and follow a drain in which handlers change the peers
// between one datagram and the next.
#include "Server/Network/UdpLookupIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/WatcherManager.h"
#include "Server/Network/ServerTestSide.h"
#include "support/TestSupport.h"

namespace {

using servertest::ServerSide;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

const char* const HOSTS[] = {"127.0.0.1", "127.0.0.2"};
// Datagrams are also probed from the address of a connection that never opened, and from a host
// that no connection has.
const char* const PROBED_HOSTS[] = {"127.0.0.1", "127.0.0.2", "0.0.0.0", "127.0.0.9"};
// Few qports, so that peers share them; 0x30002 and up are also what First logins hand out here.
const uint32_t QPORTS[] = {0x30002, 0x30003, 0x30004, 0x20005, 0x10001};
const uint32_t UNUSED_QPORT = 0x7FFF0001;

// Control of a player at rest arriving, naming its client by qport and host.
Vemtra::TransferControl transferControl(uint64_t id, uint32_t clientQport, const char* clientHost) {
    Vemtra::TransferControl control;
    control.set_id(id);
    for (Vemtra::Position* v : {control.mutable_data()->mutable_position(), control.mutable_data()->mutable_velocity()}) {
        v->set_x(0);
        v->set_y(0);
        v->set_z(0);
    }
    control.mutable_playerinfo()->set_qport(clientQport);
    control.mutable_playerinfo()->set_host(clientHost);
    return control;
}

class UdpLookUp : public ServerSide {
protected:
    // The scene and the watcher list outlive the test: what one test leaves there would be found by
    // the look-ups of the next.
    ~UdpLookUp() override {
        for (Player* p : players())
            SceneGraph::getInstance()->addToRemoveList(p);
        SceneGraph::getInstance()->applyRemoveList();
        WatcherManager* watchers = Network::getInstance()->getWatcherManager();
        while (!watchers->watchers.empty())
            watchers->removeWatcher(watchers->watchers.front());
    }

    // Connections from each host, and some that never opened (peer address 0.0.0.0).
    std::vector<tcpConnectionPtr> connectionPool() {
        std::vector<tcpConnectionPtr> pool;
        for (const char* host : HOSTS)
            for (int i = 0; i < 3; ++i)
                pool.push_back(connectionFrom(host));
        for (int i = 0; i < 2; ++i)
            pool.push_back(worldtest::unopenedConnection());
        return pool;
    }

    // The look-up as the frame's steps and the tests see it: the scan.
    CommEndpoint* scanned(const udp::endpoint& from, uint32_t qport) {
        udp::endpoint source = from;
        return dispatcher->lookUpCommEndpointUdp(&source, qport);
    }

    // Probes every qport from every host, first with the scan (outside a drain), then with the
    // index (inside one), and expects the same peer each time.
    void expectIndexAnswersAsTheScan(const std::vector<uint32_t>& qports, const std::string& history) {
        struct Probe {
            udp::endpoint from;
            uint32_t qport;
            CommEndpoint* scanned;
        };
        std::vector<Probe> probes;
        unsigned short port = 40000;
        for (const char* host : PROBED_HOSTS)
            for (uint32_t qport : qports) {
                udp::endpoint from(boost::asio::ip::make_address(host), port++);
                probes.push_back(Probe{from, qport, scanned(from, qport)});
            }
        MessageDispatcher::DrainScope drain(*dispatcher);
        for (Probe& probe : probes)
            EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(&probe.from, probe.qport), probe.scanned)
                << "qport " << std::hex << probe.qport << " from " << probe.from << " after: " << history;
    }

    // Inside one drain: a look-up (the index is built), the change, then every probe through the
    // index; after the drain, the same probes through the scan in the world the change left.
    void expectIndexFollowsAChangeWithinTheDrain(const std::vector<uint32_t>& qports,
                                                 const std::function<std::string()>& change, std::string& history) {
        std::vector<std::pair<udp::endpoint, uint32_t>> probes;
        unsigned short port = 41000;
        for (const char* host : PROBED_HOSTS)
            for (uint32_t qport : qports)
                probes.emplace_back(udp::endpoint(boost::asio::ip::make_address(host), port++), qport);
        std::vector<CommEndpoint*> indexed;
        {
            MessageDispatcher::DrainScope drain(*dispatcher);
            dispatcher->lookUpCommEndpointUdp(&probes.front().first, probes.front().second);
            history += ", " + change();
            for (auto& probe : probes)
                indexed.push_back(dispatcher->lookUpCommEndpointUdp(&probe.first, probe.second));
        }
        for (size_t i = 0; i < probes.size(); ++i)
            EXPECT_EQ(indexed[i], scanned(probes[i].first, probes[i].second))
                << "qport " << std::hex << probes[i].second << " from " << probes[i].first << " after: " << history;
    }

};

// ---------------------------------------------------------------------------------------------------
// Random worlds

class RandomWorld {
public:
    RandomWorld(ServerMessageDispatcher& dispatcher, std::vector<tcpConnectionPtr> connections, unsigned seed)
        : dispatcher_(dispatcher), random_(seed), connections_(std::move(connections)) {}

    // Watchers and players with shared and distinct qports and hosts, some without a connection,
    // some linked neighbours whose hidden CommEndpoint qport differs from their own.
    void populate() {
        for (int i = pick(7); i > 0; --i) {
            CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
            w->qport = anyQport();
            if (tcpConnectionPtr c = connectionOrNone())
                w->setTcpSocket(c);
            watchers().addNewWatcher(w);
        }
        for (int i = pick(7); i > 0; --i) {
            Player* p = newPlayer(0);
            p->endpointType = CommEndpointTypes::ClientEndpoint;
            p->qport = anyQport();
            if (tcpConnectionPtr c = connectionOrNone())
                p->setTcpSocket(c);
        }
        for (int id = 0; id < 3; ++id) {  // 3 is this server's own
            if (pick(2) == 0)
                continue;
            Region* region = RegionHandler::getInstance()->getRegion(id);
            region->endpointType = CommEndpointTypes::ServerEndpoint;
            region->setTcpSocket(anyConnection());
            region->qport = anyQport();
            static_cast<CommEndpoint*>(region)->qport = anyQport();
        }
    }

    // One change as a handler makes it inside a drain; returns what it did, for the failure text.
    std::string handlerChange() {
        switch (pick(6)) {
            case 0: return firstLogin();
            case 1: return additionalLogin();
            case 2: return takeOver();
            case 3: return logout();
            case 4: return regionWelcome();
            default: {
                std::string closed = closeConnection(false);
                return pick(2) == 0 ? closed : closed + ", " + regionClosed();
            }
        }
    }

    // One change as a handler or a frame step makes it; returns what it did, for the failure text.
    std::string change() {
        switch (pick(8)) {
            case 0: return firstLogin();
            case 1: return additionalLogin();
            case 2: return closeConnection();
            case 3: return convertToWatcher();
            case 4: return takeOver();
            case 5: return logout();
            case 6: return regionWelcome();
            default: return regionClosed();
        }
    }

    // Every qport that a peer carries now, with the fixed ones and one nobody has.
    std::vector<uint32_t> probedQports() {
        std::vector<uint32_t> qports(std::begin(QPORTS), std::end(QPORTS));
        qports.push_back(UNUSED_QPORT);
        for (CommEndpoint* w : watchers().watchers)
            qports.push_back(w->qport);
        for (Player* p : scenePlayers())
            qports.push_back(p->qport);
        std::sort(qports.begin(), qports.end());
        qports.erase(std::unique(qports.begin(), qports.end()), qports.end());
        return qports;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    uint32_t anyQport() { return QPORTS[pick(5)]; }
    tcpConnectionPtr anyConnection() { return connections_[static_cast<size_t>(pick(static_cast<int>(connections_.size())))]; }
    tcpConnectionPtr connectionOrNone() { return pick(5) == 0 ? tcpConnectionPtr() : anyConnection(); }
    WatcherManager& watchers() { return *Network::getInstance()->getWatcherManager(); }

    static std::vector<Player*> scenePlayers() {
        std::vector<Player*> result;
        if (std::list<Transform*>* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
            for (Transform* t : *list)
                result.push_back(static_cast<Player*>(t));
        return result;
    }

    Player* newPlayer(uint64_t id) {
        return SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(), Quaternion(), 100, Team::None,
                                                                        id);
    }

    template <typename T>
    T* anyOf(const std::vector<T*>& candidates) {
        return candidates.empty() ? nullptr : candidates[static_cast<size_t>(pick(static_cast<int>(candidates.size())))];
    }

    std::vector<Player*> connectedPlayers() {
        std::vector<Player*> result;
        for (Player* p : scenePlayers())
            if (p->getTcpSocket())
                result.push_back(p);
        return result;
    }

    std::vector<Region*> linkedRegions() {
        std::vector<Region*> result;
        for (int id = 0; id < 3; ++id)
            if (RegionHandler::getInstance()->getRegion(id)->getTcpSocket())
                result.push_back(RegionHandler::getInstance()->getRegion(id));
        return result;
    }

    // The remove step at the end of the frame.
    static void removeStep() { SceneGraph::getInstance()->applyRemoveList(); }

    void login(uint32_t type, uint32_t qport) {
        CommEndpoint sender(CommEndpointTypes::Unknown);
        sender.setTcpSocket(anyConnection());
        Vemtra::Login login;
        login.set_logintype(type);
        login.set_qport(qport);
        dispatcher_.dispatchClientLogin(&sender, &login);
    }

    std::string firstLogin() {
        login(LoginType::First, 0);
        return "first login";
    }

    std::string additionalLogin() {
        login(LoginType::Additional, anyQport());
        return "additional login";
    }

    std::string closeConnection(bool thenFrameEnd = true) {
        std::vector<CommEndpoint*> peers(watchers().watchers.begin(), watchers().watchers.end());
        for (Player* p : connectedPlayers())
            peers.push_back(p);
        CommEndpoint* peer = anyOf(peers);
        if (!peer)
            return "nothing to close";
        dispatcher_.dispatchClosedConnection(peer);
        if (thenFrameEnd)
            removeStep();
        return "closed connection";
    }

    std::string convertToWatcher() {
        Player* p = anyOf(connectedPlayers());
        if (!p)
            return "nobody to convert";
        watchers().playerToWatcher(p, RegionHandler::getInstance()->getRegion(0));
        watchers().convertPlayersToWatchers();
        removeStep();
        return "conversion";
    }

    // Control of a new replica player arrives, naming its client by qport and host.
    std::string takeOver() {
        Player* replica = newPlayer(nextId_++);
        replica->setIsReplica(true);
        Vemtra::TransferControl control = transferControl(replica->id, anyQport(), HOSTS[pick(2)]);
        dispatcher_.dispatchTransferControl(&Network::getInstance()->coordinator, &control);
        return "take-over";
    }

    std::string logout() {
        Player* p = anyOf(connectedPlayers());
        if (!p)
            return "nobody to log out";
        Vemtra::Logout logout;
        logout.set_logoutastype(LogoutType::Watcher);
        dispatcher_.dispatchLogout(p, &logout);
        return "logout";
    }

    std::string regionWelcome() {
        Region* region = anyOf(linkedRegions());
        if (!region)
            return "no region to welcome";
        Vemtra::ServerWelcome welcome;
        welcome.set_qport(anyQport());
        dispatcher_.dispatchServerWelcome(region, &welcome);
        return "region welcome";
    }

    std::string regionClosed() {
        Region* region = anyOf(linkedRegions());
        if (!region)
            return "no region to close";
        dispatcher_.dispatchClosedConnection(region);
        return "region closed";
    }

    ServerMessageDispatcher& dispatcher_;
    std::mt19937 random_;
    std::vector<tcpConnectionPtr> connections_;
    uint64_t nextId_ = 0x7000;
};

}  // namespace

TEST_F(UdpLookUp, TheIndexFindsWhatTheScanFindsInRandomWorldsChangedByTheHandlersBetweenDrains) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomWorld world(*dispatcher, connectionPool(), seed);
        world.populate();
        std::string history = "populated";
        expectIndexAnswersAsTheScan(world.probedQports(), history);
        for (int round = 0; round < 12; ++round) {
            history += ", " + world.change();
            expectIndexAnswersAsTheScan(world.probedQports(), history);
        }
        if (HasFailure())
            return;
    }
}

// A handler that changes a peer in the middle of a drain makes the index stale, so the datagrams
// after it are looked up in the world as it left it.
TEST_F(UdpLookUp, TheIndexFollowsWhatTheHandlersChangeWithinADrain) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomWorld world(*dispatcher, connectionPool(), seed);
        world.populate();
        std::string history = "populated";
        for (int round = 0; round < 12; ++round)
            expectIndexFollowsAChangeWithinTheDrain(world.probedQports(), [&] { return world.handlerChange(); }, history);
        if (HasFailure())
            return;
    }
}

// Changes made outside dispatchEvent are not seen until the next drain: this is what makes the
// comparison above one between the index and the scan rather than the scan and itself.
TEST_F(UdpLookUp, InsideADrainTheLookUpAnswersFromTheIndexBuiltAtItsFirstUse) {
    CommEndpoint* watcher = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    watcher->qport = 0x30005;
    watcher->setTcpSocket(connectionFrom("127.0.0.1"));
    Network::getInstance()->getWatcherManager()->addNewWatcher(watcher);
    udp::endpoint from(boost::asio::ip::address_v4::loopback(), 40000);
    {
        MessageDispatcher::DrainScope drain(*dispatcher);
        EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(&from, 0x30005), watcher);
        watcher->qport = 0x30006;
        EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(&from, 0x30006), nullptr);
    }
    EXPECT_EQ(scanned(from, 0x30006), watcher);
    MessageDispatcher::DrainScope next(*dispatcher);
    EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(&from, 0x30006), watcher);
    EXPECT_EQ(dispatcher->lookUpCommEndpointUdp(&from, 0x30005), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// One drain through the receiver and the dispatcher

namespace {

networkEventPtr datagram(const char* host, uint32_t qport, int messageType, const google::protobuf::Message& m) {
    networkEventPtr event(new NetworkEvent);
    event->eventType = EventTypes::Message;
    event->messageType = messageType;
    event->message.reset(m.New());
    event->message->CopyFrom(m);
    event->qport = qport;
    event->setUdpEndpoint(udp::endpoint(boost::asio::ip::make_address(host), 50000));
    return event;
}

networkEventPtr steering(const char* host, uint32_t qport, uint32_t boosters) {
    Vemtra::ClientUpdate update;
    update.set_boosterson(boosters);
    return datagram(host, qport, MessageTypes::ClientUpdate, update);
}

}  // namespace

// Within one drain a datagram's handler hands a watcher's connection to a player (take-over) and
// another's takes a player's connection away (logout): the datagrams after them are looked up in
// the world as the handlers left it. A stale index would give the deleted watcher (or the
// connection-less player) the later steering.
TEST_F(UdpLookUp, ADatagramFindsThePeersAsTheHandlersBeforeItInTheSameDrainLeftThem) {
    const uint32_t regionQport = 0x10001, watcherQport = 0x30010, playerQport = 0x30011;
    Region* region = RegionHandler::getInstance()->getRegion(1);
    region->endpointType = CommEndpointTypes::ServerEndpoint;
    region->setTcpSocket(connectionFrom("127.0.0.1"));
    region->qport = regionQport;

    CommEndpoint* watcher = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    watcher->qport = watcherQport;
    tcpConnectionPtr watcherConnection = connectionFrom("127.0.0.2");
    watcher->setTcpSocket(watcherConnection);
    Network::getInstance()->getWatcherManager()->addNewWatcher(watcher);

    SceneObjectFactory* factory = SceneObjectFactory::getInstance();
    Player* replica = factory->createAndAttachPlayer("arriving", Vector3(), Quaternion(), 100, Team::None, 0x7001);
    replica->setIsReplica(true);
    Player* leaving = factory->createAndAttachPlayer("leaving", Vector3(), Quaternion(), 100, Team::None, 0x7002);
    leaving->endpointType = CommEndpointTypes::ClientEndpoint;
    leaving->qport = playerQport;
    leaving->setTcpSocket(connectionFrom("127.0.0.1"));

    Vemtra::TransferControl control = transferControl(replica->id, watcherQport, "127.0.0.2");
    Vemtra::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);

    for (const networkEventPtr& event : {
             steering("127.0.0.1", playerQport, 1),  // the leaving player's, through the index
             datagram("127.0.0.1", regionQport, MessageTypes::TransferControl, control),
             steering("127.0.0.2", watcherQport, 2),  // now the arriving player's client
             datagram("127.0.0.1", playerQport, MessageTypes::Logout, logout),
             steering("127.0.0.1", playerQport, 3),  // from nobody now
         })
        receiver->addUDPNetworkEvent(event);
    receiver->dispatch(dispatcher);

    EXPECT_EQ(replica->getTcpSocket(), watcherConnection);
    EXPECT_TRUE(Network::getInstance()->getWatcherManager()->watchers.empty());
    EXPECT_EQ(replica->boostersOn, 2u);
    EXPECT_EQ(leaving->getTcpSocket(), nullptr);
    EXPECT_EQ(leaving->boostersOn, 1u);
}

// Datagrams that change no peer (a Logout or Login from nobody, steering from a qport nobody has)
// leave the index as it was: one drain of them, with watchers to index, builds it once. A Watcher
// logout by datagram from a player's client changes a peer, and the next datagram rebuilds it.
TEST_F(UdpLookUp, OnlyAHandlerThatChangedAPeerMakesTheIndexStale) {
    WatcherManager* watchers = Network::getInstance()->getWatcherManager();
    tcpConnectionPtr shared = connectionFrom("127.0.0.1");
    for (uint32_t i = 0; i < 50; ++i) {
        CommEndpoint* w = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
        w->qport = 0x30100 + i;
        w->setTcpSocket(i == 0 ? shared : connectionFrom("127.0.0.2"));
        watchers->addNewWatcher(w);
    }
    Vemtra::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    Vemtra::Login login;
    login.set_logintype(LoginType::First);
    const uint32_t nobody = 0x7FFF0001;
    for (int i = 0; i < 200; ++i) {
        receiver->addUDPNetworkEvent(i % 4 == 1 ? datagram("127.0.0.1", nobody, MessageTypes::Login, login)
                                     : i % 2 ? datagram("127.0.0.1", nobody, MessageTypes::Logout, logout)
                                             : steering("127.0.0.1", nobody, 1));
    }
    uint64_t before = dispatcher->udpIndex().rebuilds();
    receiver->dispatch(dispatcher);
    EXPECT_EQ(dispatcher->udpIndex().rebuilds() - before, 1u);

    Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(), Quaternion(), 100, Team::None, 0);
    p->endpointType = CommEndpointTypes::ClientEndpoint;
    p->qport = 0x30099;
    p->setTcpSocket(connectionFrom("127.0.0.1"));
    for (const networkEventPtr& event : {steering("127.0.0.1", 0x30099, 1),
                                         datagram("127.0.0.1", 0x30099, MessageTypes::Logout, logout),
                                         steering("127.0.0.1", 0x30099, 2), steering("127.0.0.1", nobody, 1)})
        receiver->addUDPNetworkEvent(event);
    before = dispatcher->udpIndex().rebuilds();
    receiver->dispatch(dispatcher);
    EXPECT_EQ(dispatcher->udpIndex().rebuilds() - before, 2u);
    EXPECT_EQ(p->boostersOn, 1u) << "the steering after the logout finds nobody";
}

// ---------------------------------------------------------------------------------------------------
// Many peers naming one qport

namespace {

// The address of the k-th of the watchers' hosts: 127.0.0.2 and 127.0.0.3 first, then 127.1.0.0 and
// on, none of them the player's, the neighbour's or the flood's.
std::string watcherHost(size_t k) {
    if (k < 2)
        return "127.0.0." + std::to_string(2 + k);
    const size_t n = k - 2;
    return "127.1." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

}  // namespace

// Watchers naming one qport, as many as an attacker likes, from two addresses or each from an
// address of its own, beside a player with that qport and a linked neighbour. Within one drain they
// log in, each login followed by a datagram with that qport from another address: the index is
// built once, the watchers are filed as they come, and the answers at the drain's end are the
// scan's. Then, in a new drain (a rebuilt index), every look-up compares as few filed peers with
// 5,000 sharers as with 10, and answers as the scan does: however the sharers spread over
// addresses, each (address, qport) is a key of its own.
TEST_F(UdpLookUp, ALookUpCostsTheSameWithTenOrFiveThousandWatchersSharingItsQport) {
    const uint32_t shared = 0x30042, neighbourQport = 0x10001;
    Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer("p", Vector3(), Quaternion(), 100,
                                                                            Team::None, 0);
    player->endpointType = CommEndpointTypes::ClientEndpoint;
    player->qport = shared;
    player->setTcpSocket(connectionFrom("127.0.0.1"));
    Region* region = RegionHandler::getInstance()->getRegion(1);
    region->endpointType = CommEndpointTypes::ServerEndpoint;
    region->setTcpSocket(connectionFrom("127.0.0.1"));
    region->qport = neighbourQport;
    WatcherManager* watchers = Network::getInstance()->getWatcherManager();

    auto lookUp = [&](const std::string& host, uint32_t qport) {
        udp::endpoint from(boost::asio::ip::make_address(host), 40002);
        return dispatcher->lookUpCommEndpointUdp(&from, qport);
    };
    // The logins come in one drain: the pacing of logins, which would spread them over many
    // frames, is not what this test measures.
    ConnectionLimits unpaced = connectionLimits();
    unpaced.maxLoginsPerFrame = 1000000;
    unpaced.loginGapMs = 0;
    testsupport::LimitsForTest limits(unpaced);
    dispatcher->setAdditionalLoginAllowance(1e9, 1e9);
    const int rounds = 100;
    const struct {
        size_t sharers;
        size_t addresses;
    } attacks[] = {{10, 2}, {5000, 2}, {5000, 5000}};
    for (const auto& attack : attacks) {
        SCOPED_TRACE(std::to_string(attack.sharers) + " sharers from " + std::to_string(attack.addresses) +
                     " addresses");
        // The player's, each of the first two watchers' hosts, the flood's, the neighbour's (with
        // the shared qport and its own), a watcher's host with another qport, the last watcher's host.
        struct Probe {
            std::string from;
            uint32_t qport;
        };
        const Probe probes[] = {{"127.0.0.1", shared},
                                {"127.0.0.2", shared},
                                {"127.0.0.3", shared},
                                {"127.0.0.4", shared},
                                {"127.0.0.1", neighbourQport},
                                {"127.0.0.2", neighbourQport},
                                {"127.0.0.2", shared + 1},
                                {watcherHost(attack.addresses - 1), shared}};
        udp::endpoint flood(boost::asio::ip::make_address("127.0.0.4"), 40000);
        std::vector<CommEndpoint*> filedAsTheyCame;
        {
            MessageDispatcher::DrainScope drain(*dispatcher);
            const uint64_t rebuildsBefore = dispatcher->udpIndex().rebuilds();
            // Each host's connection, and its client end in `clients`.
            std::vector<std::pair<tcpConnectionPtr, size_t>> hosts(attack.addresses);
            for (size_t i = 0; i < attack.sharers; ++i) {
                auto& host = hosts[i % attack.addresses];
                if (!host.first) {
                    host.first = connectionFrom(watcherHost(i % attack.addresses).c_str());
                    host.second = clients.size() - 1;
                }
                CommEndpoint sender(CommEndpointTypes::Unknown);
                sender.setTcpSocket(host.first);
                Vemtra::Login login = ServerSide::login(LoginType::Additional);
                login.set_qport(shared);
                dispatcher->dispatchClientLogin(&sender, &login);
                dispatcher->lookUpCommEndpointUdp(&flood, shared);
                // A connection remembers its peer's address, all that the look-up reads, after
                // its close: once its last watcher is bound, its descriptors are given back.
                if (i + attack.addresses >= attack.sharers) {
                    host.first->close();
                    clients[host.second]->close();
                }
            }
            for (const Probe& probe : probes)
                filedAsTheyCame.push_back(lookUp(probe.from, probe.qport));
            EXPECT_EQ(dispatcher->udpIndex().rebuilds() - rebuildsBefore, 1u)
                << "index builds within the logins' drain";
        }
        ASSERT_EQ(watchers->watchers.size(), attack.sharers);

        std::vector<CommEndpoint*> expected;
        for (const Probe& probe : probes)
            expected.push_back(
                scanned(udp::endpoint(boost::asio::ip::make_address(probe.from), 40001), probe.qport));
        EXPECT_EQ(expected[0], player);
        EXPECT_EQ(expected[1], watchers->watchers.front());
        EXPECT_EQ(expected[4], region);
        // The watchers are listed in login order, one from each host in turn.
        const auto lastHostsFirst =
            std::next(watchers->watchers.begin(), static_cast<std::ptrdiff_t>(attack.addresses - 1));
        EXPECT_EQ(expected[7], *lastHostsFirst);
        EXPECT_EQ(filedAsTheyCame, expected);

        MessageDispatcher::DrainScope drain(*dispatcher);
        dispatcher->lookUpCommEndpointUdp(&flood, shared);  // builds the index
        const uint64_t visitedBefore = dispatcher->udpIndex().candidatesVisited();
        for (int round = 0; round < rounds; ++round)
            for (size_t i = 0; i < std::size(probes); ++i)
                ASSERT_EQ(lookUp(probes[i].from, probes[i].qport), expected[i])
                    << probes[i].from << " qport " << std::hex << probes[i].qport;
        const double perLookUp = static_cast<double>(dispatcher->udpIndex().candidatesVisited() - visitedBefore) /
                                 (rounds * std::size(probes));
        RecordProperty("candidates_per_lookup_" + std::to_string(attack.sharers) + "_from_" +
                           std::to_string(attack.addresses),
                       std::to_string(perLookUp));
        EXPECT_LE(perLookUp, 2.0) << "filed peers compared per look-up";

        while (!watchers->watchers.empty())
            watchers->removeWatcher(watchers->watchers.front());
    }
}
