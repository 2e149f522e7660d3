// One host's crowd against a running region-server, and a newcomer from another host who must not
// wait behind it: thousands of logins sent at once, and connects as fast as one host can make them.
// The server runs at its real limits (the frame's 32 logins, 8 of them for one address; the listen
// queue of the system), so the times are asserted in the build the server ships in; everywhere
// else each newcomer must still get in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Object.pb.h"
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using hostile::Arena;
using hostile::loginFrame;
using hostile::receivedWelcome;
using peers::TcpLink;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* const kAttacker = "127.0.0.2";
const char* const kNewcomer = "127.0.0.3";

// Makes the socket's close a reset: the attacker's closes leave no TIME_WAIT behind to use up the
// ports of its address (which other tests on the machine may be using too).
void resetOnClose(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void resetAndClose(int fd) {
    resetOnClose(fd);
    close(fd);
}

// Starts a connect from `from` to 127.0.0.1:port without waiting for it; the descriptor, or -1.
// Its port is chosen at the connect, for the whole four-tuple, so ports in TIME_WAIT towards other
// servers do not run the attacker out of ports.
int startConnect(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int noPortYet = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPortYet, sizeof noPortYet);
    sockaddr_in own{}, to{};
    own.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from, &own.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

class HostileInputCrowds : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(arena.start()) << arena.outputTail(); }

    // A newcomer from another host connects, sends its First login and waits for its Welcome; the
    // seconds from the start of its connect to the Welcome, or -1 when none came within `seconds`.
    double newcomerWelcomedAfter(double seconds) {
        const Clock::time_point start = Clock::now();
        std::unique_ptr<TcpLink> link = TcpLink::connect("127.0.0.1", arena.port(), seconds, kNewcomer);
        connectTimes.push_back(secondsSince(start));
        if (!link)
            return -1;
        link->send(loginFrame(hostile::FIRST));
        bool welcomed = arena.pumpUntil([&] { return receivedWelcome(*link); }, seconds - secondsSince(start));
        const double waited = secondsSince(start);
        newcomers.push_back(std::move(link));
        return welcomed ? waited : -1;
    }

    Arena arena;
    std::vector<std::unique_ptr<TcpLink>> newcomers;
    std::vector<double> connectTimes;  // of each newcomer's connect, in seconds
};

}  // namespace

// 2,000 connections of one host, idle until then, send 1,000 First and 1,000 Additional logins at
// once; a newcomer from another host connects and logs in right behind them. The host takes its
// share of each frame's logins and the newcomer is welcomed within a second (before: after all the
// host's logins, 32 a frame, about 2.1 s). One host's crowd is the point: of its logins the server
// takes 256 players and 256 watchers that are sent the game (an address's allowance); the rest are
// refused or kept as dormant watchers, so this measures the newcomer's wait behind a host's logins
// that are mostly decided without a player's or a watcher's cost.
TEST_F(HostileInputCrowds, ANewcomerIsWelcomedWithinASecondOfOneHostsTwoThousandLogins) {
    const size_t crowd = 2000;
    std::vector<std::unique_ptr<TcpLink>> links;
    for (size_t i = 0; i < crowd; ++i) {
        links.push_back(TcpLink::connect("127.0.0.1", arena.port(), 5, kAttacker));
        ASSERT_TRUE(links.back()) << "connection " << i;
    }
    for (size_t i = 0; i < crowd; ++i)
        links[i]->send(i < crowd / 2 ? loginFrame(hostile::FIRST)
                                     : loginFrame(hostile::ADDITIONAL, 0x7000 + static_cast<uint32_t>(i)));

    const double waited = newcomerWelcomedAfter(15);
    std::printf("newcomer welcomed %.0f ms after its connect, behind %zu logins of one host\n", waited * 1000, crowd);
    EXPECT_GE(waited, 0) << "welcomed\n" << arena.outputTail();
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(waited, 1.0);
    }
    for (const std::unique_ptr<TcpLink>& link : links)
        resetOnClose(link->fd());
}

// One host connects 30,000 times a second for 5 seconds (keeping its last 6,000 connections open,
// more than its share of the server's descriptors, so the server resets the rest as it accepts them),
// while a newcomer from another host connects and logs in every 100 ms. No newcomer waits a second
// for its Welcome. Before, a listen queue of 128 and one accept a wake-up overflowed now and then
// from 17,000 connects a second on, dropping a newcomer's connect, which its system retried a
// second later; in this test that showed in two runs of three. Under the sanitizers only the
// function is checked: every newcomer gets in.
TEST_F(HostileInputCrowds, NoNewcomerWaitsASecondWhileOneHostFloodsConnects) {
    // Under the sanitizers, whose server accepts several times slower, a sixth of the rate.
    const double seconds = 5, perSecond = testsupport::kTimingAssertions ? 30000 : 5000;
    const size_t kept = 6000;
    std::atomic<bool> stop{false};
    std::atomic<size_t> connects{0};
    std::thread flood([&] {
        std::deque<int> open;
        const Clock::time_point began = Clock::now();
        while (!stop) {
            if (connects >= secondsSince(began) * perSecond) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            int fd = startConnect(kAttacker, arena.port());
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++connects;
            open.push_back(fd);
            if (open.size() > kept) {
                resetAndClose(open.front());
                open.pop_front();
            }
        }
        for (int fd : open)
            resetAndClose(fd);
    });

    std::vector<double> waits;
    const Clock::time_point start = Clock::now();
    for (int i = 0; secondsSince(start) < seconds; ++i) {
        waits.push_back(newcomerWelcomedAfter(10));
        arena.pumpUntil([&] { return secondsSince(start) >= 0.1 * (i + 1); }, 10);
    }
    stop = true;
    flood.join();
    const double floodSeconds = secondsSince(start);

    std::string text;
    for (size_t i = 0; i < waits.size(); ++i)
        text += " " + std::to_string(static_cast<int>(waits[i] * 1000)) + " (" +
                std::to_string(static_cast<int>(connectTimes[i] * 1000)) + ")";
    std::printf("%zu connects from one host in %.1f s; newcomers welcomed after (connected after), ms:%s\n",
                connects.load(), floodSeconds, text.c_str());
    EXPECT_GE(*std::min_element(waits.begin(), waits.end()), 0) << "every newcomer welcomed";
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(*std::max_element(waits.begin(), waits.end()), 1.0) << "the longest wait";
    }
}
