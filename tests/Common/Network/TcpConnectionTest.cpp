#include "Common/Network/TcpConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Network/LoopbackPair.h"
#include "support/TestSupport.h"

namespace {

using boost::system::error_code;

// The outcome of every write handler, in the order they ran.
class WriteLog {
public:
    struct Entry {
        int index;
        error_code error;
        std::size_t bytes;
    };

    TcpConnection::CompletionHandler handlerFor(int index) {
        return [this, index](const error_code& error, std::size_t bytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(Entry{index, error, bytes});
            changed_.notify_all();
        };
    }

    bool waitForCount(std::size_t count, double timeoutSeconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                 [&] { return entries_.size() >= count; });
    }

    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// A loopback pair whose I/O service runs on a thread of its own, as in the server.
class TcpConnectionThreads : public ::testing::Test {
protected:
    TcpConnectionThreads() : work(boost::asio::make_work_guard(pair.io)), ioThread([this] { pair.io.run(); }) {}
    ~TcpConnectionThreads() override {
        work.reset();
        pair.server->close();
        pair.client->close();
        pair.io.stop();
        ioThread.join();
    }

    testnet::LoopbackPair pair;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread ioThread;
};

TEST(TcpConnection, PeerAddressIsRememberedWhenConnectedAndKeptAfterClose) {
    boost::asio::io_service io;
    tcpConnectionPtr unconnected = TcpConnection::create(io);
    EXPECT_EQ(unconnected->peerAddress(), boost::asio::ip::tcp::endpoint());

    testnet::LoopbackPair pair;
    boost::asio::ip::tcp::endpoint clientSide = pair.client->socket().local_endpoint();
    EXPECT_EQ(pair.server->peerAddress(), clientSide);
    EXPECT_EQ(pair.server->peerAddress().address().to_string(), "127.0.0.1");
    EXPECT_TRUE(pair.server->is_open());
    pair.server->close();
    pair.server->close();  // closing twice is harmless
    EXPECT_FALSE(pair.server->is_open());
    EXPECT_EQ(pair.server->peerAddress(), clientSide);
}

TEST_F(TcpConnectionThreads, QueuedWritesArriveWholeAndInOrder) {
    // Packets of many sizes, each filled with its own letter, queued faster than they can leave.
    std::vector<std::string> packets;
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        packets.emplace_back(1 + (i * 7919) % 40000, static_cast<char>('a' + i % 26));
        expected += packets.back();
    }
    WriteLog log;
    for (int i = 0; i < static_cast<int>(packets.size()); ++i)
        pair.server->write(boost::asio::buffer(packets[i]), log.handlerFor(i));

    EXPECT_EQ(testnet::readFor(pair.client->socket(), expected.size(), 10.0), expected);
    ASSERT_TRUE(log.waitForCount(packets.size(), 5.0));
    std::vector<WriteLog::Entry> entries = log.entries();
    ASSERT_EQ(entries.size(), packets.size());
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        EXPECT_EQ(entries[i].index, i);
        EXPECT_FALSE(entries[i].error) << entries[i].error.message();
        EXPECT_EQ(entries[i].bytes, packets[i].size());
    }
    EXPECT_EQ(pair.server->unsentBytes(), 0u);
}

TEST_F(TcpConnectionThreads, PeerThatStopsReadingIsShutDownPastTheLimit) {
    // The server side also reads, as the receiver does; that read must end once the connection is
    // shut down, which is what sends it the normal closed-connection way.
    char readBuffer[16];
    WriteLog readLog;
    pair.server->asyncReadSome(boost::asio::buffer(readBuffer), readLog.handlerFor(-1));

    const std::string packet(256 * 1024, 'x');
    WriteLog log;
    testsupport::StdoutCapture out;
    int queued = 0;
    while (pair.server->is_open() && queued < 400)
        pair.server->write(boost::asio::buffer(packet), log.handlerFor(queued++));
    EXPECT_FALSE(pair.server->is_open());
    EXPECT_LT(queued, 400);
    EXPECT_LE(pair.server->unsentBytes(), static_cast<std::size_t>(TcpConnection::MAX_UNSENT_BYTES));

    // Every write is accounted for exactly once; the one past the limit never started.
    ASSERT_TRUE(log.waitForCount(static_cast<std::size_t>(queued), 10.0));
    std::vector<WriteLog::Entry> entries = log.entries();
    std::vector<int> seen(static_cast<std::size_t>(queued), 0);
    for (const auto& e : entries) {
        ++seen[static_cast<std::size_t>(e.index)];
        if (e.index == queued - 1) {
            EXPECT_EQ(e.error, boost::asio::error::no_buffer_space);
            EXPECT_EQ(e.bytes, 0u);
        }
    }
    for (int count : seen)
        EXPECT_EQ(count, 1);
    EXPECT_EQ(pair.server->unsentBytes(), 0u);

    ASSERT_TRUE(readLog.waitForCount(1, 5.0));
    EXPECT_TRUE(readLog.entries()[0].error);  // end of stream or an error
    EXPECT_NE(out.text().find("bytes unsent, shutting it down\n"), std::string::npos);
}

TEST_F(TcpConnectionThreads, CloseFailsEveryWriteNotYetDoneAndRefusesLaterOnes) {
    // Small socket buffers, so the queued megabytes cannot all be taken by the kernel at once.
    pair.server->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
    pair.client->socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
    const std::string packet(1024 * 1024, 'y');
    WriteLog log;
    for (int i = 0; i < 3; ++i)
        pair.server->write(boost::asio::buffer(packet), log.handlerFor(i));
    pair.server->close();
    pair.server->write(boost::asio::buffer(packet), log.handlerFor(3));

    ASSERT_TRUE(log.waitForCount(4, 5.0));
    std::vector<WriteLog::Entry> entries = log.entries();
    ASSERT_EQ(entries.size(), 4u);
    // Nobody reads, so the last queued megabyte cannot have left before the close.
    bool queuedWriteFailed = false;
    for (const auto& e : entries) {
        if (e.index == 3)
            EXPECT_EQ(e.error, boost::asio::error::not_connected);
        else if (e.index == 2)
            queuedWriteFailed = static_cast<bool>(e.error);
    }
    EXPECT_TRUE(queuedWriteFailed);
    EXPECT_EQ(pair.server->unsentBytes(), 0u);
}

}  // namespace
