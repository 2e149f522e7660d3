// The TCP receive path: the packet receiver's handling of reads as the I/O thread runs them, the
// game thread's drain of the TCP queue, and the poll that asks paused connections for their close.
//
// The reads are real: a loopback peer writes the bytes, and the I/O service runs the completion of
// the read the receiver started, which cuts the frames, queues the events and starts the next read
// (one outstanding at a time, as in the server). Only that run is timed (manual time); the peer's
// write and the drain between two iterations are not. The read figures therefore include the
// reactor's wait and the receive system calls; BM_TcpReadFloor gives that share alone.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/AllocationCounter.h"
#include "support/SampleMessages.h"
#include "support/TestSupport.h"
#include "BenchWorld.h"
#include "Common/Debug/Logger.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Common/Network/TcpConnection.h"
#include "Object.pb.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

AbstractPacketReceiver& receiver() {
    bench::World::get();
    return *Network::getInstance()->packetReceiver;
}

boost::asio::io_service& io() { return bench::World::get().io; }

// A connection as the server's acceptor leaves it, and the socket of the peer at its far end.
struct LoopbackPair {
    tcpConnectionPtr connection;
    std::unique_ptr<tcp::socket> peer;
};

LoopbackPair connectPair() {
    static tcp::acceptor acceptor(io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    LoopbackPair pair{TcpConnection::create(io()), std::unique_ptr<tcp::socket>(new tcp::socket(io()))};
    pair.peer->connect(acceptor.local_endpoint());
    acceptor.accept(pair.connection->socket());
    pair.connection->connected();
    pair.connection->setMayBeShed(true);
    return pair;
}

// Two descriptors a connection: 4,096 of them need more than the usual soft limit of 1,024.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Open quiet connections, kept for the whole run; nothing reads them. The first `count` of them.
std::vector<tcpConnectionPtr> quietConnections(std::size_t count) {
    static std::vector<LoopbackPair> pool;
    raiseDescriptorLimit();
    while (pool.size() < count)
        pool.push_back(connectPair());
    std::vector<tcpConnectionPtr> connections;
    for (std::size_t i = 0; i < count; ++i)
        connections.push_back(pool[i].connection);
    return connections;
}

// A dispatcher whose handlers do nothing, so that the drain's own work shows. It counts the events
// handed to it and, while `keep` is set, keeps them.
class QuietDispatcher : public MessageDispatcher {
public:
    QuietDispatcher() : MessageDispatcher(nullptr) {}
    Delivery deliverEvent(const networkEventPtr& event) override {
        ++handed;
        if (keep)
            kept.push_back(event);
        return Delivery::Handled;
    }
    uint64_t handed = 0;
    bool keep = false;
    std::vector<networkEventPtr> kept;
};

void drain() {
    QuietDispatcher dispatcher;
    receiver().dispatch(&dispatcher);
}

// 26 ObjectUpdates from two neighbours, 1,485 bytes: the ids of 23 objects take 5 bytes, those of
// 3 objects of a region numbered above 7 take 6.
std::string smallFrames() {
    std::string bytes;
    for (uint64_t i = 0; i < 26; ++i) {
        const uint64_t region = i < 23 ? 1 : 9;
        Vemtra::ObjectUpdate update = testsupport::sampleObjectUpdate((region << 32) | (1000 + i));
        bytes += MessageSerializer::serializeMessage(update);
    }
    if (bytes.size() != 1485)
        throw std::logic_error("the small frames came out at another size");
    return bytes;
}

// One ObjectDestroy frame of exactly `frameBytes` bytes, filled with an unknown field.
std::string largeFrame(std::size_t frameBytes) {
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(7);
    const std::size_t fieldBytes = frameBytes - 3 - destroy.ByteSizeLong();  // tag (2 bytes), length, filler
    const std::size_t lengthBytes = fieldBytes - 4 < 16384 ? 2 : 3;
    destroy.GetReflection()->MutableUnknownFields(&destroy)->AddLengthDelimited(
        1000, std::string(fieldBytes - 2 - lengthBytes, 'x'));
    std::string frame = MessageSerializer::serializeMessage(destroy);
    if (frame.size() != frameBytes)
        throw std::logic_error("the large frame came out at another size");
    return frame;
}

uint64_t tcpReads() { return Logger::getInstance()->packages[CS_TCP_RCVD]; }

// Per iteration the peer writes `bytes` at once; the timed part is the I/O thread's work until all
// `frames` events of them are queued. Reported: reads and allocations per iteration.
void receiveOverLoopback(benchmark::State& state, const std::string& bytes, std::size_t frames) {
    AbstractPacketReceiver& r = receiver();
    drain();
    LoopbackPair pair = connectPair();
    r.asyncReceive(pair.connection);
    uint64_t reads = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        boost::asio::write(*pair.peer, boost::asio::buffer(bytes));
        const uint64_t readsBefore = tcpReads();
        const uint64_t allocationsBefore = testsupport::allocationsOfThisThread();
        const Clock::time_point start = Clock::now();
        while (r.queuedEventsOf(pair.connection) < frames)
            if (io().run_one() == 0)
                throw std::logic_error("the I/O service ran out of work");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        allocations += testsupport::allocationsOfThisThread() - allocationsBefore;
        reads += tcpReads() - readsBefore;
        drain();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["reads"] = static_cast<double>(reads) / iterations;
    state.counters["allocs"] = static_cast<double>(allocations) / iterations;
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    // The outstanding read fails on the close; its closed-connection event goes with the drain. The
    // line the receiver logs for it would only come between the result lines.
    testsupport::StdoutCapture quiet;
    pair.connection->close();
    io().poll();
    drain();
    quiet.text();
}

// 1,485 bytes of 26 frames, under the default limits: a read of a connection with nothing in
// progress asks for 3 bytes per event that fits, at most 768. The first read of each iteration was
// started while the previous 26 events still counted (690 bytes), so they take three reads.
void BM_ReceiveSmallFrames(benchmark::State& state) {
    const std::string bytes = smallFrames();
    receiveOverLoopback(state, bytes, 26);
}
BENCHMARK(BM_ReceiveSmallFrames)->UseManualTime();

// The same bytes in one read of 2,048 bytes: the connection's event limit raised to 1,024, so that
// the figure is that of one 1,485-byte read.
void BM_ReceiveSmallFramesOneRead(benchmark::State& state) {
    ConnectionLimits limits = connectionLimits();
    limits.maxQueuedEventsPerConnection = 1024;
    testsupport::LimitsForTest raised(limits);
    const std::string bytes = smallFrames();
    receiveOverLoopback(state, bytes, 26);
}
BENCHMARK(BM_ReceiveSmallFramesOneRead)->UseManualTime();

// One frame of 20,000 bytes, all of it waiting in the socket, read in reads of the length the
// receiver asks; time per frame.
void BM_ReceiveLargeFrame(benchmark::State& state) {
    const std::string frame = largeFrame(static_cast<std::size_t>(state.range(0)));
    receiveOverLoopback(state, frame, 1);
}
BENCHMARK(BM_ReceiveLargeFrame)->Arg(20000)->UseManualTime();

// The floor of one read: the same write and reactor round with a handler that only starts the next
// read of up to 2,048 bytes, no receiver. Not code of the receiver; it shows what of the figures
// above is the system's.
void BM_TcpReadFloor(benchmark::State& state) {
    const std::string bytes = smallFrames();
    LoopbackPair pair = connectPair();
    tcp::socket& socket = pair.connection->socket();
    char buffer[AbstractPacketReceiver::max_length];
    std::size_t received = 0;
    std::function<void(const boost::system::error_code&, std::size_t)> onRead =
        [&](const boost::system::error_code& error, std::size_t n) {
            received += n;
            if (!error)
                socket.async_read_some(boost::asio::buffer(buffer), onRead);
        };
    socket.async_read_some(boost::asio::buffer(buffer), onRead);
    for (auto _ : state) {
        boost::asio::write(*pair.peer, boost::asio::buffer(bytes));
        const Clock::time_point start = Clock::now();
        while (received < bytes.size())
            if (io().run_one() == 0)
                throw std::logic_error("the I/O service ran out of work");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        received = 0;
    }
    pair.connection->close();
    io().poll();
}
BENCHMARK(BM_TcpReadFloor)->UseManualTime();

// The game thread's drain of the TCP queue: `events` ObjectUpdate events spread evenly over
// `connections` open connections of one address, handed to a dispatcher that does nothing; what is
// timed is the take, the hand-out and the release of their counts, in as many drains as it takes
// to hand them all out (one address's share of a drain is 1,024 events). Queueing them is not
// timed. Reported: drains and allocations per iteration.
void BM_DrainTcpEvents(benchmark::State& state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const std::vector<tcpConnectionPtr> connections = quietConnections(static_cast<std::size_t>(state.range(1)));
    AbstractPacketReceiver& r = receiver();
    drain();
    std::vector<networkEventPtr> events;
    Vemtra::ObjectUpdate update = testsupport::sampleObjectUpdate(0x100000123ull);
    const std::string frame = MessageSerializer::serializeMessage(update);
    for (std::size_t i = 0; i < count; ++i) {
        std::string leftovers;
        MessageSerializer::deserializeMessageArray(frame.data(), frame.size(), &leftovers, &events);
        events.back()->setTcpSocket(connections[i % connections.size()]);
    }
    QuietDispatcher dispatcher;
    uint64_t allocations = 0;
    uint64_t drains = 0;
    for (auto _ : state) {
        for (const networkEventPtr& event : events)
            r.addTCPNetworkEvent(event);
        const uint64_t allocationsBefore = testsupport::allocationsOfThisThread();
        const Clock::time_point start = Clock::now();
        for (dispatcher.handed = 0; dispatcher.handed < count; ++drains)
            r.dispatch(&dispatcher);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        allocations += testsupport::allocationsOfThisThread() - allocationsBefore;
    }
    state.counters["drains"] = static_cast<double>(drains) / static_cast<double>(state.iterations());
    state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DrainTcpEvents)
    ->ArgNames({"events", "connections"})
    ->Args({256, 1})
    ->Args({1024, 64})
    ->Args({1024, 1024})
    ->Args({4096, 4096})
    ->UseManualTime();

// One drain of an address whose 1,024 client connections have `queued` events waiting (spread
// evenly; at most 256 each): what it takes is the address's share, 1,024 events, however many
// wait, and its time must not grow with those it leaves. The events taken are queued again behind
// the others, untimed, so every iteration meets the same backlog.
void BM_DrainOneAddressesShare(benchmark::State& state) {
    const std::size_t queued = static_cast<std::size_t>(state.range(0));
    const std::vector<tcpConnectionPtr> connections = quietConnections(1024);
    AbstractPacketReceiver& r = receiver();
    drain();
    Vemtra::CoordinatorWelcome welcome;
    const std::string frame = MessageSerializer::serializeMessage(welcome);
    for (std::size_t i = 0; i < queued; ++i) {
        std::vector<networkEventPtr> events;
        std::string leftovers;
        MessageSerializer::deserializeMessageArray(frame.data(), frame.size(), &leftovers, &events);
        events.back()->setTcpSocket(connections[i % connections.size()]);
        r.addTCPNetworkEvent(events.back());
    }
    QuietDispatcher dispatcher;
    dispatcher.keep = true;
    uint64_t taken = 0;
    for (auto _ : state) {
        dispatcher.handed = 0;
        const Clock::time_point start = Clock::now();
        r.dispatch(&dispatcher);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        taken += dispatcher.handed;
        for (const networkEventPtr& event : dispatcher.kept)
            r.addTCPNetworkEvent(event);
        dispatcher.kept.clear();
    }
    state.counters["taken"] = static_cast<double>(taken) / static_cast<double>(state.iterations());
    dispatcher.keep = false;
    for (dispatcher.handed = 0; dispatcher.handed < queued;)
        r.dispatch(&dispatcher);
}
BENCHMARK(BM_DrainOneAddressesShare)->ArgName("queued")->Arg(1024)->Arg(16384)->Arg(65536)->Arg(262144)->UseManualTime();

// The whole cost of a drain per event, the server's own dispatcher and handlers included, for 1,024
// events of one address's 1,024 client connections (one drain's share): the cheapest event, a
// 3-byte CoordinatorWelcome that a client may not send (ignored), and the dearest, a First login
// on a connection that took its First login already (refused after the login's whole decision).
void drainWholeCost(benchmark::State& state, const std::string& frame, bool tookFirstLogin) {
    const std::vector<tcpConnectionPtr> connections = quietConnections(1024);
    AbstractPacketReceiver& r = receiver();
    MessageDispatcher* dispatcher = Network::getInstance()->messageDispatcher;
    drain();
    std::vector<networkEventPtr> events;
    for (const tcpConnectionPtr& connection : connections) {
        connection->tookFirstLogin = tookFirstLogin;
        std::string leftovers;
        MessageSerializer::deserializeMessageArray(frame.data(), frame.size(), &leftovers, &events);
        events.back()->setTcpSocket(connection);
    }
    testsupport::StdoutCapture quiet;  // the refusals' limited lines
    for (auto _ : state) {
        for (const networkEventPtr& event : events)
            r.addTCPNetworkEvent(event);
        const Clock::time_point start = Clock::now();
        r.dispatch(dispatcher);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    quiet.text();
    for (const tcpConnectionPtr& connection : connections)
        connection->tookFirstLogin = false;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}

void BM_DrainWholeCostCheapestEvent(benchmark::State& state) {
    Vemtra::CoordinatorWelcome welcome;
    drainWholeCost(state, MessageSerializer::serializeMessage(welcome), false);
}
BENCHMARK(BM_DrainWholeCostCheapestEvent)->UseManualTime();

void BM_DrainWholeCostRefusedLogin(benchmark::State& state) {
    Vemtra::Login login;
    login.set_logintype(LoginType::First);
    login.set_name("intruder");
    drainWholeCost(state, MessageSerializer::serializeMessage(login), true);
}
BENCHMARK(BM_DrainWholeCostRefusedLogin)->UseManualTime();

// The poll of paused connections (the timer's turn, every 250 ms while any is paused): one poll()
// over that many open quiet connections, none of which has closed.
void BM_CollectClosed(benchmark::State& state) {
    const std::vector<tcpConnectionPtr> connections = quietConnections(static_cast<std::size_t>(state.range(0)));
    std::vector<tcpConnectionPtr> closed;
    uint64_t before = testsupport::allocationsOfThisThread();
    for (auto _ : state) {
        TcpConnection::collectClosed(connections, closed);
        benchmark::DoNotOptimize(closed.data());
        closed.clear();
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(testsupport::allocationsOfThisThread() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * connections.size()));
}
BENCHMARK(BM_CollectClosed)->Arg(100)->Arg(1000)->Arg(4096);

}  // namespace
