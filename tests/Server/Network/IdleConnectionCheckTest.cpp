// The check that closes accepted connections on which nobody logs in: when it closes one, that it
// never closes one a peer holds, and that its time counts from the moment a peer let go.
#include "Server/Network/IdleConnectionCheck.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/LoopbackPair.h"
#include "support/TestSupport.h"

namespace {

// The idle connections are the servers' ends of loopback pairs; `bound` plays the peers' look-up.
class IdleConnections : public ::testing::Test {
protected:
    // A connection accepted at `acceptedMs`, as the acceptor hands it over.
    tcpConnectionPtr accept(uint64_t acceptedMs) {
        pairs.emplace_back(new testnet::LoopbackPair);
        tcpConnectionPtr connection = pairs.back()->server;
        connection->markUnbound(acceptedMs);
        check.watch(connection);
        return connection;
    }

    void checkAt(uint64_t nowMs) {
        check.closeExpired(nowMs, [this](const tcpConnectionPtr& c) { return bound.count(c.get()) != 0; });
    }

    // The client's end sees the stream end once the server's end is shut down.
    bool clientSeesTheEnd(std::size_t index) {
        bool ended = false;
        testnet::readFor(pairs.at(index)->client->socket(), 1, 1.0, &ended);
        return ended;
    }

    // Once the server's end is closed, the client's sees a reset: the kernel kept nothing of the
    // connection to end it in order.
    bool clientIsResetOnceClosed(std::size_t index) {
        pairs.at(index)->server->close();
        pollfd p{pairs.at(index)->client->socket().native_handle(), 0, 0};
        return poll(&p, 1, 1000) == 1 && (p.revents & POLLERR) != 0;
    }

    const uint64_t limit = connectionLimits().idleCloseMs;
    IdleConnectionCheck check;
    std::set<TcpConnection*> bound;
    std::vector<std::unique_ptr<testnet::LoopbackPair>> pairs;
};

TEST_F(IdleConnections, AConnectionNobodyHoldsIsShutDownWhenItsTimeIsUpAndNotBefore) {
    tcpConnectionPtr early = accept(1000);
    tcpConnectionPtr late = accept(4000);
    testsupport::StdoutCapture out;

    checkAt(1000 + limit - 1);
    EXPECT_TRUE(early->is_open());
    checkAt(1000 + limit);
    EXPECT_FALSE(early->is_open());
    EXPECT_TRUE(late->is_open());
    EXPECT_TRUE(clientSeesTheEnd(0));
    EXPECT_TRUE(clientIsResetOnceClosed(0));
    checkAt(4000 + limit);
    EXPECT_FALSE(late->is_open());
    EXPECT_NE(out.text().find("Closing the connection from 127.0.0.1: nobody logged in on it for"), std::string::npos);
    EXPECT_EQ(check.watched(), 0u);
}

// A login binds it; a Watcher logout lets go of it and leaves it open: from then on it has the
// whole limit again, however long ago it was accepted or last looked at.
TEST_F(IdleConnections, ABoundConnectionStaysOpenAndIsClosedALimitAfterItsPeerLetsGo) {
    tcpConnectionPtr connection = accept(0);
    bound.insert(connection.get());
    checkAt(limit);
    checkAt(3 * limit + 5);
    EXPECT_TRUE(connection->is_open());

    const uint64_t logout = 3 * limit + 500;  // between two looks at it
    bound.clear();
    connection->markUnbound(logout);
    checkAt(4 * limit);
    checkAt(logout + limit - 1);
    EXPECT_TRUE(connection->is_open());
    checkAt(logout + limit);
    EXPECT_FALSE(connection->is_open());
    EXPECT_TRUE(clientSeesTheEnd(0));
}

// A connection that closed meanwhile, or was let go of by everybody, is simply forgotten.
TEST_F(IdleConnections, AConnectionClosedOrFreedMeanwhileIsForgotten) {
    tcpConnectionPtr closed = accept(0);
    accept(0);
    EXPECT_EQ(check.watched(), 2u);
    closed->close();
    pairs.back().reset();  // the second one freed
    checkAt(limit);
    EXPECT_EQ(check.watched(), 0u);
}

// The clients whose bytes wait are looked at once a second, or once a limit when that is shorter:
// a reader's last progress (here the kernel passing bytes on, no I/O thread runs) is seen at the
// next look, and the connection is shut down by the look a limit after that one, so at most a
// period and a limit after the progress. The looks' clock runs ahead of the real one.
TEST_F(IdleConnections, StalledClientsAreLookedAtOnceASecondOrOnceALimitWhenThatIsShorter) {
    static const std::string unsent(1024 * 1024, 'u');  // more than the kernel takes at once
    const struct {
        uint64_t limit, readAt, period;
    } cases[] = {{3000, 1050, 1000}, {400, 150, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        ConnectionLimits lowered = connectionLimits();
        lowered.stalledSendMs = c.limit;
        testsupport::LimitsForTest limits(lowered);
        IdleConnectionCheck stallCheck;
        pairs.emplace_back(new testnet::LoopbackPair);
        testnet::LoopbackPair& pair = *pairs.back();
        pair.server->socket().set_option(boost::asio::socket_base::send_buffer_size(64 * 1024));
        pair.client->socket().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
        pair.server->setMayBeShed(true);
        pair.server->write(boost::asio::buffer(unsent), [](const boost::system::error_code&, std::size_t) {});
        ASSERT_GT(pair.server->unsentBytes(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the kernel has passed on what fits
        const uint64_t base = connectionClockMs();

        uint64_t shutAt = 0;
        for (uint64_t at = 0; at <= c.readAt + 3 * c.limit && !shutAt; at += 50) {
            if (at == c.readAt) {
                ASSERT_TRUE(testnet::readUntilTheSenderPassesOn(pair.client->socket(), pair.server->socket()));
            }
            testsupport::StdoutCapture quiet;
            stallCheck.closeExpired(base + at, [](const tcpConnectionPtr&) { return true; });
            if (!pair.server->is_open())
                shutAt = at;
        }
        EXPECT_GE(shutAt, c.readAt + c.limit) << "0: never shut down";
        EXPECT_LE(shutAt, c.readAt + c.period + c.limit);
    }
}

}  // namespace
