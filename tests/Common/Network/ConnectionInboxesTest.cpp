#include "Common/Network/ConnectionInboxes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/PacketReceiverFixture.h"
#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"
#include "support/TestSupport.h"

namespace {

using namespace receivertest;

class ConnectionInboxesTest : public PacketReceiverTest {};

// ------------------------------------------------------------------------------------------------
// The drain's turns: per connection queues, each source address's share of a drain

// Three clients of one address, a client of another address and a link, with everything they sent
// queued before the first drain. Each drain takes at most ten of the first address's client events,
// whichever of the two allowances says ten, its clients in turn for a third of it each (four events,
// or three events' bytes), resuming where the last drain stopped; the other address has an
// allowance of its own and the link is taken whole.
TEST_F(ConnectionInboxesTest, ADrainTakesOneAddressesShareAndServesItsConnectionsInTurn) {
    // Per drain, the events taken from each sender, in the order of `senders` below.
    typedef std::vector<std::vector<std::size_t>> Drains;
    const struct {
        const char* name;
        std::size_t maxEvents, maxBytes;
        Drains expected;
    } cases[] = {
        {"ten events a drain",
         10,
         connectionLimits().maxDrainBytesPerAddress,
         {{4, 4, 2, 8, 30}, {4, 2, 4, 0, 0}, {0, 2, 2, 0, 0}, {0, 0, 0, 0, 0}}},
        {"ten events' bytes a drain",
         connectionLimits().maxDrainEventsPerAddress,
         10 * kSixByteEvent,
         {{3, 3, 3, 8, 30}, {3, 3, 3, 0, 0}, {2, 2, 2, 0, 0}, {0, 0, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLimits lowered = connectionLimits();
        lowered.maxDrainEventsPerAddress = c.maxEvents;
        lowered.maxDrainBytesPerAddress = c.maxBytes;
        testsupport::LimitsForTest limits(lowered);

        QueuedPeer senders[] = {{1001, 1008, true, "", {}, {}, {}},        {2001, 2008, true, "", {}, {}, {}},
                       {3001, 3008, true, "", {}, {}, {}},        {4001, 4008, true, "127.0.0.2", {}, {}, {}},
                       {5001, 5030, false, "", {}, {}, {}}};
        for (QueuedPeer& s : senders) {
            s.connection = acceptFrom(s.peer, s.isClient, s.from);
            s.peer->send(destroyFrames(s.first, s.last));
            ASSERT_TRUE(runUntil([&] { return receiver->queuedEventsOf(s.connection) == s.last - s.first + 1; }));
        }
        const Drains& expected = c.expected;
        for (std::size_t d = 0; d < expected.size(); ++d) {
            std::vector<std::size_t> taken(5, 0);
            for (const networkEventPtr& e : drain())
                for (std::size_t i = 0; i < 5; ++i)
                    if (e->getTcpSocket() == senders[i].connection) {
                        ++taken[i];
                        senders[i].ids.push_back(destroyedId(e));
                    }
            EXPECT_EQ(taken, expected[d]) << "drain " << d + 1;
            EXPECT_EQ(receiver->queuedBytesTotal(), 0u) << "what a drain leaves is out of the total";
        }
        for (QueuedPeer& s : senders) {
            EXPECT_EQ(s.ids, idsFrom(s.first, s.last)) << "in order, nothing lost";
            s.peer.reset();
        }
        // Their closed-connection events are no part of the next case.
        std::size_t closed = 0;
        ASSERT_TRUE(runUntil([&] {
            closed += drain().size();
            return closed == 5;
        }));
    }
}

// Two clients of one address: the first one's handler fails on its second event. The rest of its
// events taken in this drain are dropped; the other connection's are all handled.
TEST_F(ConnectionInboxesTest, AFailingHandlerDropsOnlyTheRestOfItsOwnConnectionsEvents) {
    std::unique_ptr<peers::TcpLink> peers[2];
    tcpConnectionPtr connections[2];
    for (int i = 0; i < 2; ++i) {
        connections[i] = acceptFrom(peers[i], true);
        peers[i]->send(destroyFrames(1001 + 1000 * i, 1005 + 1000 * i));
        ASSERT_TRUE(runUntil([&] { return receiver->queuedEventsOf(connections[i]) == 5; }));
    }
    dispatcher.stopIf = [](const networkEventPtr& e) { return destroyedId(e) == 1002; };
    std::vector<uint64_t> ids;
    collectIds(drain(), &ids);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1001, 1002, 2001, 2002, 2003, 2004, 2005}));
    EXPECT_TRUE(drain().empty()) << "what was dropped does not come back";
    for (const tcpConnectionPtr& c : connections)
        EXPECT_EQ(receiver->queuedEventsOf(c), 0u);
}

// The first address's backlog is lowered to 60 events' bytes and a drain takes 10 of its events.
// Its flooding client passes the backlog by one read and pauses well below its own limit; a second
// client of that address pauses before its first read; a client of another address and a link of
// the first address read on. Each drain lowers the backlog and resumes them, nothing is lost.
TEST_F(ConnectionInboxesTest, AnAddressOverItsBacklogPausesOnlyItsOwnClients) {
    ConnectionLimits lowered = connectionLimits();
    lowered.maxQueuedEventsPerConnection = 100;
    lowered.maxQueuedBytesPerAddress = 60 * kSixByteEvent;
    lowered.maxDrainEventsPerAddress = 10;
    testsupport::LimitsForTest limits(lowered);
    const boost::asio::ip::address first = boost::asio::ip::make_address("127.0.0.1");

    QueuedPeer senders[] = {{1000, 1199, true, "", {}, {}, {}},
                   {2000, 2009, true, "", {}, {}, {}},
                   {3000, 3029, true, "127.0.0.2", {}, {}, {}},
                   {4000, 4199, false, "", {}, {}, {}}};
    QueuedPeer &flood = senders[0], &quiet = senders[1], &elsewhere = senders[2], &link = senders[3];
    flood.connection = acceptFrom(flood.peer, true);
    flood.peer->send(destroyFrames(flood.first, flood.last));
    ASSERT_TRUE(runUntil([&] { return receiver->isPaused(flood.connection); }));
    EXPECT_GE(receiver->queuedEventsOf(flood.connection), 60u);
    EXPECT_LT(receiver->queuedEventsOf(flood.connection), 100u) << "paused by its address, not its own limit";
    for (QueuedPeer* s : {&quiet, &elsewhere, &link}) {
        s->connection = acceptFrom(s->peer, s->isClient, s->from);
        s->peer->send(destroyFrames(s->first, s->last));
    }
    ASSERT_TRUE(runUntil([&] {
        return receiver->isPaused(quiet.connection) && receiver->queuedEventsOf(elsewhere.connection) == 30 &&
               receiver->queuedEventsOf(link.connection) == 100;
    }));
    EXPECT_EQ(receiver->queuedEventsOf(quiet.connection), 0u);
    EXPECT_FALSE(receiver->isPaused(elsewhere.connection)) << "another address has its own backlog";
    EXPECT_EQ(receiver->queuedBytesOfAddress(first), receiver->queuedEventsOf(flood.connection) * kSixByteEvent)
        << "the link counts in no address's backlog";

    while (flood.ids.size() + quiet.ids.size() + elsewhere.ids.size() + link.ids.size() < 200 + 10 + 30 + 200) {
        std::size_t before = flood.ids.size() + quiet.ids.size() + elsewhere.ids.size() + link.ids.size();
        for (const networkEventPtr& e : drain())
            for (QueuedPeer& s : senders)
                if (e->getTcpSocket() == s.connection)
                    s.ids.push_back(destroyedId(e));
        EXPECT_EQ(receiver->queuedBytesTotal(), 0u);
        EXPECT_LE(receiver->queuedBytesOfAddress(first), lowered.maxQueuedBytesPerAddress + 2 * 768 / 6 * kSixByteEvent);
        ASSERT_GT(flood.ids.size() + quiet.ids.size() + elsewhere.ids.size() + link.ids.size(), before);
        io.run_for(std::chrono::milliseconds(5));  // the resumed connections read
    }
    for (const QueuedPeer& s : senders)
        EXPECT_EQ(s.ids, idsFrom(s.first, s.last)) << "in order, nothing lost";
    EXPECT_EQ(receiver->queuedBytesOfAddress(first), 0u);
}

// A First login of an address waits: while it does, the address's other login waits behind it
// without being offered, and both leave the total (their bytes stay in their address's backlog).
// The login offered that waits again goes behind the address's other. Once handed out, each within
// the address's share of a drain (lowered to one event), they give back every byte they held and
// their connections read again.
TEST_F(ConnectionInboxesTest, HeldLoginsWaitInTurnAndGiveBackTheirBytesWhenHandedOut) {
    const boost::asio::ip::address address = boost::asio::ip::make_address("127.0.0.1");
    Vemtra::Login login;
    login.set_logintype(LoginType::First);
    const std::string loginFrame = peers::frameOf(login);
    const std::size_t loginBytes = loginFrame.size() + NetworkEvent::OBJECTS_SHARE;

    std::unique_ptr<peers::TcpLink> peers[2];
    tcpConnectionPtr connections[2];
    for (int i = 0; i < 2; ++i) {
        connections[i] = acceptFrom(peers[i], true);
        peers[i]->send(loginFrame);
        ASSERT_TRUE(runUntil([&] { return receiver->isPaused(connections[i]); }));
    }
    bool wait = true;
    std::vector<tcpConnectionPtr> offered;
    dispatcher.loginWaits = [&](const networkEventPtr& e) {
        if (e->messageType != MessageTypes::Login)
            return false;
        offered.push_back(e->getTcpSocket());
        return wait;
    };
    const std::size_t all = connectionLimits().maxDrainEventsPerAddress;
    const struct {
        bool wait;
        std::size_t share;         // of the address in one drain
        std::vector<int> offered;  // the connections whose login the drain offers
        std::vector<bool> held;
    } drains[] = {
        {true, all, {0}, {true, true}},  // the first waits, the second behind it, not offered
        {true, all, {0}, {true, true}},  // both held: the first is offered again
        {true, all, {1}, {true, true}},  // it went behind the second
        {false, 1, {0}, {false, true}},  // one a drain: a held login counts in the share
        {false, 1, {1}, {false, false}},
    };
    for (std::size_t d = 0; d < sizeof drains / sizeof drains[0]; ++d) {
        SCOPED_TRACE(d + 1);
        ConnectionLimits lowered = connectionLimits();
        lowered.maxDrainEventsPerAddress = drains[d].share;
        testsupport::LimitsForTest limits(lowered);
        wait = drains[d].wait;
        offered.clear();
        drain();
        std::vector<tcpConnectionPtr> expectedOffers;
        for (int i : drains[d].offered)
            expectedOffers.push_back(connections[i]);
        EXPECT_EQ(offered, expectedOffers);
        std::size_t heldBytes = 0;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(receiver->holdsLoginOf(connections[i]), drains[d].held[i]);
            EXPECT_EQ(receiver->queuedBytesOf(connections[i]), drains[d].held[i] ? loginBytes : 0u);
            heldBytes += drains[d].held[i] ? loginBytes : 0;
            EXPECT_EQ(receiver->isPaused(connections[i]), drains[d].held[i]) << "read again once handed out";
        }
        EXPECT_EQ(receiver->queuedBytesTotal(), 0u) << "held logins are out of the total";
        EXPECT_EQ(receiver->queuedBytesOfAddress(address), heldBytes);
    }
    for (int i = 0; i < 2; ++i)
        peers[i]->send(destroyFrame(1000 + i));
    std::vector<uint64_t> ids;
    ASSERT_TRUE(runUntil([&] {
        collectIds(drain(), &ids);
        return ids.size() == 2;
    }));
}

}  // namespace
