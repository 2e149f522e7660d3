// The accept path under connect churn: per connection, the acceptor's accept, its address's share
// check, the read that meets the peer's reset and what the receiver keeps of the connection until
// the drain. One I/O thread can take the inverse of the time per connection: above that connect
// rate it runs flat out and newcomers' connects wait in the listen queue.
//
// The peer side is not timed: a batch of connects from 127.0.0.2, each reset (SO_LINGER 0) as
// soon as it is open, is made first; the timed part is the server's I/O service running until it
// has met every reset. The drain that follows, untimed there, is reported per connection apart.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "BenchWorld.h"
#include "Common/Debug/Logger.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/Network.h"
#include "Server/Network/ServerPacketReceiver.h"

namespace {

using Clock = std::chrono::steady_clock;

ServerPacketReceiver& receiver() {
    bench::World::get();
    return *static_cast<ServerPacketReceiver*>(Network::getInstance()->packetReceiver);
}

uint64_t tcpReads() { return Logger::getInstance()->packages[CS_TCP_RCVD]; }

// A connect from 127.0.0.2 to the acceptor, reset at once.
void connectAndReset(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("no socket");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("no connect");
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

class QuietDispatcher : public MessageDispatcher {
public:
    QuietDispatcher() : MessageDispatcher(nullptr) {}
    Delivery deliverEvent(const networkEventPtr&) override { return Delivery::Handled; }
};

// Per iteration `batch` connections are opened and reset; the timed part is the I/O thread's work
// until it has read every reset. Reported: connections a second (items) and the drain's time per
// connection.
void BM_AcceptShareCheckReset(benchmark::State& state) {
    ServerPacketReceiver& r = receiver();
    boost::asio::io_service& io = bench::World::get().io;
    const uint16_t port = r.acceptor_.local_endpoint().port();
    const std::size_t batch = static_cast<std::size_t>(state.range(0));
    QuietDispatcher dispatcher;
    double drainSeconds = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i)
            connectAndReset(port);
        const uint64_t target = tcpReads() + batch;
        const Clock::time_point start = Clock::now();
        while (tcpReads() < target)
            io.run_one_for(std::chrono::milliseconds(100));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const Clock::time_point draining = Clock::now();
        r.dispatch(&dispatcher);
        drainSeconds += std::chrono::duration<double>(Clock::now() - draining).count();
    }
    const double connections = static_cast<double>(state.iterations()) * static_cast<double>(batch);
    state.SetItemsProcessed(static_cast<int64_t>(connections));
    state.counters["drain_us_per_connection"] = drainSeconds * 1e6 / connections;
}
BENCHMARK(BM_AcceptShareCheckReset)->Arg(400)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
