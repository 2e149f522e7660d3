// A TCP event's sender is the holder of its connection, found without searching the peers. These
// tests hold that answer to the scan that defines it (the first watcher, then player, then region,
// then the coordinator holding the connection) in random worlds that the real handlers change, one
// event at a time, as the receive drain hands them out.
#include "Server/Network/ServerMessageDispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/Network/WatcherManager.h"
#include "Server/Network/ServerTestSide.h"

namespace {

using servertest::ServerSide;
using boost::asio::ip::tcp;

// addConnection picks one of these two at random, so some connections share the regions' host and
// some do not; watcherToPlayer copies a watcher's peer address from here into the host it names.
const char* const HOSTS[] = {"127.0.0.1", "127.0.0.2"};  // the table's regions all live at 127.0.0.1

// Gives an empty vector when the scene graph has no list for players yet.
std::vector<Player*> scenePlayers() {
    std::vector<Player*> result;
    if (std::list<Transform*>* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
        for (Transform* t : *list)
            result.push_back(static_cast<Player*>(t));
    return result;
}

// The definition: the first peer of the world, in the scan's order, that holds the connection.
CommEndpoint* scannedHolder(const tcpConnectionPtr& connection) {
    // Each group is checked in turn and the first match returns. The order only decides the answer
    // when more than one peer holds the connection. A connection nobody holds, such as a closed
    // one already dropped, gives nullptr.
    for (CommEndpoint* w : Network::getInstance()->getWatcherManager()->watchers)
        if (w->getTcpSocket() == connection)
            return w;
    for (Player* p : scenePlayers())
        if (p->getTcpSocket() == connection)
            return p;
    RegionHandler* regions = RegionHandler::getInstance();
    for (int i = 0; i < regions->totalRegions; i++)
        if (regions->regions[i].getTcpSocket() == connection)
            return &regions->regions[i];
    // Checked last; in this test the coordinator holds the connection the fixture's constructor
    // gave it.
    if (Network::getInstance()->coordinator.getTcpSocket() == connection)
        return &Network::getInstance()->coordinator;
    return nullptr;
}

// How many peers of the world hold the connection.
int holders(const tcpConnectionPtr& connection) {
    // Each match adds a bool as 0 or 1, so a connection held by a watcher and by the coordinator
    // counts 2.
    int n = 0;
    for (CommEndpoint* w : Network::getInstance()->getWatcherManager()->watchers)
        n += w->getTcpSocket() == connection;
    for (Player* p : scenePlayers())
        n += p->getTcpSocket() == connection;
    RegionHandler* regions = RegionHandler::getInstance();
    for (int i = 0; i < regions->totalRegions; i++)
        n += regions->regions[i].getTcpSocket() == connection;
    n += Network::getInstance()->coordinator.getTcpSocket() == connection;
    return n;
}

// Builds the event the receiver would queue, but it is handed straight to the dispatcher without
// passing through a socket.
networkEventPtr tcpEvent(const tcpConnectionPtr& connection, EventTypes::EventTypes kind) {
    networkEventPtr event(new NetworkEvent);
    event->eventType = kind;
    event->setTcpSocket(connection);
    return event;
}

networkEventPtr tcpMessage(const tcpConnectionPtr& connection, int type, const google::protobuf::Message& m) {
    networkEventPtr event = tcpEvent(connection, EventTypes::Message);
    event->messageType = type;
    // New() then CopyFrom gives the event its own message of the same dynamic type, so the
    // caller's local message may go out of scope before dispatch.
    event->message.reset(m.New());
    event->message->CopyFrom(m);
    return event;
}

class TcpLookUp : public ServerSide {
public:
    // With this, the coordinator holds a connection from the start, and RandomWorld puts that
    // connection first in `all`.
    TcpLookUp() {
        // The coordinator's link, over which the orders and hand-overs come.
        Network::getInstance()->coordinator.setTcpSocket(connectionFrom("127.0.0.1"));
    }
    using ServerSide::connectionFrom;  // the random world opens connections too

protected:
    // Every connection ever made here, closed ones included, is looked up both ways.
    void expectHolderIsTheScansAnswer(const std::vector<tcpConnectionPtr>& connections, const std::string& history) {
        // Closed connections stay in the list, so a holder that keeps a dead connection still
        // shows up here. `history` carries every change so far, so a failure shows the sequence
        // that led to it.
        for (size_t i = 0; i < connections.size(); ++i) {
            const tcpConnectionPtr& c = connections[i];
            EXPECT_LE(holders(c), 1) << "connection " << i << " after: " << history;
            EXPECT_EQ(dispatcher->lookUpCommEndpointTcp(c), scannedHolder(c)) << "connection " << i << " after: " << history;
        }
    }
};

// Changes the world through the dispatcher, as the drain and the frame's steps do.
class RandomWorld {
public:
    // The generator is seeded, so each seed replays the same sequence of changes. The world starts
    // with the coordinator's connection and six new ones.
    RandomWorld(TcpLookUp& test, ServerMessageDispatcher& dispatcher, unsigned seed)
        : test_(test), dispatcher_(dispatcher), random_(seed) {
        all.push_back(Network::getInstance()->coordinator.getTcpSocket());
        for (int i = 0; i < 6; ++i)
            addConnection();
    }

    std::string change() {
        // pick(12) yields 0 to 11. Cases 0 and 1 both log in first, making first logins twice as
        // likely as the rest; 11 falls to the default and opens a connection.
        switch (pick(12)) {
            case 0:
            case 1: return firstLogin();
            case 2: return additionalLogin();
            case 3: return watcherLogout();
            case 4: return closeConnection();
            case 5: return playerToWatcher();
            case 6: return watcherToPlayer();
            case 7: return nearServerLogin();
            case 8: return linkClosed();
            case 9: return waitRunsOut();
            case 10: return additionalLoginOnAClosedConnection();
            default: return addConnection();
        }
    }

    std::vector<tcpConnectionPtr> all;  // every connection made, in order

private:
    // Needs n of at least 1. open_ starts with six, and both closing paths refuse to close below
    // two, so anyOpen never picks from an empty vector.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    tcpConnectionPtr anyOpen() { return open_[static_cast<size_t>(pick(static_cast<int>(open_.size())))]; }

    template <typename T>
    T* anyOf(const std::vector<T*>& candidates) {
        // Returns nullptr on an empty list; callers check for it or pass it on.
        return candidates.empty() ? nullptr : candidates[static_cast<size_t>(pick(static_cast<int>(candidates.size())))];
    }

    // Each event is dispatched alone in its own DrainScope, so the world changes one event at a
    // time and the checks run between events.
    void dispatch(const networkEventPtr& event) {
        MessageDispatcher::DrainScope drain(dispatcher_);
        try {
            dispatcher_.dispatchEvent(event);
        } catch (...) {  // as the drain does
        }
    }

    void frameEnd() {
        // Conversions the handlers left for the frame's end happen before the scene graph's remove
        // list is applied, as at the end of a real frame.
        Network::getInstance()->getWatcherManager()->convertPlayersToWatchers();
        SceneGraph::getInstance()->applyRemoveList();
    }

    std::string addConnection() {
        // connectionFrom connects and accepts synchronously, so the connection is usable at once
        // without running the I/O service.
        tcpConnectionPtr c = test_.connectionFrom(HOSTS[pick(2)]);
        all.push_back(c);
        open_.push_back(c);
        return "connection opened";
    }

    std::string login(uint32_t type, uint32_t qport, const tcpConnectionPtr& on) {
        Vemtra::Login login;
        login.set_logintype(type);
        login.set_qport(qport);
        // The server id is random in 0 to 2, and the name is always "p".
        login.set_serverid(static_cast<uint32_t>(pick(3)));
        login.set_name("p");
        dispatch(tcpMessage(on, MessageTypes::Login, login));
        return "login " + std::to_string(type);
    }

    std::string firstLogin() { return login(LoginType::First, 0, anyOpen()); }

    // Half of them for a waiting player's qport, so that some find their player.
    std::string additionalLogin() {
        Player* waiting = anyOf(std::vector<Player*>(dispatcher_.playersWhoLackAClient.begin(),
                                                     dispatcher_.playersWhoLackAClient.end()));
        // Example: with a waiting player and pick(2) giving 0, the login names that player's
        // qport. Otherwise it names one of 0x30100 to 0x30103, which may match nobody.
        uint32_t qport = waiting && pick(2) == 0 ? waiting->qport : 0x30100u + static_cast<uint32_t>(pick(4));
        return login(LoginType::Additional, qport, anyOpen());
    }

    std::string nearServerLogin() { return login(LoginType::NearServer, 0x10001, anyOpen()); }

    std::string watcherLogout() {
        Vemtra::Logout logout;
        // Sent on any open connection, whether or not anyone holds it.
        logout.set_logoutastype(LogoutType::Watcher);
        dispatch(tcpMessage(anyOpen(), MessageTypes::Logout, logout));
        return "watcher logout";
    }

    // Closed on the I/O side, then its closed-connection event, then the frame's end.
    std::string closeConnection() {
        // Keeps at least one connection open for anyOpen.
        if (open_.size() < 2)
            return "nothing to close";
        size_t i = static_cast<size_t>(pick(static_cast<int>(open_.size())));
        tcpConnectionPtr c = open_[i];
        open_.erase(open_.begin() + static_cast<long>(i));
        // The connection closes before its closed-connection event is dispatched, the order in
        // which the I/O side and the drain see it.
        c->close();
        dispatch(tcpEvent(c, EventTypes::ClosedConnection));
        frameEnd();
        return "connection closed";
    }

    std::vector<Player*> connectedPlayers() {
        std::vector<Player*> result;
        // Replicas and players without a connection are left out, since only a connected player
        // can be sent away.
        for (Player* p : scenePlayers())
            if (p->getTcpSocket() && !p->isReplica())
                result.push_back(p);
        return result;
    }

    // The coordinator sends a player away: its connection becomes a watcher at the frame's end.
    std::string playerToWatcher() {
        Player* p = anyOf(connectedPlayers());
        if (!p)
            return "nobody to send away";
        Vemtra::TransferPlayerTo order;
        order.set_playerid(p->id);
        // The target region is random in 0 to 2.
        order.set_regionid(static_cast<uint64_t>(pick(3)));
        dispatch(tcpMessage(Network::getInstance()->coordinator.getTcpSocket(), MessageTypes::TransferPlayerTo, order));
        frameEnd();
        return "player to watcher";
    }

    // Control of a new player arrives, naming a watcher's qport and host (or nobody's).
    std::string watcherToPlayer() {
        std::list<CommEndpoint*>& watchers = Network::getInstance()->getWatcherManager()->watchers;
        // May be nullptr when there are no watchers; the qport and host below then fall back to
        // fixed values.
        CommEndpoint* w = anyOf(std::vector<CommEndpoint*>(watchers.begin(), watchers.end()));
        Vemtra::TransferControl control;
        control.set_id(nextId_++);
        for (Vemtra::Position* v : {control.mutable_data()->mutable_position(), control.mutable_data()->mutable_velocity()}) {
            v->set_x(0);
            v->set_y(0);
            v->set_z(0);
        }
        *control.mutable_objectinfo() = playerInfo(control.id());
        // Three times in four, the control names a qport and host. When no watcher was picked,
        // these are 0x30200 and 127.0.0.1. The fourth time, it names nobody.
        if (pick(4) != 0) {
            control.mutable_playerinfo()->set_qport(w ? w->qport : 0x30200);
            // Uses the watcher's connection's peer address, which is one of HOSTS.
            control.mutable_playerinfo()->set_host(w ? w->getTcpSocket()->peerAddress().address().to_string() : "127.0.0.1");
        }
        dispatch(tcpMessage(Network::getInstance()->coordinator.getTcpSocket(), MessageTypes::TransferControl, control));
        return "watcher to player";
    }

    static Vemtra::ObjectInfo playerInfo(uint64_t id) {
        Vemtra::ObjectInfo info;
        info.set_id(id);
        info.set_objecttype(SceneGraphType::Player);
        info.set_timestamp(0);
        info.mutable_position()->set_x(0);
        info.mutable_position()->set_y(0);
        info.mutable_position()->set_z(0);
        info.mutable_orientation()->set_w(1);
        info.mutable_orientation()->set_x(0);
        info.mutable_orientation()->set_y(0);
        info.mutable_orientation()->set_z(0);
        info.mutable_playerdata()->set_health(100);
        info.mutable_playerdata()->set_blueteam(true);
        info.mutable_playerdata()->set_name("arriving");
        return info;
    }

    std::string linkClosed() {
        // Regions 0 to 2 are tried in order, and each one with a link is closed with even odds. At
        // most one link closes per call, and no frame end follows.
        for (int id = 0; id < 3; ++id) {
            Region* region = RegionHandler::getInstance()->getRegion(id);
            if (region->getTcpSocket() && pick(2) == 0) {
                tcpConnectionPtr c = region->getTcpSocket();
                c->close();
                dispatch(tcpEvent(c, EventTypes::ClosedConnection));
                return "link closed";
            }
        }
        return "no link to close";
    }

    std::string waitRunsOut() {
        // Ages the waiting players by one more than Player::SILENCE_LIMIT in one call; the frame's
        // end then applies the removals this leaves.
        dispatcher_.ageWaitingPlayers(Player::SILENCE_LIMIT + 1);
        frameEnd();
        return "waiting players removed";
    }

    // The connection goes on the I/O side before its Additional login is drained.
    std::string additionalLoginOnAClosedConnection() {
        Player* waiting = anyOf(std::vector<Player*>(dispatcher_.playersWhoLackAClient.begin(),
                                                     dispatcher_.playersWhoLackAClient.end()));
        if (!waiting || open_.size() < 2)
            return "nobody waiting";
        // Takes the newest open connection and closes it. The Additional login then names a
        // waiting player's qport on a connection that is already gone, and only afterwards does
        // its closed-connection event arrive.
        tcpConnectionPtr c = open_.back();
        open_.pop_back();
        c->close();
        login(LoginType::Additional, waiting->qport, c);
        dispatch(tcpEvent(c, EventTypes::ClosedConnection));
        frameEnd();
        return "additional login on a closed connection";
    }

    TcpLookUp& test_;
    ServerMessageDispatcher& dispatcher_;
    std::mt19937 random_;
    std::vector<tcpConnectionPtr> open_;
    // Incremented for each TransferControl, so each arriving player gets a new id.
    uint64_t nextId_ = 0x100007000ull;
};

}  // namespace

TEST_F(TcpLookUp, TheHolderIsWhatTheScanFindsInRandomWorldsChangedByTheHandlers) {
    // The fixture is built once for the whole test, so players, watchers and links from earlier
    // seeds remain. Each seed's RandomWorld only tracks its own connections and the coordinator's.
    for (unsigned seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomWorld world(*this, *dispatcher, seed);
        std::string history = "start";
        for (int round = 0; round < 40; ++round) {
            history += ", " + world.change();
            expectHolderIsTheScansAnswer(world.all, history);
        }
        // Stops at the first seed with a failure, so one fault doesn't repeat across all 25 seeds.
        if (HasFailure())
            return;
    }
}
