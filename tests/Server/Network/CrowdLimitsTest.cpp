// What one source address may hold on this server: its players (bound or waiting for their
// client) and its watchers that are sent the game, with both limits lowered to 2. The server side
// (id 3 of the 2x2x1 sample) runs in this process; logins come over loopback connections from
// 127.0.0.5 (the crowd) and 127.0.0.6 (anyone else), through the receive step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Server/Network/ServerTestSide.h"
#include "support/TestSupport.h"

namespace {

using servertest::ServerSide;

const char* const kCrowd = "127.0.0.5";
const char* const kOther = "127.0.0.6";
const size_t kCap = 2;

uint32_t number(const char* address) { return boost::asio::ip::make_address_v4(address).to_uint(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CrowdLimits : public ServerSide {
protected:
    CrowdLimits() {
        ConnectionLimits limits = connectionLimits();
        limits.maxPlayersPerAddress = kCap;
        limits.maxWatchersPerAddress = kCap;
        setConnectionLimitsForTests(limits);
    }

    WatcherManager& manager() { return *Network::getInstance()->getWatcherManager(); }

    // Sends the message on a new connection from `from` and runs receive steps until it was
    // handled; what the server printed meanwhile.
    std::string loginFrom(const char* from, const Vemtra::Login& login) {
        links.push_back(connect(from));
        connectionOf[links.back().get()] = lastAccepted;
        return handle(*links.back(), peers::frameOf(login));
    }

    std::string handle(peers::TcpLink& link, const std::string& bytes) {
        testsupport::StdoutCapture out;
        uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        link.send(bytes);
        EXPECT_TRUE(stepUntil([&] { return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= before + bytes.size(); }));
        stepFor(0.01);
        return out.text();
    }

    // A First login from that address: the player it made, or NULL.
    Player* playerFrom(const char* from) {
        const std::vector<Player*> before = players();
        lastOutput = loginFrom(from, login(LoginType::First));
        for (Player* p : players())
            if (std::find(before.begin(), before.end(), p) == before.end())
                return p;
        return nullptr;
    }

    // An Additional login naming `qport` from that address: the watcher it made, or NULL.
    CommEndpoint* watcherFrom(const char* from, uint32_t qport) {
        const size_t before = manager().watchers.size();
        Vemtra::Login additional = login(LoginType::Additional);
        additional.set_qport(qport);
        lastOutput = loginFrom(from, additional);
        return manager().watchers.size() > before ? manager().watchers.back() : nullptr;
    }

    // Control of a player arrives from a neighbour, its client known by that qport and host.
    Player* handedOver(uint64_t id, uint32_t qport, const char* host) {
        Vemtra::TransferControl o;
        o.set_id(id);
        Vector3 at(5, 5, 5), still;
        ProtobufConversion::position(o.mutable_data()->mutable_position(), &at);
        ProtobufConversion::position(o.mutable_data()->mutable_velocity(), &still);
        o.mutable_playerinfo()->set_qport(qport);
        o.mutable_playerinfo()->set_host(host);
        Vemtra::ObjectInfo* info = o.mutable_objectinfo();
        info->set_id(id);
        info->set_objecttype(SceneGraphType::Player);
        ProtobufConversion::position(info->mutable_position(), &at);
        Quaternion identity;
        ProtobufConversion::orientation(info->mutable_orientation(), &identity);
        info->mutable_playerdata()->set_health(100);
        info->mutable_playerdata()->set_name("crossing");
        info->mutable_playerdata()->set_blueteam(true);
        Region* neighbour = RegionHandler::getInstance()->getRegion(1);
        neighbour->endpointType = CommEndpointTypes::ServerEndpoint;
        dispatcher->dispatchTransferControl(neighbour, &o);
        return static_cast<Player*>(SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(id)));
    }

    // The frame's end: players to be removed go.
    static void endFrame() {
        Network::getInstance()->getWatcherManager()->convertPlayersToWatchers();
        SceneGraph::getInstance()->applyRemoveList();
    }

    // The frames the link has been sent so far, by type.
    static std::vector<int> framesReceived(peers::TcpLink& link) {
        link.receiveSome(0.05);
        std::vector<int> types;
        peers::Frame frame;
        while (link.nextFrame(frame))
            types.push_back(frame.type);
        return types;
    }

    peers::TcpLink* linkOf(const CommEndpoint* peer) {
        for (auto& entry : connectionOf)
            if (entry.second == peer->getTcpSocket())
                return entry.first;
        return nullptr;
    }

    static std::vector<peers::Received> queuedFor(CommEndpoint* peer) {
        return worldtest::messagesFor(worldtest::clientQueues().tcpBuffer_, peer);
    }

    std::vector<std::unique_ptr<peers::TcpLink>> links;
    std::map<peers::TcpLink*, tcpConnectionPtr> connectionOf;
    std::string lastOutput;
};

// One address's players through what may happen to them. A First login from an address with its 2
// players is refused, and binds nothing; a logout or a death keeps the player's place, and its
// client's return fills it again; a player handed over or revived is taken past the limit, and
// one waiting for its client counts by that client's host. Each row's counts follow the step.
TEST_F(CrowdLimits, APlayersPlaceIsHeldUntilItGoesAndNoneIsEverLostForTheLimit) {
    Player* kept = nullptr;  // the player that logs out and comes back
    Player* closing = nullptr;
    Player* handedIn = nullptr;
    Player* waitingIn = nullptr;
    uint32_t keptQport = 0;
    struct Step {
        const char* what;
        std::function<void()> act;
        size_t crowdPlayers, otherPlayers;
        bool refusedLine;  // a First login's refusal was printed
    };
    const std::vector<Step> steps = {
        {"a First login", [&] { kept = playerFrom(kCrowd); }, 1, 0, false},
        {"a second", [&] { closing = playerFrom(kCrowd); }, 2, 0, false},
        {"a third is refused", [&] { EXPECT_EQ(playerFrom(kCrowd), nullptr); }, 2, 0, true},
        {"another address is not held back", [&] { EXPECT_NE(playerFrom(kOther), nullptr); }, 2, 1, false},
        {"a player's client logs out as a watcher: its player waits",
         [&] {
             keptQport = kept->qport;
             Vemtra::Logout logout;
             logout.set_logoutastype(LogoutType::Watcher);
             handle(*linkOf(kept), peers::frameOf(logout));
             ASSERT_TRUE(dispatcher->isWaitingForItsClient(kept));
         },
         2, 1, false},
        {"so a First login is still refused", [&] { EXPECT_EQ(playerFrom(kCrowd), nullptr); }, 2, 1, true},
        {"its client logs in again and takes its player back",
         [&] {
             watcherFrom(kCrowd, keptQport);
             ASSERT_FALSE(dispatcher->isWaitingForItsClient(kept));
             ASSERT_EQ(kept->endpointType, CommEndpointTypes::ClientEndpoint);
         },
         2, 1, false},
        {"a player dies", [&] { kept->justDied(); }, 2, 1, false},
        {"and is revived here", [&] { EXPECT_EQ(handedOver(kept->id, keptQport, kCrowd), kept); }, 2, 1, false},
        {"a player handed over whose client watches here is taken past the limit",
         [&] {
             CommEndpoint* client = watcherFrom(kCrowd, 0x30100);
             ASSERT_NE(client, nullptr);
             handedIn = handedOver(0x100000021ull, 0x30100, kCrowd);
             ASSERT_EQ(handedIn->endpointType, CommEndpointTypes::ClientEndpoint);
         },
         3, 1, false},
        {"one whose client has not come yet waits, counted by its client's host",
         [&] {
             waitingIn = handedOver(0x100000022ull, 0x30101, kCrowd);
             ASSERT_TRUE(dispatcher->isWaitingForItsClient(waitingIn));
         },
         4, 1, false},
        {"a player handed on to a neighbour leaves at the frame's end",
         [&] {
             Vemtra::TransferPlayerTo order;
             order.set_playerid(handedIn->id);
             order.set_regionid(1);
             dispatcher->dispatchTransferPlayerTo(nullptr, &order);
             endFrame();
         },
         3, 1, false},
        {"a waiting player whose client never comes is removed",
         [&] {
             dispatcher->ageWaitingPlayers(Player::SILENCE_LIMIT + 1);
             endFrame();
         },
         2, 1, false},
        {"a player's connection closes",
         [&] {
             const size_t before = players().size();
             linkOf(closing)->close();
             ASSERT_TRUE(stepUntil([&] {
                 SceneGraph::getInstance()->applyRemoveList();
                 return players().size() < before;
             }));
         },
         1, 1, false},
        {"and its place is free again", [&] { EXPECT_NE(playerFrom(kCrowd), nullptr); }, 2, 1, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        lastOutput.clear();
        step.act();
        EXPECT_EQ(dispatcher->playersFrom(number(kCrowd)), step.crowdPlayers);
        EXPECT_EQ(dispatcher->playersFrom(number(kOther)), step.otherPlayers);
        EXPECT_EQ(contains(lastOutput, "Refusing a First login from 127.0.0.5: it has 2 players here"),
                  step.refusedLine)
            << lastOutput;
    }
    // A refused login's connection is bound to nothing.
    for (const tcpConnectionPtr& c : {connectionOf[links[2].get()], connectionOf[links[4].get()]})
        EXPECT_EQ(c->holder, nullptr);
}

// Logins that reach one receive step together are counted as the step takes them: of 5 First
// logins from one address, 2 make players and 3 are refused; from two addresses, 2 each.
TEST_F(CrowdLimits, LoginsInOneReceiveStepAreCountedAsTheyAreTaken) {
    struct Case {
        std::vector<const char*> from;
        size_t crowdPlayers, otherPlayers;
    };
    const std::vector<Case> cases = {
        {{kCrowd, kCrowd, kCrowd, kCrowd, kCrowd}, 2, 0},
        {{kCrowd, kOther, kCrowd, kOther, kCrowd, kOther}, 2, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<peers::TcpLink>> crowd;
        for (const char* from : c.from)
            crowd.push_back(connect(from));
        const uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        const std::string bytes = peers::frameOf(login(LoginType::First));
        for (const std::unique_ptr<peers::TcpLink>& link : crowd)
            link->send(bytes);
        ASSERT_TRUE(readUntil(
            [&] { return Logger::getInstance()->bandwidth[CS_TCP_RCVD] >= before + crowd.size() * bytes.size(); }));
        receiver->dispatch(dispatcher);
        EXPECT_EQ(dispatcher->playersFrom(number(kCrowd)), c.crowdPlayers);
        EXPECT_EQ(dispatcher->playersFrom(number(kOther)), c.otherPlayers);
        EXPECT_EQ(players().size(), c.crowdPlayers + c.otherPlayers);

        for (const std::unique_ptr<peers::TcpLink>& link : crowd)
            link->close();
        ASSERT_TRUE(stepUntil([&] {
            SceneGraph::getInstance()->applyRemoveList();
            return players().empty();
        }));
    }
}

// One address's watchers: 2 are sent the game, the others are dormant (bound, sent nothing, not in
// the send step). When an awake one goes, the oldest dormant one wakes and is sent every player, as
// a new watcher is; a dormant one that goes, or comes back, changes nothing: no way past the limit
// by logging out and in again. Another address's watchers are not held back.
TEST_F(CrowdLimits, WatchersOverTheLimitAreDormantAndTheOldestWakesWhenAPlaceFrees) {
    ASSERT_NE(playerFrom(kOther), nullptr);
    ASSERT_NE(playerFrom(kOther), nullptr);
    std::vector<CommEndpoint*> w(6, nullptr);
    struct Step {
        const char* what;
        std::function<void()> act;
        size_t awake, dormant;
        int told;  // the watcher sent every player's ObjectInfo by this step, -1 none
    };
    auto leave = [&](int i) {
        CommEndpoint* gone = w[i];
        w[i] = nullptr;
        linkOf(gone)->close();
        ASSERT_TRUE(stepUntil([&] {
            const std::list<CommEndpoint*>& all = manager().watchers;
            return std::find(all.begin(), all.end(), gone) == all.end();
        }));
    };
    const std::vector<Step> steps = {
        {"a first watcher", [&] { w[0] = watcherFrom(kCrowd, 0x7001); }, 1, 0, 0},
        {"a second", [&] { w[1] = watcherFrom(kCrowd, 0x7002); }, 2, 0, 1},
        {"a third is dormant", [&] { w[2] = watcherFrom(kCrowd, 0x7003); }, 2, 1, -1},
        {"a fourth too", [&] { w[3] = watcherFrom(kCrowd, 0x7004); }, 2, 2, -1},
        {"another address's is sent the game", [&] { w[4] = watcherFrom(kOther, 0x7005); }, 2, 2, 4},
        {"a dormant one leaves: nothing wakes", [&] { leave(3); }, 2, 1, -1},
        {"an awake one leaves: the oldest dormant wakes", [&] { leave(0); }, 2, 0, 2},
        {"one that left comes back: dormant again", [&] { w[5] = watcherFrom(kCrowd, 0x7001); }, 2, 1, -1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        worldtest::dropQueued();
        step.act();
        EXPECT_EQ(manager().awakeFrom(number(kCrowd)), step.awake);
        EXPECT_EQ(manager().dormantFrom(number(kCrowd)), step.dormant);
        for (size_t i = 0; i < w.size(); ++i) {
            if (!w[i] || std::find(manager().watchers.begin(), manager().watchers.end(), w[i]) == manager().watchers.end())
                continue;
            SCOPED_TRACE("watcher " + std::to_string(i));
            const std::vector<int> expected =
                static_cast<int>(i) == step.told ? std::vector<int>(players().size(), MessageTypes::ObjectInfo)
                                                 : std::vector<int>();
            EXPECT_EQ(worldtest::typesOf(queuedFor(w[i])), expected);
            const std::list<CommEndpoint*>& awake = manager().awake;
            EXPECT_EQ(std::find(awake.begin(), awake.end(), w[i]) != awake.end(), !manager().isDormant(w[i]));
        }
    }
    // Each is bound, dormant or not, so none is idle; the look-ups find them all.
    for (CommEndpoint* watcher : manager().watchers)
        EXPECT_EQ(watcher->getTcpSocket()->holder, watcher);

    // The send step: a new player's ObjectInfo reaches the awake watchers and no dormant one.
    worldtest::dropQueued();
    for (CommEndpoint* watcher : manager().watchers)
        framesReceived(*linkOf(watcher));  // what the logins sent
    Network::getInstance()->getSender()->broadcastCreateObject(players().front());
    Network::getInstance()->getSender()->sendMessages();
    stepFor(0.05);
    for (CommEndpoint* watcher : manager().watchers) {
        SCOPED_TRACE(manager().isDormant(watcher) ? "dormant" : "awake");
        EXPECT_EQ(framesReceived(*linkOf(watcher)),
                  manager().isDormant(watcher) ? std::vector<int>() : std::vector<int>{peers::ObjectInfoFrame});
    }
}

// A watcher login over the limit costs the frame nothing, so nothing paces it: with the address's
// Additional logins used up, it is taken at once as dormant rather than held; a login that binds a
// waiting player is not a watcher and still waits its turn.
TEST_F(CrowdLimits, ADormantWatchersLoginIsNeverHeld) {
    dispatcher->setAdditionalLoginAllowance(1, 2);
    ASSERT_NE(watcherFrom(kCrowd, 0x7001), nullptr);
    ASSERT_NE(watcherFrom(kCrowd, 0x7002), nullptr);
    for (uint32_t qport : {0x7003u, 0x7004u, 0x7005u}) {
        CommEndpoint* dormant = watcherFrom(kCrowd, qport);
        ASSERT_NE(dormant, nullptr) << std::hex << qport;
        EXPECT_TRUE(manager().isDormant(dormant));
    }

    Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer("waiting", Vector3(), Quaternion(), 100,
                                                                        Team::None, 0);
    p->resetEndpoint(CommEndpointTypes::Unknown);
    p->qport = 0x7009;
    p->temphost = kCrowd;
    dispatcher->addPlayerWhoLacksAClient(p);
    watcherFrom(kCrowd, 0x7009);
    EXPECT_TRUE(dispatcher->isWaitingForItsClient(p)) << "its client's login waits for the address's allowance";
}

// Control of a player arrives whose client watches here. Its watcher connection becomes the
// player's either way; a dormant watcher's client, told nothing so far, is then sent every player
// (as a newly logged-in player is), while an awake one's place goes to the oldest dormant watcher.
TEST_F(CrowdLimits, APlayerHandedToAWatchersConnectionIsSentWhatItLacks) {
    struct Case {
        const char* name;
        size_t watcher;     // of the three from the crowd's address, the one that is the client
        bool sentPlayers;   // the new player's client is sent every player's ObjectInfo
        size_t woken;       // the watcher that woke, or 3 for none
    };
    const std::vector<Case> cases = {
        {"a dormant watcher", 2, true, 3},
        {"an awake watcher", 0, false, 2},
    };
    uint64_t id = 0x100000031ull;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(playerFrom(kOther), nullptr);
        std::vector<CommEndpoint*> w;
        for (uint32_t qport : {0x7001u, 0x7002u, 0x7003u})
            w.push_back(watcherFrom(kCrowd, qport));
        ASSERT_TRUE(manager().isDormant(w[2]));
        const uint32_t clientQport = w[c.watcher]->qport;
        const tcpConnectionPtr clientConnection = w[c.watcher]->getTcpSocket();
        worldtest::dropQueued();

        Player* p = handedOver(++id, clientQport, kCrowd);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->endpointType, CommEndpointTypes::ClientEndpoint);
        EXPECT_EQ(p->getTcpSocket(), clientConnection);
        EXPECT_EQ(worldtest::typesOf(queuedFor(p)),
                  c.sentPlayers ? std::vector<int>(players().size(), MessageTypes::ObjectInfo) : std::vector<int>());
        for (size_t i = 0; i < w.size(); ++i) {
            if (i == c.watcher)
                continue;
            SCOPED_TRACE("watcher " + std::to_string(i));
            EXPECT_EQ(manager().isDormant(w[i]), i == 2 && c.woken != 2);
            EXPECT_EQ(queuedFor(w[i]).size(), i == c.woken ? players().size() : 0u);
        }
        EXPECT_EQ(dispatcher->playersFrom(number(kCrowd)), 1u) << "the client's player counts";

        // The next case starts from no watcher and no player of the crowd's address.
        for (size_t i = 0; i < w.size(); ++i)
            if (i != c.watcher) {
                linkOf(w[i])->close();
            }
        linkOf(p)->close();
        ASSERT_TRUE(stepUntil([&] {
            SceneGraph::getInstance()->applyRemoveList();
            return manager().watchers.empty() && dispatcher->playersFrom(number(kCrowd)) == 0;
        }));
        EXPECT_EQ(manager().addressesHeld(), 0u);
    }
}

}  // namespace
