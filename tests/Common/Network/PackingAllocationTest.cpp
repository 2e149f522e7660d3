// Heap allocations of the send path on the main thread: queueing a message into a packet that has
// room for it allocates nothing; only a packet that fills costs a new one.
//
// The allocations are counted by the test support's allocation counter, which replaces the global
// operator new for the whole program: so this is a program of its own.
#include "Common/Network/Sender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Network.h"
#include "support/AllocationCounter.h"

namespace {

// The packets of every queue of a sender.
std::size_t packetsIn(const MessageSender& sender) {
    std::size_t packets = sender.udpBroadcastBuffer_.size() + sender.tcpBroadcastBuffer_.size();
    for (const auto& entry : sender.udpBuffer_)
        packets += entry.second.size();
    for (const auto& entry : sender.tcpBuffer_)
        packets += entry.second.size();
    return packets;
}

// A Sender over two message senders of its own, with a player (a client with a name and a latency
// serial) and a projectile to send about, and a neighbouring region's peer.
class PackingAllocation : public ::testing::Test {
protected:
    PackingAllocation()
        : client(nullptr), server(nullptr), sender(&client, &server), player(0x300000001ull, Team::Red, 100),
          shot(0x300000009ull), region(CommEndpointTypes::ServerEndpoint) {
        Network::getInstance()->myQport = 0x30001;
        player.name = "a pilot with a name too long for any short-string buffer";
        player.position = Vector3(-312.25f, -87.5f, 640.125f);
        player.orientation = Quaternion(0.5f, 0.5f, -0.5f, 0.5f);
        player.last_latency_serial_number = 4711;
        shot.position = Vector3(7, 8, 9);
        shot.velocity = Vector3(-1, -2, -3);
        shot.team = Team::Blue;
        shot.shooterID = player.id;
    }

    struct Case {
        const char* what;
        std::function<void(Transform*)> queue;
    };
    std::vector<Case> cases() {
        return {
            {"ObjectUpdate broadcast", [this](Transform* obj) { sender.broadcastUpdateObject(obj); }},
            {"ObjectUpdate to a neighbour", [this](Transform* obj) { sender.sendUpdateObject(obj, &region); }},
            {"ObjectUpdate to a client", [this](Transform* obj) { sender.sendUpdateObject(obj, &player); }},
            {"ObjectInfo broadcast", [this](Transform* obj) { sender.broadcastCreateObject(obj); }},
        };
    }

    MessageSender client;
    MessageSender server;
    Sender sender;
    Player player;
    Projectile shot;
    CommEndpoint region;
};

// Updates of a player and of a projectile in turn, so the kept message changes its shape between
// them (a latency serial or none; player data or projectile data) and must still allocate nothing.
TEST_F(PackingAllocation, QueueingIntoAPacketWithRoomAllocatesNothing) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // The first messages make what lives on: the kept message's parts, the peer's queue, the packet.
        c.queue(&player);
        c.queue(&shot);
        ASSERT_EQ(packetsIn(client) + packetsIn(server), 1u);

        const int messages = 8;  // 10 messages of either kind stay within one packet
        uint64_t before = testsupport::allocationsOfThisThread();
        for (int i = 0; i < messages; ++i)
            c.queue(i % 2 ? static_cast<Transform*>(&shot) : &player);
        uint64_t made = testsupport::allocationsOfThisThread() - before;

        ASSERT_EQ(packetsIn(client) + packetsIn(server), 1u) << "the messages did not all fit in one packet";
        EXPECT_EQ(made, 0u);

        for (MessageSender* s : {&client, &server}) {
            s->udpBroadcastBuffer_.clear();
            s->tcpBroadcastBuffer_.clear();
            s->udpBuffer_.clear();
            s->tcpBuffer_.clear();
        }
    }
}

// Over many packets the only allocations are the new packets (the string and its buffer) and the
// growth of the list holding them: a few per packet, never one per message.
TEST_F(PackingAllocation, OnlyAFilledPacketCostsANewOne) {
    MessageSender::bufferList& list = client.udpBroadcastBuffer_;
    sender.broadcastUpdateObject(&player);

    const int messages = 1000;
    uint64_t before = testsupport::allocationsOfThisThread();
    for (int i = 0; i < messages; ++i)
        sender.broadcastUpdateObject(i % 2 ? static_cast<Transform*>(&shot) : &player);
    uint64_t made = testsupport::allocationsOfThisThread() - before;

    const std::size_t newPackets = list.size() - 1;
    ASSERT_GE(newPackets, 30u);  // about 26 updates fill a packet
    EXPECT_LE(made, 3 * newPackets) << "allocations per message: " << static_cast<double>(made) / messages;
    // Each new packet is a string and its buffer: a counter that saw nothing would pass every bound.
    EXPECT_GE(made, 2 * newPackets);
}

}  // namespace
