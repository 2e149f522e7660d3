// Framing and parsing: one message into a frame, datagrams cut back into events (the densest frames
// of unknown fields among them), and the packet receiver's whole handling of one received datagram
// on the I/O thread (counting, qport, the source's charge, frames, events, the UDP queue), without the
// receive system call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "support/AllocationCounter.h"
#include "support/DenseFrames.h"
#include "support/SampleMessages.h"
#include "BenchWorld.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Object.pb.h"

namespace {

// `frames` ObjectUpdate frames back to back: 24 of them fill a 1499-byte packet.
std::string objectUpdateFrames(int frames) {
    std::string bytes;
    for (int i = 0; i < frames; ++i) {
        Vemtra::ObjectUpdate update = testsupport::sampleObjectUpdate((uint64_t{1} << 32) | static_cast<uint64_t>(1000 + i));
        bytes += MessageSerializer::serializeMessage(update);
    }
    return bytes;
}

void reportAllocations(benchmark::State& state, uint64_t before, double perIteration = 1) {
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(testsupport::allocationsOfThisThread() - before) / perIteration,
        benchmark::Counter::kAvgIterations);
}

void BM_FrameObjectUpdate(benchmark::State& state) {
    Vemtra::ObjectUpdate update = testsupport::sampleObjectUpdate(0x100000123ull);
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        std::string frame = MessageSerializer::serializeMessage(update);
        benchmark::DoNotOptimize(frame.data());
    }
    reportAllocations(state, before);
    state.counters["bytes"] = static_cast<double>(MessageSerializer::serializeMessage(update).size());
}
BENCHMARK(BM_FrameObjectUpdate);

void BM_FrameClientUpdate(benchmark::State& state) {
    Vemtra::ClientUpdate update = testsupport::sampleClientUpdate();
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        std::string frame = MessageSerializer::serializeMessage(update);
        benchmark::DoNotOptimize(frame.data());
    }
    reportAllocations(state, before);
    state.counters["bytes"] = static_cast<double>(MessageSerializer::serializeMessage(update).size());
}
BENCHMARK(BM_FrameClientUpdate);

// Cutting a datagram's frames (after its qport) into parsed events, appended to a batch that is
// reused: one ClientUpdate, or a full packet of ObjectUpdates as a neighbour sends them.
void BM_ParseClientUpdateDatagram(benchmark::State& state) {
    Vemtra::ClientUpdate update = testsupport::sampleClientUpdate();
    const std::string bytes = MessageSerializer::serializeMessage(update);
    std::vector<networkEventPtr> events;  // reused, as the receiver reuses its batch
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        std::string leftovers;
        MessageSerializer::deserializeMessageArray(bytes.data(), bytes.size(), &leftovers, &events);
        benchmark::DoNotOptimize(events.size());
        events.clear();
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseClientUpdateDatagram);

void BM_ParseObjectUpdateDatagram(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const std::string bytes = objectUpdateFrames(frames);
    std::vector<networkEventPtr> events;  // reused, as the receiver reuses its batch
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        std::string leftovers;
        MessageSerializer::deserializeMessageArray(bytes.data(), bytes.size(), &leftovers, &events);
        benchmark::DoNotOptimize(events.size());
        events.clear();
    }
    reportAllocations(state, before, frames);  // per frame
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["datagram_bytes"] = static_cast<double>(bytes.size() + 4);
}
BENCHMARK(BM_ParseObjectUpdateDatagram)->Arg(1)->Arg(24);

// The densest input there is: frames of nothing but a Login's type and empty unknown fields, two
// bytes each. The largest TCP frame (65,537 bytes, 32,766 unknown fields) and a whole datagram's
// frames (2,044 bytes after the qport, one frame). `allocs` counts per frame.
void parseDenseFrames(benchmark::State& state, std::size_t frameBytes) {
    const std::string bytes = testsupport::denseLoginFrame(frameBytes);
    std::vector<networkEventPtr> events;  // reused, as the receiver reuses its batch
    std::string leftovers;
    MessageSerializer::deserializeMessageArray(bytes.data(), bytes.size(), &leftovers, &events);  // warm up
    if (events.size() != 1)
        state.SkipWithError("the dense frame did not parse");
    events.clear();
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        MessageSerializer::deserializeMessageArray(bytes.data(), bytes.size(), &leftovers, &events);
        benchmark::DoNotOptimize(events.size());
        events.clear();
    }
    reportAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["frame_bytes"] = static_cast<double>(bytes.size());
}

void BM_ParseDensestFrame(benchmark::State& state) { parseDenseFrames(state, 65537); }
BENCHMARK(BM_ParseDensestFrame);

void BM_ParseDensestDatagram(benchmark::State& state) { parseDenseFrames(state, 2044); }
BENCHMARK(BM_ParseDensestDatagram);

// Takes the receiver's queued events and hands them to nobody: the frame's drain without handlers.
class DiscardingDispatcher : public MessageDispatcher {
public:
    DiscardingDispatcher() : MessageDispatcher(nullptr) {}
    Delivery deliverEvent(const networkEventPtr&) override { return Delivery::Handled; }
};

// The receiver's completion handler for one datagram, as the I/O thread runs it, with the events
// going into the server's UDP ring. A source may have only so many frames in the ring between two
// drains, so the ring is drained, outside the timing, as often as the frame's drain would have to
// for every datagram to be handled: `dropped_datagrams` stays 0. `allocs` counts the handler's
// allocations, not the drain's. The handler is given a socket that is not open, so it starts no
// new receive.
void receiveDatagrams(benchmark::State& state, const std::string& frames) {
    bench::World::get();
    const std::string datagram = MessageSerializer::qportToString(0x10002) + frames;
    AbstractPacketReceiver* receiver = Network::getInstance()->packetReceiver;
    receiver->sender_endpoint_ =
        boost::asio::ip::udp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), 40000);
    boost::asio::ip::udp::socket closed(bench::World::get().io);
    const boost::system::error_code ok;
    const std::size_t datagramsPerDrain =
        connectionLimits().maxDatagramEventsPerSource / MessageSerializer::countFrames(frames.data(), frames.size());
    DiscardingDispatcher discarding;
    std::size_t sinceDrain = 0;
    uint64_t drainAllocations = 0;
    auto drain = [&] {
        const uint64_t before = testsupport::allocationsOfThisThread();
        receiver->dispatch(&discarding);
        drainAllocations += testsupport::allocationsOfThisThread() - before;
        sinceDrain = 0;
    };
    const uint64_t droppedBefore = receiver->droppedDatagrams();
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        receiver->handleUDPReceive(ok, datagram.data(), datagram.size(), &closed);
        if (++sinceDrain == datagramsPerDrain) {
            state.PauseTiming();
            drain();
            state.ResumeTiming();
        }
    }
    drain();
    reportAllocations(state, before + drainAllocations);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
    state.counters["dropped_datagrams"] = static_cast<double>(receiver->droppedDatagrams() - droppedBefore);
}

void BM_ReceiveClientUpdateDatagram(benchmark::State& state) {
    Vemtra::ClientUpdate update = testsupport::sampleClientUpdate();
    receiveDatagrams(state, MessageSerializer::serializeMessage(update));
}
BENCHMARK(BM_ReceiveClientUpdateDatagram);

void BM_ReceiveObjectUpdateDatagram(benchmark::State& state) {
    receiveDatagrams(state, objectUpdateFrames(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ReceiveObjectUpdateDatagram)->Arg(1)->Arg(24);

}  // namespace
