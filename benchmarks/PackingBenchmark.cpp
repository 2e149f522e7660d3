// Packing frames into packets: what the scene update costs the main thread for every message it
// queues. Each iteration queues one frame's worth of messages and then lets go of the packets, as
// the send step does once they are sent.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "support/AllocationCounter.h"
#include "BenchWorld.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Server/RegionHandler.h"

namespace {

MessageSender& clientSender() { return *Network::getInstance()->clientMessageSender; }
MessageSender& serverSender() { return *Network::getInstance()->serverMessageSender; }

// Counters per queued message: heap allocations and packets, and the bytes per packet.
void report(benchmark::State& state, uint64_t allocationsBefore, std::size_t packets, std::size_t bytes,
            int messages) {
    const double queued = static_cast<double>(state.iterations()) * messages;
    state.counters["allocs/msg"] = static_cast<double>(testsupport::allocationsOfThisThread() - allocationsBefore) / queued;
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["bytes/packet"] = packets ? static_cast<double>(bytes) / static_cast<double>(packets) : 0;
    state.SetItemsProcessed(static_cast<int64_t>(queued));
}

std::size_t bytesIn(const MessageSender::bufferList& packets) {
    std::size_t bytes = 0;
    for (const MessageSender::packetPtr& packet : packets)
        bytes += packet->size();
    return bytes;
}

// The scene update's call for a player whose pose others would mispredict: an ObjectUpdate built
// from the player, stamped, framed and appended to the UDP broadcast list. `updates` players do so
// in one frame (24 fill a packet).
void BM_BroadcastUpdateObject(benchmark::State& state) {
    const int updates = static_cast<int>(state.range(0));
    bench::World& world = bench::World::get();
    world.populate({updates, 0, 0});
    Sender* sender = Network::getInstance()->networkSender;
    MessageSender::bufferList& list = clientSender().udpBroadcastBuffer_;
    std::size_t packets = 0;
    std::size_t bytes = 0;
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        for (Transform* player : world.players())
            sender->broadcastUpdateObject(player);
        packets = list.size();
        bytes = bytesIn(list);
        list.clear();
    }
    report(state, before, packets, bytes, updates);
}
BENCHMARK(BM_BroadcastUpdateObject)->Arg(1)->Arg(24)->Arg(100)->Arg(1000);

// A per-peer update to a linked neighbour: the peer's queue is found in the sender's map and the
// packets start with the own qport.
void BM_QueueObjectUpdateToNeighbour(benchmark::State& state) {
    const int updates = static_cast<int>(state.range(0));
    bench::World& world = bench::World::get();
    world.populate({updates, 0, 0});
    Sender* sender = Network::getInstance()->networkSender;
    Region* neighbour = RegionHandler::getInstance()->getRegion(1);
    std::size_t packets = 0;
    std::size_t bytes = 0;
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        for (Transform* player : world.players())
            sender->sendUpdateObject(player, neighbour);
        MessageSender::bufferList& list = serverSender().udpBuffer_[neighbour];
        packets = list.size();
        bytes = bytesIn(list);
        serverSender().udpBuffer_.clear();
    }
    report(state, before, packets, bytes, updates);
}
BENCHMARK(BM_QueueObjectUpdateToNeighbour)->Arg(1)->Arg(24)->Arg(100);

// Only the packing: ready frames of an ObjectUpdate's usual size appended to a list.
void BM_AppendFrames(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    bench::World::get();
    const std::string frame(61, 'x');
    MessageSender& sender = clientSender();
    MessageSender::bufferList list;
    std::size_t packets = 0;
    std::size_t bytes = 0;
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        for (int i = 0; i < frames; ++i)
            sender.appendMsgToQueue(frame, list, MessageSender::MAX_UDP_PACKET_SIZE, false);
        packets = list.size();
        bytes = bytesIn(list);
        list.clear();
    }
    report(state, before, packets, bytes, frames);
}
BENCHMARK(BM_AppendFrames)->Arg(24)->Arg(1000);

}  // namespace
