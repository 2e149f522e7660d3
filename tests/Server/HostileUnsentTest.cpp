// Clients that leave what the server sends them unread, against a running region-server at its real
// limits: one host's clients together may hold at most 32 MiB unsent, counting the kernel's send
// buffers; a client that reads nothing for 10 s is let go; and what the kernel held for the ones let
// go is freed at once, while their peers still hold their sockets open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Object.pb.h"
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using hostile::Arena;
using hostile::connectWithSmallWindow;
using hostile::crowdAddress;
using hostile::loginFrame;
using peers::TcpLink;
using testsupport::ServerSetting;
using Clock = std::chrono::steady_clock;

const uint32_t FIRST = 0, ADDITIONAL = 1, WATCHER_LOGOUT = 1;
const char* const kSleepersHost = "127.0.0.2";
const char* const kPlayersHost = "127.0.0.3";
const std::size_t MiB = 1024 * 1024;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string logoutFrame() {
    Vemtra::Logout logout;
    logout.set_logoutastype(WATCHER_LOGOUT);
    return peers::frameOf(logout);
}

// One turn of a client that makes the server send it the ObjectInfo of every player, again and
// again: a logout and a login for its own player, each login followed by more steering than the
// connection may have queued, so that the next logout is read only in a later frame and what the
// login sends is written meanwhile.
std::string reloginCycle(uint32_t qport, int logins) {
    std::string steering;
    for (int i = 0; i < 300; ++i)
        steering += peers::frameOf(hostile::steering());
    std::string cycle;
    for (int i = 0; i < logins; ++i)
        cycle += logoutFrame() + loginFrame(ADDITIONAL, qport) + steering;
    return cycle;
}

// True once the server has reset the connection (or ended it), seen without reading it.
bool endedByTheServer(const TcpLink& link) {
    pollfd p{link.fd(), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

// Reads at most `bytes` of what has arrived, without waiting; how many it read.
std::size_t readUpTo(const TcpLink& link, std::size_t bytes) {
    char buffer[65536];
    std::size_t taken = 0;
    while (taken < bytes) {
        ssize_t n = ::recv(link.fd(), buffer, std::min(sizeof buffer, bytes - taken), MSG_DONTWAIT);
        if (n <= 0)
            break;
        taken += static_cast<std::size_t>(n);
    }
    return taken;
}

// The TCP line of /proc/net/sockstat: sockets closed by their process that the kernel still keeps
// (orphan) and the pages all TCP sockets hold (mem). For the whole network namespace: the sockets
// of other programs, tests run beside this one among them, count too and come and go by thousands
// of pages, so the figures are recorded, and the server's own sockets are asserted on.
struct TcpSockstat {
    long orphan = -1, memPages = -1;
};

TcpSockstat tcpSockstat() {
    std::ifstream file("/proc/net/sockstat");
    TcpSockstat stat;
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, 4, "TCP:") != 0)
            continue;
        std::istringstream fields(line.substr(4));
        std::string name;
        long value;
        while (fields >> name >> value) {
            if (name == "orphan")
                stat.orphan = value;
            else if (name == "mem")
                stat.memPages = value;
        }
    }
    return stat;
}

// The server's sockets to `host` as the kernel lists them (orphaned ones included, those in
// TIME_WAIT not), and the bytes their send queues hold: what the kernel keeps for that host's
// clients, free of other programs' sockets.
struct KernelHeld {
    std::size_t sockets = 0, bytes = 0;
};

KernelHeld heldByServerSocketsTo(int serverPort, const char* host) {
    in_addr wanted{};
    inet_pton(AF_INET, host, &wanted);
    std::ifstream file("/proc/net/tcp");
    std::string line;
    std::getline(file, line);  // the header
    KernelHeld held;
    while (std::getline(file, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long txQueue = 0, rxQueue = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &localPort, &remoteAddress,
                        &remotePort, &state, &txQueue, &rxQueue) != 7)
            continue;
        const unsigned TIME_WAIT = 6;
        if (static_cast<int>(localPort) != serverPort || remoteAddress != wanted.s_addr || state == TIME_WAIT)
            continue;
        ++held.sockets;
        held.bytes += txQueue;
    }
    return held;
}

long residentMiB(pid_t pid) { return testsupport::residentKb(pid) / 1024; }

// A region-server with `players` players logged in from kPlayersHost (and the address after it: an
// address has at most 256 players, here 250 from each) with names of 64 bytes (the
// longest kept), whose ObjectInfos each login of a client brings it, about 110 bytes each. Their
// connections never read: all they are sent fits in their kernel buffers.
class HostileInputUnsent : public ::testing::Test {
protected:
    void startWithPlayers(std::size_t players) {
        ASSERT_TRUE(arena.start()) << arena.outputTail();
        rlimit limit{4096, 4096};
        ASSERT_EQ(prlimit(arena.server().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
        for (std::size_t i = 0; i < players; ++i) {
            players_.push_back(TcpLink::connect("127.0.0.1", arena.port(), 5, crowdAddress(i, kPlayersHost)));
            ASSERT_TRUE(players_.back());
            players_.back()->send(loginFrame(FIRST, 0, std::string(64, 'p')));
        }
        ASSERT_TRUE(arena.pumpUntil([&] { return arena.ask("players", {}) == std::to_string(players); }, 30))
            << arena.outputTail();
    }

    // A client from `from` with a small window that logs in and reads its Welcome, for its qport;
    // what comes after it is left unread. Null on failure.
    std::unique_ptr<TcpLink> loggedInClient(const char* from, uint32_t& qport) {
        std::unique_ptr<TcpLink> link = connectWithSmallWindow(arena.port(), from);
        if (!link)
            return nullptr;
        link->send(loginFrame(FIRST, 0, "sleeper"));
        qport = 0;
        peers::Frame frame;
        arena.pumpUntil([&] {
            link->receiveSome(0);
            while (qport == 0 && link->nextFrame(frame))
                if (frame.type == peers::WelcomeFrame)
                    qport = peers::parseFrame(frame).as<Vemtra::Welcome>().qport();
            return qport != 0;
        }, 5);
        return qport != 0 ? std::move(link) : nullptr;
    }

    Arena arena;
    std::vector<std::unique_ptr<TcpLink>> players_;
};

// Clients on one host that never read, each logging in 24 times so that the server answers with
// the ObjectInfo of every player each time: less than a client's own 4 MiB, more than the host's
// 32 MiB together (queues and kernel buffers). The host's clients with the most waiting are shut
// down, the rest once they have read nothing for 10 s, all of them with a reset, while the clients
// keep their sockets open; nothing they sent is left unread then, so only the reset keeps the
// kernel from holding what they never read in orphaned sockets. The server's memory stays within
// the cap and some bookkeeping, and within 2 s of the last one's end the kernel keeps none of the
// server's sockets to that host.
TEST_F(HostileInputUnsent, ClientsOfOneHostThatNeverReadAreShutPastItsCapAndTheKernelKeepsNoneOfTheirBytes) {
    ServerSetting noLoginGap("VEMTRA_TEST_LOGIN_GAP_MS", "1");
    // 400 players: 24 logins bring a client about 1 MB, 40 clients 42 MB. The sanitizers' server
    // is many times slower per login: with 150 players the clients pass the host's cap only with
    // the kernel's buffers, which depend on how the kernel sizes them.
    const bool atTheRealFigures = testsupport::kTimingAssertions;
    const std::size_t players = atTheRealFigures ? 400 : 150;
    const std::size_t sleepers = 40;
    startWithPlayers(players);
    const TcpSockstat before = tcpSockstat();
    const long residentBefore = residentMiB(arena.server().pid());
    ASSERT_GE(before.memPages, 0);

    std::vector<std::unique_ptr<TcpLink>> clients;
    std::vector<std::string> cycles;
    for (std::size_t i = 0; i < sleepers; ++i) {
        uint32_t qport = 0;
        clients.push_back(loggedInClient(kSleepersHost, qport));
        ASSERT_TRUE(clients.back()) << i << arena.outputTail();
        cycles.push_back(reloginCycle(qport, 24));
    }
    // Each client's logins go out from a thread of its own: a send blocks while the server does not
    // read that connection. A send fails once the server has let the client go.
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < sleepers; ++i)
        senders.emplace_back([&, i] {
            try {
                clients[i]->send(cycles[i]);
            } catch (const std::exception&) {
            }
        });

    const Clock::time_point start = Clock::now();
    long residentPeak = residentBefore;
    auto allEnded = [&] {
        residentPeak = std::max(residentPeak, residentMiB(arena.server().pid()));
        return std::all_of(clients.begin(), clients.end(), [](const std::unique_ptr<TcpLink>& c) { return endedByTheServer(*c); });
    };
    const bool ended = arena.pumpUntil(allEnded, 25);
    const double endedAfter = secondsSince(start);
    // Within 2 s of the last end the kernel keeps no socket of the server's to that host, nor
    // anything in one, though the clients keep theirs open.
    TcpSockstat after;
    KernelHeld kept;
    arena.pumpUntil([&] {
        kept = heldByServerSocketsTo(arena.port(), kSleepersHost);
        return kept.sockets == 0;
    }, 2);
    after = tcpSockstat();
    std::size_t stillOpen = 0;
    for (const auto& client : clients)
        stillOpen += !endedByTheServer(*client);
    for (auto& client : clients)
        client->close();  // unblocks the senders still sending, if any
    for (std::thread& sender : senders)
        sender.join();

    EXPECT_TRUE(ended) << stillOpen << " of " << sleepers << " clients still open after " << endedAfter << " s"
                       << arena.outputTail();
    if (atTheRealFigures) {
        EXPECT_GT(arena.countOf("unsent from its address, shutting it down"), 0u) << "the host's cap was passed";
    }
    EXPECT_EQ(kept.sockets, 0u) << "the server's sockets to the clients' host, holding " << kept.bytes << " bytes";
    if (atTheRealFigures) {
        EXPECT_LE(residentPeak - residentBefore, 48) << "resident MiB over the " << residentBefore << " before";
    }
    EXPECT_NE(arena.ask("players", {}), "") << "the server still answers";
    RecordProperty("measured", "all ended after " + std::to_string(endedAfter) + " s; VmRSS " +
                                   std::to_string(residentBefore) + " / peak " + std::to_string(residentPeak) +
                                   " MiB; sockstat mem " + std::to_string(before.memPages) + " -> " +
                                   std::to_string(after.memPages) + " pages, orphan " + std::to_string(before.orphan) +
                                   " -> " + std::to_string(after.orphan) + "; server sockets to the host kept " +
                                   std::to_string(kept.sockets) + " holding " + std::to_string(kept.bytes) + " bytes");
    fprintf(stderr,
            "[measured] ended %d of %zu after %.1f s; VmRSS %ld / peak %ld MiB; sockstat mem %ld -> %ld, orphan %ld -> "
            "%ld; server sockets to the host kept %zu holding %zu bytes\n",
            static_cast<int>(sleepers - stillOpen), sleepers, endedAfter, residentBefore, residentPeak, before.memPages,
            after.memPages, before.orphan, after.orphan, kept.sockets, kept.bytes);
}

// Two clients, each sent some 2.6 MB it reads at 32 KiB/s. One stops reading: it is let go 10 to
// 12 s after its last read. The other reads on: it keeps its connection for 30 s, with bytes still
// waiting at the end.
TEST_F(HostileInputUnsent, AReaderThatStopsIsLetGoAfterTenSecondsAndOneReadingSlowlyIsKept) {
    ServerSetting noLoginGap("VEMTRA_TEST_LOGIN_GAP_MS", "1");
    const std::size_t players = 300;  // about 33 KB of ObjectInfos a login
    startWithPlayers(players);
    uint32_t stopperQport = 0, readerQport = 0;
    std::unique_ptr<TcpLink> stopper = loggedInClient(kSleepersHost, stopperQport);
    std::unique_ptr<TcpLink> reader = loggedInClient(kSleepersHost, readerQport);
    ASSERT_TRUE(stopper && reader) << arena.outputTail();

    // 80 logins each, sent in the background, a thread for each: the server reads them as it takes
    // them.
    auto sendLogins = [](TcpLink& link, uint32_t qport) {
        try {
            link.send(reloginCycle(qport, 80));
        } catch (const std::exception&) {
        }
    };
    std::thread stopperLogins(sendLogins, std::ref(*stopper), stopperQport);
    std::thread readerLogins(sendLogins, std::ref(*reader), readerQport);
    // Both read 3,277 bytes every 100 ms (32 KiB/s) while the logins are answered; then the stopper
    // stops, and the reader reads on for 30 s.
    const std::size_t perTick = 32 * 1024 / 10;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextTick = start, stopped;
    std::size_t readerRead = 0;
    bool stopping = true;
    double stopperEndedAfter = -1;
    bool readerEnded = false;
    arena.pumpUntil([&] {
        const Clock::time_point now = Clock::now();
        if (stopping && secondsSince(start) >= 5) {
            stopping = false;
            stopped = now;
        }
        if (now >= nextTick) {
            nextTick += std::chrono::milliseconds(100);
            readerRead += readUpTo(*reader, perTick);
            if (stopping)
                readUpTo(*stopper, perTick);
        }
        if (stopperEndedAfter < 0 && !stopping && endedByTheServer(*stopper))
            stopperEndedAfter = secondsSince(stopped);
        readerEnded = readerEnded || endedByTheServer(*reader);
        return readerEnded || secondsSince(start) >= 35;
    }, 40);
    // What the reader has still waiting: at 32 KiB/s it read only part of it.
    std::size_t readerRest = 0;
    arena.pumpUntil([&] {
        readerRest += readUpTo(*reader, 1 * MiB);
        return false;
    }, readerEnded ? 0 : 3);
    stopper->close();
    reader->close();
    stopperLogins.join();
    readerLogins.join();

    EXPECT_FALSE(readerEnded) << "the reader at 32 KiB/s keeps its connection";
    EXPECT_GE(readerRest, 512 * 1024u) << "it still had bytes waiting after reading " << readerRead;
    ASSERT_GE(stopperEndedAfter, 0) << "the stopper is let go" << arena.outputTail();
    EXPECT_GE(stopperEndedAfter, 9.9);
    if (testsupport::kTimingAssertions) {
        EXPECT_LE(stopperEndedAfter, 12.0);
    }
    EXPECT_GT(arena.countOf("none taken, shutting it down"), 0u);
    RecordProperty("measured", "stopper let go " + std::to_string(stopperEndedAfter) + " s after its last read; reader read " +
                                   std::to_string(readerRead) + " bytes in 35 s, " + std::to_string(readerRest) +
                                   " still waiting");
    fprintf(stderr, "[measured] stopper let go %.2f s after its last read; reader read %zu in 35 s, %zu still waiting\n",
            stopperEndedAfter, readerRead, readerRest);
}

}  // namespace
