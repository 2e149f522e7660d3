#include "Common/Network/ConnectAttempt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "peers/PeerSockets.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::tcp;
typedef std::chrono::steady_clock Clock;

tcp::endpoint loopback(int port) {
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Asks finish() every 10 ms, as the once-a-second check would but faster, until the attempt is no
// longer under way or 5 seconds have passed.
ConnectAttempt::Outcome finishWithin5s(ConnectAttempt& attempt) {
    ConnectAttempt::Outcome outcome = attempt.finish();
    for (Clock::time_point start = Clock::now();
         outcome.status == ConnectAttempt::Connecting && secondsSince(start) < 5;
         outcome = attempt.finish())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return outcome;
}

// The I/O service runs on a thread of its own, as in the server.
class ConnectAttemptThreads : public ::testing::Test {
protected:
    ConnectAttemptThreads() : work(boost::asio::make_work_guard(io)), ioThread([this] { io.run(); }) {}
    ~ConnectAttemptThreads() override {
        work.reset();
        io.stop();
        ioThread.join();
    }

    boost::asio::io_service io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread ioThread;
};

// A peer that accepts, a port nobody listens on, and a peer that drops every SYN: start() returns at
// once in each case; the outcome is handed out once, and the attempt is no longer in flight.
TEST_F(ConnectAttemptThreads, StartsWithoutWaitingAndHandsOutTheOutcomeOnce) {
    const int limitMs = 400;
    struct Case {
        const char* name;
        std::function<int()> peerPort;
        ConnectAttempt::Status status;
        boost::system::error_code error;
        bool takesTheWholeLimit;
    };
    std::unique_ptr<peers::TcpListener> accepting;
    std::unique_ptr<peers::SilentListener> silent;
    const Case cases[] = {
        {"a peer that accepts", [&] { accepting.reset(new peers::TcpListener()); return accepting->port(); },
         ConnectAttempt::Connected, boost::system::error_code(), false},
        {"a port nobody listens on", [] { return testsupport::freePort(); }, ConnectAttempt::Failed,
         boost::asio::error::connection_refused, false},
        {"a peer that drops every SYN", [&] { silent.reset(new peers::SilentListener()); return silent->port(); },
         ConnectAttempt::Failed, boost::asio::error::timed_out, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = c.peerPort();
        ConnectAttempt attempt;
        EXPECT_EQ(attempt.finish().status, ConnectAttempt::Idle);

        Clock::time_point start = Clock::now();
        ASSERT_TRUE(attempt.start(io, loopback(port), limitMs));
        const double startTook = secondsSince(start);
        EXPECT_TRUE(attempt.inFlight());
        if (c.takesTheWholeLimit) {
            EXPECT_EQ(attempt.finish().status, ConnectAttempt::Connecting) << "still under way before its limit";
        }

        ConnectAttempt::Outcome outcome = finishWithin5s(attempt);
        const double finishedAfter = secondsSince(start);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error, c.error) << outcome.error.message();
        EXPECT_EQ(static_cast<bool>(outcome.connection), c.status == ConnectAttempt::Connected);
        if (outcome.connection) {
            EXPECT_TRUE(outcome.connection->is_open());
            EXPECT_EQ(outcome.connection->peerAddress(), loopback(port)) << "remembered before it is handed over";
            EXPECT_TRUE(accepting->accept(2)) << "the peer has the connection";
        }
        if (c.takesTheWholeLimit) {
            EXPECT_GE(finishedAfter, limitMs / 1000.0);
        }
        EXPECT_FALSE(attempt.inFlight());
        EXPECT_EQ(attempt.finish().status, ConnectAttempt::Idle) << "handed out once";
        if (testsupport::kTimingAssertions) {
            EXPECT_LT(startTook, 0.05) << "start() must not wait for the connect";
            if (!c.takesTheWholeLimit) {
                EXPECT_LT(finishedAfter, 0.5) << "done before its limit";
            }
        }
    }
}

// A connect that completes after its attempt was given up (at its limit, or abandoned because the
// peer got a link another way) is dropped: nothing is handed out, and the peer sees the connection
// closed. Here the I/O service runs only after the give-up, so the completion comes late for certain.
TEST(ConnectAttempt, AConnectCompletingAfterTheGiveUpIsNeverAdopted) {
    const struct {
        const char* name;
        int limitMs;
        bool abandon;
    } cases[] = {{"its limit passed", 0, false}, {"abandoned", ConnectAttempt::TIME_LIMIT_MS, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_service io;
        peers::TcpListener peer;
        ConnectAttempt attempt;
        ASSERT_TRUE(attempt.start(io, loopback(peer.port()), c.limitMs));
        std::unique_ptr<peers::TcpLink> accepted = peer.accept(2);
        ASSERT_TRUE(accepted) << "the kernel completed the connect";

        if (c.abandon) {
            attempt.abandon();
        } else {
            ConnectAttempt::Outcome givenUp = attempt.finish();
            EXPECT_EQ(givenUp.status, ConnectAttempt::Failed);
            EXPECT_EQ(givenUp.error, boost::asio::error::timed_out);
            EXPECT_FALSE(givenUp.connection);
        }

        EXPECT_GE(io.poll(), 1u) << "the completion ran";
        EXPECT_EQ(attempt.finish().status, ConnectAttempt::Idle);
        EXPECT_FALSE(attempt.inFlight());
        Clock::time_point start = Clock::now();
        while (!accepted->closed() && secondsSince(start) < 2)
            accepted->receiveSome(0.1);
        EXPECT_TRUE(accepted->closed()) << "the late connection was closed, not kept";
    }
}

// While an attempt is in flight no second one starts: the peer sees one connection.
TEST(ConnectAttempt, OnlyOneAttemptIsInFlightAtATime) {
    boost::asio::io_service io;
    peers::TcpListener peer;
    ConnectAttempt attempt;
    ASSERT_TRUE(attempt.start(io, loopback(peer.port())));
    EXPECT_FALSE(attempt.start(io, loopback(peer.port())));
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(attempt.finish().status, ConnectAttempt::Connected);
    EXPECT_TRUE(peer.accept(2));
    EXPECT_FALSE(peer.accept(0.3)) << "a second connection reached the peer";

    // Once the outcome is handed out, the next attempt may start.
    EXPECT_TRUE(attempt.start(io, loopback(peer.port())));
}

}  // namespace
