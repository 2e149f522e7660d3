// Datagram floods from one host against a running region-server, while an honest client on another
// address measures its pings. Each flood goes flat out for ten seconds, so ctest runs this program
// alone (RUN_SERIAL: it is named in tests/CMakeLists.txt among the programs that run alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Object.pb.h"
#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using namespace hostile;
using Clock = std::chrono::steady_clock;

// As many frames of one kind as a datagram's receive buffer holds: 408 of 5 bytes after the qport.
template <typename M>
std::string denseDatagram() {
    M message;
    message.set_ping_serial_num(7);
    const std::string frame = peers::frameOf(message);
    std::string frames;
    while (4 + frames.size() + frame.size() <= 2048)
        frames += frame;
    return peers::datagramOf(NOBODYS_QPORT, frames);
}

// The serial of a Pong datagram, or -1 when it is none.
int64_t pongSerial(const std::string& datagram) {
    peers::FrameBuffer frames;
    frames.append(datagram);
    peers::Frame frame;
    if (!frames.next(frame) || frame.type != peers::PongFrame)
        return -1;
    peers::Received pong = peers::parseFrame(frame);
    return pong.message ? pong.as<Vemtra::Pong>().ping_serial_num() : -1;
}

struct PingResults {
    std::size_t sent = 0;
    std::vector<double> roundTripsMs;  // of the answered ones
};

// Pings the server from `client` for `seconds`, one Ping at a time: each waits up to a second for
// its Pong, then the arena is pumped for 5 ms.
PingResults pingFor(Arena& arena, peers::UdpLink& client, double seconds) {
    PingResults results;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        Vemtra::Ping ping;
        ping.set_ping_serial_num(static_cast<uint32_t>(++results.sent));
        const Clock::time_point sentAt = Clock::now();
        client.sendTo(arena.port(), peers::datagramOf(NOBODYS_QPORT, peers::frameOf(ping)));
        std::string datagram;
        for (double waitedMs = 0; waitedMs < 1000 && client.receive(datagram, (1000 - waitedMs) / 1000);) {
            waitedMs = std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count();
            if (pongSerial(datagram) == ping.ping_serial_num()) {
                results.roundTripsMs.push_back(waitedMs);
                break;
            }
        }
        arena.pumpFor(0.005);
    }
    return results;
}

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// One host sends datagrams packed with Pings or with Pongs as fast as this test can send them; a
// client on another address still gets its pings answered at once. Every frame of the flood counts
// against its host's share of the datagram ring, so what the server parses of it is bounded per
// frame, and a Pong is looked up in one slot of the ping ring.
TEST(HostileInputDatagrams, PingAndPongDenseFloodsFromOneHostLeaveAnotherClientsPingsAnswered) {
    struct Flood {
        const char* name;
        std::string datagram;
    };
    const Flood floods[] = {
        {"Ping-dense datagrams", denseDatagram<Vemtra::Ping>()},
        {"Pong-dense datagrams", denseDatagram<Vemtra::Pong>()},
    };
    Arena arena;
    ASSERT_TRUE(arena.startWithoutNeighbour()) << arena.outputTail();
    peers::UdpLink client(0, "127.0.0.1");
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        ASSERT_LE(f.datagram.size(), 2048u);
        std::atomic<bool> flooding{true};
        std::atomic<uint64_t> datagramsSent{0};
        std::thread flood([&] {
            peers::UdpLink flooder(0, "127.0.0.2");
            while (flooding) {
                flooder.sendTo(arena.port(), f.datagram);
                ++datagramsSent;
            }
        });
        const double seconds = 10;
        PingResults pings = pingFor(arena, client, seconds);
        flooding = false;
        flood.join();

        const double answered = pings.sent ? static_cast<double>(pings.roundTripsMs.size()) / pings.sent : 0;
        const double medianMs = median(pings.roundTripsMs);
        std::printf("%s: %.0f datagrams/s flooded; %zu of %zu pings answered (%.1f %%), median %.2f ms\n", f.name,
                    static_cast<double>(datagramsSent.load()) / seconds, pings.roundTripsMs.size(), pings.sent,
                    100 * answered, medianMs);
        EXPECT_GT(datagramsSent.load(), 10000u) << "the flood went on";
        EXPECT_GT(pings.roundTripsMs.size(), 0u) << "pings are answered during the flood";
        if (testsupport::kTimingAssertions) {
            EXPECT_GE(answered, 0.99) << "pings answered";
            EXPECT_LT(medianMs, 5.0) << "median round trip, ms";
        }
    }
    EXPECT_NE(arena.ask("players", {}), "") << "the console still answers\n" << arena.outputTail();
}

}  // namespace
