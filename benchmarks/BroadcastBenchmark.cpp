// The send step's broadcast flush (Sender::sendMessages) to N players on loopback UDP, with the I/O
// service running on a thread of its own as in the server. Each measured frame sends B full packets
// (ObjectUpdates, about 1.5 KB each) to every player: N x B datagrams. Between two frames the
// next frame's packets are queued and the players' sockets are emptied.
//
// The monotonic clock is stopped while a frame is measured, so the 10 ms budget never cuts a flush
// short and the cost of sending everything shows; the budget's own effect is measured apart.
//
// The baseline is the machine's limit for the same datagrams: one thread calling plain sendto.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "BenchWorld.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Object.pb.h"
#include "support/TestSupport.h"

namespace {

uint64_t runningClock() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A monotonic clock that does not move.
uint64_t stoppedClock() {
    static const uint64_t* at = new uint64_t(runningClock());
    return *at;
}

// Queues ObjectUpdates on the broadcast list, as the scene update does, until it holds `packets`
// packets and the last one has no room for another update.
void queueBroadcastPackets(int packets) {
    Vemtra::ObjectUpdate update;
    update.set_id(uint64_t{1} << 20);
    update.set_timestamp(Timer::getCurSyncedTime());
    update.mutable_position()->set_x(-312.25f);
    update.mutable_position()->set_y(-87.5f);
    update.mutable_position()->set_z(640.125f);
    update.mutable_orientation()->set_w(0.5f);
    update.mutable_orientation()->set_x(0.5f);
    update.mutable_orientation()->set_y(-0.5f);
    update.mutable_orientation()->set_z(0.5f);
    update.set_latency_serial_num(4711);
    const std::size_t frameBytes = MessageSerializer::serializeMessage(update).size();
    MessageSender* clients = Network::getInstance()->clientMessageSender;
    const MessageSender::bufferList& list = clients->udpBroadcastBuffer_;
    while (static_cast<int>(list.size()) < packets ||
           list.back()->size() + frameBytes + 1 <= MessageSender::MAX_UDP_PACKET_SIZE) {
        update.set_id(update.id() + 1);
        clients->broadcast(update);
    }
}

std::size_t packetBytes() {
    std::size_t bytes = 0;
    for (const MessageSender::packetPtr& packet : Network::getInstance()->clientMessageSender->udpBroadcastBuffer_)
        bytes += packet->size();
    return bytes;
}

// N players whose UDP addresses are the sinks.
void addressPlayersAt(bench::UdpSinks& sinks) {
    bench::World& world = bench::World::get();
    world.populate({static_cast<int>(sinks.size()), 0, 0});
    std::size_t i = 0;
    for (Transform* t : world.players())
        static_cast<Player*>(t)->setUdpEndpoint(sinks.endpoint(i++));
}

void sendMessages(benchmark::State& state, Timer::TimeSource clock) {
    const int recipients = static_cast<int>(state.range(0));
    const int packets = static_cast<int>(state.range(1));
    bench::UdpSinks sinks(static_cast<std::size_t>(recipients));
    addressPlayersAt(sinks);
    Timer::setMonotonicSourceForTest(clock);
    Logger* logger = Logger::getInstance();
    const uint64_t droppedBefore = logger->droppedPackages;
    double delivered = 0;
    double bytes = 0;
    double allocations = 0;
    {
        // The budget's notice comes once a frame that was cut short.
        testsupport::StdoutCapture notices;
        bench::IoThread ioThread;
        Sender* sender = Network::getInstance()->networkSender;
        for (auto _ : state) {
            state.PauseTiming();
            queueBroadcastPackets(packets);
            bytes += static_cast<double>(packetBytes());
            uint64_t allocationsBefore = testsupport::allocationsOfThisThread();
            state.ResumeTiming();

            sender->sendMessages();

            state.PauseTiming();
            allocations += static_cast<double>(testsupport::allocationsOfThisThread() - allocationsBefore);
            delivered += static_cast<double>(sinks.drain());
            state.ResumeTiming();
        }
    }
    Timer::setMonotonicSourceForTest(&runningClock);
    const double frames = static_cast<double>(state.iterations());
    const double dropped = static_cast<double>(logger->droppedPackages - droppedBefore);
    const double sent = frames * recipients * packets - dropped;
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["dropped/frame"] = dropped / frames;
    state.counters["delivered"] = sent > 0 ? delivered / sent : 0;
    state.counters["bytes/datagram"] = bytes / (frames * packets);
    state.counters["allocs/datagram"] = sent > 0 ? allocations / sent : 0;
}

void BM_BroadcastFlush(benchmark::State& state) { sendMessages(state, &stoppedClock); }
BENCHMARK(BM_BroadcastFlush)
    ->ArgNames({"recipients", "packets"})
    ->ArgsProduct({{10, 100, 1000}, {1, 10}})
    ->UseRealTime();

// The same with the running clock: past 10 ms into the UDP phase the rest of the frame's
// datagrams are dropped and counted.
void BM_BroadcastFlushWithBudget(benchmark::State& state) { sendMessages(state, &runningClock); }
BENCHMARK(BM_BroadcastFlushWithBudget)->ArgNames({"recipients", "packets"})->Args({1000, 10})->UseRealTime();

// The machine's limit: the same datagrams, 1499 bytes each, from one thread with plain sendto.
void BM_RawSendto(benchmark::State& state) {
    const int recipients = static_cast<int>(state.range(0));
    const int packets = static_cast<int>(state.range(1));
    bench::UdpSinks sinks(static_cast<std::size_t>(recipients));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::string packet(1499, 'x');
    double delivered = 0;
    for (auto _ : state) {
        for (int p = 0; p < packets; ++p)
            for (int i = 0; i < recipients; ++i) {
                boost::asio::ip::udp::endpoint to = sinks.endpoint(static_cast<std::size_t>(i));
                ::sendto(fd, packet.data(), packet.size(), 0, to.data(), to.size());
            }
        state.PauseTiming();
        delivered += static_cast<double>(sinks.drain());
        state.ResumeTiming();
    }
    ::close(fd);
    const double datagrams = static_cast<double>(state.iterations()) * recipients * packets;
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    state.counters["delivered"] = delivered / datagrams;
}
BENCHMARK(BM_RawSendto)->ArgNames({"recipients", "packets"})->ArgsProduct({{10, 100, 1000}, {1, 10}})->UseRealTime();

// What batching could reach: the same datagrams from one thread, each packet to all recipients with
// sendmmsg, up to 1024 datagrams per call.
void BM_RawSendmmsg(benchmark::State& state) {
    const int recipients = static_cast<int>(state.range(0));
    const int packets = static_cast<int>(state.range(1));
    bench::UdpSinks sinks(static_cast<std::size_t>(recipients));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::string packet(1499, 'x');
    std::vector<boost::asio::ip::udp::endpoint> addresses;
    for (int i = 0; i < recipients; ++i)
        addresses.push_back(sinks.endpoint(static_cast<std::size_t>(i)));
    std::vector<mmsghdr> messages(static_cast<std::size_t>(recipients));
    iovec bytes{&packet[0], packet.size()};
    double delivered = 0;
    for (auto _ : state) {
        for (int p = 0; p < packets; ++p) {
            for (int i = 0; i < recipients; ++i) {
                msghdr& m = messages[static_cast<std::size_t>(i)].msg_hdr;
                m = msghdr{};
                m.msg_name = addresses[static_cast<std::size_t>(i)].data();
                m.msg_namelen = static_cast<socklen_t>(addresses[static_cast<std::size_t>(i)].size());
                m.msg_iov = &bytes;
                m.msg_iovlen = 1;
            }
            for (int sent = 0; sent < recipients;) {
                int n = ::sendmmsg(fd, &messages[static_cast<std::size_t>(sent)],
                                   static_cast<unsigned>(std::min(recipients - sent, 1024)), 0);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
        state.PauseTiming();
        delivered += static_cast<double>(sinks.drain());
        state.ResumeTiming();
    }
    ::close(fd);
    const double datagrams = static_cast<double>(state.iterations()) * recipients * packets;
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    state.counters["delivered"] = delivered / datagrams;
}
BENCHMARK(BM_RawSendmmsg)->ArgNames({"recipients", "packets"})->ArgsProduct({{10, 100, 1000}, {1, 10}})->UseRealTime();

}  // namespace
