#include "Common/Network/TcpConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/LoopbackPair.h"
#include "peers/PeerSockets.h"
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
        std::thread::id thread;  // where the handler ran
    };

    TcpConnection::CompletionHandler handlerFor(int index) {
        return [this, index](const error_code& error, std::size_t bytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(Entry{index, error, bytes, std::this_thread::get_id()});
            changed_.notify_all();
        };
    }

    // The same, sorted by write: failures reported by the I/O service need not come in write order.
    std::vector<Entry> byIndex() {
        std::vector<Entry> sorted = entries();
        std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
        return sorted;
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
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

// Small kernel buffers on both sides of the server's writes, so a peer that does not read stops
// taking bytes after some ten KiB. Not smaller: with a receive buffer of a few KiB the window
// updates of loopback TCP stall and a draining reader gets the bytes only by the sender's probes.
const int kSmallBuffer = 16 * 1024;
void useSmallBuffers(testnet::LoopbackPair& pair) {
    pair.server->socket().set_option(boost::asio::socket_base::send_buffer_size(kSmallBuffer));
    pair.client->socket().set_option(boost::asio::socket_base::receive_buffer_size(kSmallBuffer));
}

// A packet of `size` bytes whose content tells where in it a byte came from, so a lost, doubled or
// reordered piece shows in the stream.
std::string patterned(std::size_t size, char first) {
    std::string packet(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        packet[i] = static_cast<char>(first + i % 23);
    return packet;
}

// For the tests without an I/O thread: runs the I/O service's ready handlers and reads what has
// arrived at the client, in turns, until `bytes` bytes came or the time is up.
std::string drainWithoutThread(testnet::LoopbackPair& pair, std::size_t bytes, double timeoutSeconds) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (data.size() < bytes && std::chrono::steady_clock::now() < deadline) {
        pair.io.restart();
        pair.io.poll();
        data += testnet::readFor(pair.client->socket(), bytes - data.size(), 0.01);
    }
    pair.io.restart();
    pair.io.poll();
    return data;
}

// Expects every handler of `entries` once, in write order, without error and with its whole packet.
void expectAllWrittenInOrder(const std::vector<WriteLog::Entry>& entries, const std::vector<std::string>& packets) {
    ASSERT_EQ(entries.size(), packets.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].index, static_cast<int>(i));
        EXPECT_FALSE(entries[i].error) << i << ": " << entries[i].error.message();
        EXPECT_EQ(entries[i].bytes, packets[i].size()) << i;
    }
}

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

// Whether a connection has closed is asked without reading it: its peer's close or reset is seen
// even behind bytes nobody has read, one connection at a time or many with one poll; so are this
// side's own shutdown and close. An open connection, read or not, has not closed.
TEST(TcpConnection, APeersCloseIsSeenWithoutReadingEvenBehindUnreadBytes) {
    const struct {
        const char* name;
        std::function<void(testnet::LoopbackPair&)> act;
        bool closed;
    } cases[] = {
        {"open and quiet", [](testnet::LoopbackPair&) {}, false},
        {"open, bytes unread", [](testnet::LoopbackPair& p) { p.client->socket().send(boost::asio::buffer("abc", 3)); },
         false},
        {"its peer closed behind unread bytes",
         [](testnet::LoopbackPair& p) {
             p.client->socket().send(boost::asio::buffer("abc", 3));
             p.client->close();
         },
         true},
        {"its peer reset it",
         [](testnet::LoopbackPair& p) {
             p.client->socket().set_option(boost::asio::socket_base::linger(true, 0));
             p.client->close();
         },
         true},
        {"shut down here", [](testnet::LoopbackPair& p) { p.server->shutdown(); }, true},
        {"closed here", [](testnet::LoopbackPair& p) { p.server->close(); }, true},
    };
    std::vector<std::unique_ptr<testnet::LoopbackPair>> pairs;
    std::vector<tcpConnectionPtr> servers, expected;
    for (const auto& c : cases) {
        pairs.emplace_back(new testnet::LoopbackPair);
        c.act(*pairs.back());
        servers.push_back(pairs.back()->server);
        if (c.closed)
            expected.push_back(servers.back());
    }
    for (size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        bool closed;
        while (!(closed = servers[i]->peerHasClosed()) && cases[i].closed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(closed, cases[i].closed);
    }
    std::vector<tcpConnectionPtr> found;
    TcpConnection::collectClosed(servers, found);
    EXPECT_EQ(found, expected);
}

// What a connection holds until its descriptor closes (its address's share of descriptors) is kept
// through a shutdown, which keeps the descriptor, and let go of at the close; a connection that
// ends without a close lets go of it as its descriptor goes with it.
TEST(TcpConnection, AHoldIsKeptThroughAShutdownAndLetGoOfWhenTheDescriptorCloses) {
    for (bool closedFirst : {true, false}) {
        SCOPED_TRACE(closedFirst ? "closed" : "ended without a close");
        auto released = std::make_shared<bool>(false);
        std::unique_ptr<testnet::LoopbackPair> pair(new testnet::LoopbackPair);
        pair->server->holdUntilClosed(std::shared_ptr<void>(nullptr, [released](void*) { *released = true; }));
        pair->server->shutdown();
        EXPECT_FALSE(*released) << "a shutdown keeps the descriptor";
        EXPECT_TRUE(pair->server->socket().is_open());
        if (closedFirst) {
            pair->server->close();
            EXPECT_TRUE(*released);
        }
        pair.reset();
        EXPECT_TRUE(*released);
    }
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
    EXPECT_LE(pair.server->unsentBytes(), connectionLimits().maxUnsentBytesPerConnection);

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

// No I/O thread runs in these tests: a handler that has run when write() returns ran in place.
TEST(TcpConnection, WriteTheKernelTakesWholeCompletesBeforeWriteReturns) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1485}, std::size_t{60000}}) {
        SCOPED_TRACE(size);
        testnet::LoopbackPair pair;
        pair.server->socket().set_option(boost::asio::socket_base::send_buffer_size(256 * 1024));
        pair.client->socket().set_option(boost::asio::socket_base::receive_buffer_size(256 * 1024));
        const std::string packet = patterned(size, 'a');
        WriteLog log;
        pair.server->write(boost::asio::buffer(packet), log.handlerFor(0));

        std::vector<WriteLog::Entry> entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_FALSE(entries[0].error) << entries[0].error.message();
        EXPECT_EQ(entries[0].bytes, size);
        EXPECT_EQ(pair.server->unsentBytes(), 0u);
        EXPECT_EQ(testnet::readFor(pair.client->socket(), size, 2.0), packet);
        pair.io.poll();
        EXPECT_EQ(log.count(), 1u);  // nothing left to complete later
    }
}

TEST(TcpConnection, HandlerRunInPlaceMayWriteAgain) {
    testnet::LoopbackPair pair;
    const std::string first = "first", second = "second";
    WriteLog log;
    TcpConnection::CompletionHandler thenWriteSecond = [&](const error_code& error, std::size_t bytes) {
        log.handlerFor(0)(error, bytes);
        pair.server->write(boost::asio::buffer(second), log.handlerFor(1));
    };
    pair.server->write(boost::asio::buffer(first), thenWriteSecond);

    expectAllWrittenInOrder(log.entries(), {first, second});
    EXPECT_EQ(testnet::readFor(pair.client->socket(), first.size() + second.size(), 2.0), first + second);
}

TEST(TcpConnection, WritesBehindAPartialWriteAtOnceWaitAndLeaveInOrder) {
    testnet::LoopbackPair pair;
    useSmallBuffers(pair);
    const std::vector<std::string> packets = {patterned(1024 * 1024, 'a'), "tail", patterned(3000, 'A'),
                                              patterned(70000, '0')};
    WriteLog log;
    pair.server->write(boost::asio::buffer(packets[0]), log.handlerFor(0));
    EXPECT_EQ(log.count(), 0u);  // the kernel cannot take a MiB at once
    std::size_t takenAtOnce = packets[0].size() - pair.server->unsentBytes();
    ASSERT_GT(takenAtOnce, 0u);
    ASSERT_LT(takenAtOnce, packets[0].size());

    // The client takes all that has left (what went at once, and what the I/O service's own first
    // try may have added), so the kernel has room again; the writes behind the first must still wait
    // for its rest instead of overtaking it.
    std::string stream = testnet::readFor(pair.client->socket(), packets[0].size(), 0.3);
    ASSERT_GE(stream.size(), takenAtOnce);
    ASSERT_LT(stream.size(), packets[0].size());
    ASSERT_EQ(stream, packets[0].substr(0, stream.size()));
    std::size_t total = packets[0].size();
    for (int i = 1; i < static_cast<int>(packets.size()); ++i) {
        pair.server->write(boost::asio::buffer(packets[i]), log.handlerFor(i));
        total += packets[i].size();
    }
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(pair.server->unsentBytes(), total - takenAtOnce);

    stream += drainWithoutThread(pair, total - stream.size(), 10.0);
    std::string expected;
    for (const std::string& packet : packets)
        expected += packet;
    EXPECT_TRUE(stream == expected) << "the stream differs from the packets in write order";
    expectAllWrittenInOrder(log.entries(), packets);
    EXPECT_EQ(pair.server->unsentBytes(), 0u);

    // Drained, the next write goes at once again.
    pair.server->write(boost::asio::buffer(packets[1]), log.handlerFor(static_cast<int>(packets.size())));
    EXPECT_EQ(log.count(), packets.size() + 1);
}

TEST(TcpConnection, LimitCountsOnlyTheBytesNotTakenAtOnce) {
    testnet::LoopbackPair pair;
    useSmallBuffers(pair);
    const std::string packet = patterned(1024 * 1024, 'a');
    WriteLog log;
    int written = 0;
    std::string printed;
    {
        testsupport::StdoutCapture out;
        while (pair.server->is_open() && written < 10)
            pair.server->write(boost::asio::buffer(packet), log.handlerFor(written++));
        printed = out.text();
    }
    EXPECT_NE(printed.find("bytes unsent, shutting it down\n"), std::string::npos);
    ASSERT_FALSE(pair.server->is_open());
    const int accepted = written - 1;
    // The client gets what the kernel took at once and then the end of the stream.
    bool ended = false;
    std::string arrived = testnet::readFor(pair.client->socket(), packet.size(), 2.0, &ended);
    EXPECT_TRUE(ended);
    ASSERT_GT(arrived.size(), 0u);
    EXPECT_EQ(arrived, packet.substr(0, arrived.size()));
    // What went at once is not counted; nothing is counted as gone that did not arrive.
    EXPECT_LT(pair.server->unsentBytes(), accepted * packet.size());
    EXPECT_GE(pair.server->unsentBytes() + arrived.size(), accepted * packet.size());
    EXPECT_EQ(accepted, 4);  // the fifth MiB would pass the 4 MiB of bytes not yet taken

    // Each handler once: the partly written packet with what went, the waiting ones with nothing,
    // the refused one with the limit's error.
    drainWithoutThread(pair, 0, 0.0);
    std::vector<WriteLog::Entry> entries = log.byIndex();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(written));
    for (int i = 0; i < written; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].index, i);
        EXPECT_TRUE(entries[i].error);
        EXPECT_EQ(entries[i].bytes, i == 0 ? arrived.size() : 0u);
    }
    EXPECT_EQ(entries.back().error, boost::asio::error::no_buffer_space);
    EXPECT_EQ(pair.server->unsentBytes(), 0u);
}

TEST(TcpConnection, CloseAfterAPartialWriteAtOnceFailsEachWaitingWriteOnce) {
    testnet::LoopbackPair pair;
    useSmallBuffers(pair);
    const std::string packet = patterned(1024 * 1024, 'a');
    WriteLog log;
    for (int i = 0; i < 3; ++i)
        pair.server->write(boost::asio::buffer(packet), log.handlerFor(i));
    std::string arrived = testnet::readFor(pair.client->socket(), packet.size(), 0.5);
    ASSERT_GT(arrived.size(), 0u);
    pair.server->close();
    pair.server->write(boost::asio::buffer(packet), log.handlerFor(3));
    EXPECT_EQ(log.count(), 0u);  // failures are reported by the I/O service, as before

    drainWithoutThread(pair, 0, 0.0);
    std::vector<WriteLog::Entry> entries = log.byIndex();
    ASSERT_EQ(entries.size(), 4u);
    // The partly written packet reports what went, the waiting ones nothing; the one after the close
    // never started.
    const std::size_t expectedBytes[] = {arrived.size(), 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].index, i);
        EXPECT_TRUE(entries[i].error);
        EXPECT_EQ(entries[i].bytes, expectedBytes[i]);
    }
    EXPECT_EQ(entries[3].error, boost::asio::error::not_connected);
    EXPECT_EQ(pair.server->unsentBytes(), 0u);
}

TEST(TcpConnection, WriteThatFailsAtOnceReportsTheErrorBeforeWriteReturns) {
    testnet::LoopbackPair pair;
    // The client resets the connection; once the server has seen the reset, a send fails at once.
    pair.client->socket().set_option(boost::asio::socket_base::linger(true, 0));
    pair.client->close();
    pollfd p{pair.server->socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);

    const std::string packet = "lost";
    WriteLog log;
    for (int i = 0; i < 2; ++i) {
        pair.server->write(boost::asio::buffer(packet), log.handlerFor(i));
        ASSERT_EQ(log.count(), static_cast<std::size_t>(i + 1));
    }
    pair.io.poll();
    std::vector<WriteLog::Entry> entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const WriteLog::Entry& e : entries) {
        EXPECT_TRUE(e.error == boost::asio::error::connection_reset || e.error == boost::asio::error::broken_pipe)
            << e.error.message();
        EXPECT_EQ(e.bytes, 0u);
    }
    EXPECT_EQ(pair.server->unsentBytes(), 0u);
}

// Bursts of writes with the reader catching up in between: the first write of each burst finds the
// queue empty and the kernel's buffer free and completes at once on this thread, the rest of the
// burst waits and is written by the I/O thread while this thread keeps queueing.
TEST_F(TcpConnectionThreads, WritesAtOnceAndQueuedWritesMixWithoutLossOrReordering) {
    useSmallBuffers(pair);
    std::vector<std::string> packets;
    WriteLog log;
    std::string stream;
    std::string expected;
    for (int burst = 0; burst < 40; ++burst) {
        std::size_t burstStart = packets.size();
        for (int i = 0; i < 12; ++i) {
            std::size_t size = i == 0 ? 10 : 1 + (burst * 131 + i * 7919) % 20000;
            packets.push_back(patterned(size, static_cast<char>('a' + i)));
            expected += packets.back();
            pair.server->write(boost::asio::buffer(packets.back()), log.handlerFor(static_cast<int>(packets.size() - 1)));
            if (i == 0) {
                ASSERT_EQ(log.count(), burstStart + 1) << "burst " << burst << ": the first write did not complete at once";
            }
        }
        stream += testnet::readFor(pair.client->socket(), expected.size() - stream.size(), 10.0);
        ASSERT_EQ(stream.size(), expected.size()) << "burst " << burst;
        ASSERT_TRUE(log.waitForCount(packets.size(), 5.0));
    }
    EXPECT_TRUE(stream == expected) << "the stream differs from the packets in write order";
    std::vector<WriteLog::Entry> entries = log.entries();
    expectAllWrittenInOrder(entries, packets);
    std::size_t onIoThread = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i % 12 == 0) {
            EXPECT_EQ(entries[i].thread, std::this_thread::get_id()) << "write " << i << " was not completed at once";
        }
        onIoThread += entries[i].thread == ioThread.get_id();
    }
    EXPECT_GT(onIoThread, 0u);
    EXPECT_EQ(pair.server->unsentBytes(), 0u);
}

// ------------------------------------------------------------------------------------------------
// The cap over all connections together

using testsupport::LimitsForTest;

ConnectionLimits withTotalCap(std::size_t bytes) {
    ConnectionLimits limits;
    limits.maxUnsentBytesTotal = bytes;
    return limits;
}

const std::size_t MiB = 1024 * 1024;

// A peer that does not read, reached through a connection that may or may not be shed.
struct StalledPeer {
    explicit StalledPeer(bool mayBeShed, const char* from = "127.0.0.1") : pair(from) {
        useSmallBuffers(pair);
        pair.server->setMayBeShed(mayBeShed);
    }
    // Queues bytes until about `bytes` wait: what the kernel takes at once does not count.
    void fillTo(std::size_t bytes, WriteLog& log) {
        while (pair.server->is_open() && pair.server->unsentBytes() < bytes) {
            std::size_t size = std::min<std::size_t>(bytes - pair.server->unsentBytes(), 256 * 1024);
            packets.push_back(std::string(size, 'z'));
            pair.server->write(boost::asio::buffer(packets.back()), log.handlerFor(static_cast<int>(packets.size())));
        }
    }
    std::size_t waiting() { return pair.server->unsentBytes(); }
    // The kernel's send buffer as it reports it: what it holds for the peer once bytes wait.
    std::size_t kernelBuffer() {
        boost::asio::socket_base::send_buffer_size size;
        pair.server->socket().get_option(size);
        return static_cast<std::size_t>(size.value());
    }
    bool open() { return pair.server->is_open(); }
    // Runs the finished handlers and closes the server's end.
    void end() {
        drainWithoutThread(pair, 0, 0.0);
        pair.server->close();
        drainWithoutThread(pair, 0, 0.0);
    }

    testnet::LoopbackPair pair;
    std::deque<std::string> packets;  // a deque: the written ones stay in place
};

struct ShedCase {
    const char* name;
    std::size_t clientA, link, clientB;  // bytes waiting before the write
    const char* shed;                    // which connections the write shuts down
};

// A write that would take the total past the cap shuts down the connection of a client or watcher
// with the most waiting bytes, never a link, however large; the bytes of a connection shut down no
// longer count, though its writes have not ended yet (no I/O thread runs here).
TEST(TcpConnectionTotalCap, AWritePastTheCapShedsTheClientWithTheMostWaitingBytes) {
    const ShedCase cases[] = {
        {"the larger client goes", 2 * MiB, 1 * MiB, 512 * 1024, "A"},
        {"the link is larger but stays", 1 * MiB, 2 * MiB, 512 * 1024, "A"},
        {"both clients must go for the write to fit", 1 * MiB, 2 * MiB, 1 * MiB, "AB"},
    };
    for (const ShedCase& c : cases) {
        SCOPED_TRACE(c.name);
        LimitsForTest limits(withTotalCap(c.clientA + c.link + c.clientB + 256 * 1024));
        WriteLog log;
        StalledPeer a(true), link(false), b(true);
        a.fillTo(c.clientA, log);
        link.fillTo(c.link, log);
        b.fillTo(c.clientB, log);
        ASSERT_TRUE(a.pair.server->is_open() && link.pair.server->is_open() && b.pair.server->is_open());
        EXPECT_EQ(TcpConnection::totalUnsentBytes(), a.waiting() + link.waiting() + b.waiting());

        // 512 KiB more than the cap leaves room for: the smaller client alone, in the third case,
        // would not make room enough.
        std::string big(c.clientB + 768 * 1024, 'w');
        testsupport::StdoutCapture out;
        b.pair.server->write(boost::asio::buffer(big), log.handlerFor(-1));
        std::string printed = out.text();

        std::string shed;
        if (!a.pair.server->is_open())
            shed += "A";
        if (!b.pair.server->is_open())
            shed += "B";
        EXPECT_EQ(shed, c.shed);
        EXPECT_TRUE(link.pair.server->is_open());
        std::size_t stillCounted = link.waiting() + (b.pair.server->is_open() ? b.waiting() : 0);
        EXPECT_EQ(TcpConnection::totalUnsentBytes(), stillCounted);
        EXPECT_NE(printed.find("unsent on all connections, shutting it down\n"), std::string::npos) << printed;
        drainWithoutThread(a.pair, 0, 0.0);
        drainWithoutThread(b.pair, 0, 0.0);
        drainWithoutThread(link.pair, 0, 0.0);
        a.pair.server->close();
        b.pair.server->close();
        link.pair.server->close();
        drainWithoutThread(link.pair, 0, 0.0);
    }
    EXPECT_EQ(TcpConnection::totalUnsentBytes(), 0u);
}

// Links alone never make room: their own caps bound them, and a write to one is never refused for
// the total.
TEST(TcpConnectionTotalCap, LinksAreNeverShedEvenPastTheCap) {
    LimitsForTest limits(withTotalCap(1 * MiB));
    WriteLog log;
    StalledPeer first(false), second(false);
    first.fillTo(768 * 1024, log);
    second.fillTo(768 * 1024, log);
    EXPECT_TRUE(first.pair.server->is_open());
    EXPECT_TRUE(second.pair.server->is_open());
    EXPECT_GT(TcpConnection::totalUnsentBytes(), 1 * MiB);
    first.pair.server->close();
    second.pair.server->close();
    drainWithoutThread(first.pair, 0, 0.0);
    drainWithoutThread(second.pair, 0, 0.0);
    EXPECT_EQ(TcpConnection::totalUnsentBytes(), 0u);
}

// Writes on this thread while the I/O thread completes them for peers that read slowly: the total
// never passes the cap after a write, the clients that fall furthest behind are shed, and once
// every connection has ended nothing is counted any more.
TEST(TcpConnectionTotalCapThreads, TheTotalStaysUnderTheCapWhileTheIoThreadWrites) {
    const std::size_t cap = 2 * MiB;
    LimitsForTest limits(withTotalCap(cap));
    boost::asio::io_service io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::unique_ptr<testnet::LoopbackPair>> pairs;
    for (int i = 0; i < 6; ++i) {
        pairs.emplace_back(new testnet::LoopbackPair);
        useSmallBuffers(*pairs.back());
        pairs.back()->server->setMayBeShed(true);
    }
    // The pairs' own services are not run: their servers' connections are moved onto `io`.
    std::vector<tcpConnectionPtr> servers;
    for (auto& pair : pairs) {
        tcpConnectionPtr moved = TcpConnection::create(io);
        moved->socket().assign(boost::asio::ip::tcp::v4(), pair->server->socket().release());
        moved->connected();
        moved->setMayBeShed(true);
        servers.push_back(moved);
    }
    std::thread ioThread([&] { io.run(); });
    std::atomic<bool> writing{true};
    // The even clients read, slowly; the odd ones never.
    std::thread readers([&] {
        while (writing)
            for (std::size_t i = 0; i < pairs.size(); i += 2)
                testnet::readFor(pairs[i]->client->socket(), 64 * 1024, 0.001);
    });

    const std::string packet(64 * 1024, 'q');
    WriteLog log;
    std::size_t written = 0, largestTotal = 0;
    for (int round = 0; round < 200; ++round) {
        for (const tcpConnectionPtr& server : servers) {
            server->write(boost::asio::buffer(packet), log.handlerFor(static_cast<int>(written++)));
            largestTotal = std::max(largestTotal, TcpConnection::totalUnsentBytes());
        }
    }
    writing = false;
    readers.join();
    EXPECT_LE(largestTotal, cap);
    std::size_t shed = 0;
    for (std::size_t i = 1; i < servers.size(); i += 2)
        shed += !servers[i]->is_open();
    EXPECT_GT(shed, 0u) << "a client that never reads falls behind";
    for (const tcpConnectionPtr& server : servers)
        server->close();
    EXPECT_TRUE(log.waitForCount(written, 10.0));
    EXPECT_EQ(TcpConnection::totalUnsentBytes(), 0u);
    work.reset();
    io.stop();
    ioThread.join();
}

// ------------------------------------------------------------------------------------------------
// The cap per source address

ConnectionLimits withAddressCap(std::size_t bytes) {
    ConnectionLimits limits;
    limits.maxUnsentBytesPerAddress = bytes;
    return limits;
}

const char* const kHostA = "127.0.0.2";
const char* const kHostB = "127.0.0.3";

struct AddressShedCase {
    const char* name;
    std::size_t largest, writtenTo;  // bytes waiting on host A's two client connections
    std::size_t write;               // then written to the second one
    std::size_t room;                // what host A's cap leaves free before that write
    const char* shed;                // the connections the write shuts down
};

// Host A's connections: its largest client (L) and the one written to (W); beside them a link from
// host A (K) and a client of host B (O), each holding more than either of A's clients. A write that
// takes A past its cap shuts down A's client with the most waiting, this write included, and
// nothing of another host's or any link, however large; a write that fits sheds nothing.
TEST(TcpConnectionAddressCap, AWritePastItsAddresssCapShedsOnlyThatAddresssLargestClient) {
    const AddressShedCase cases[] = {
        {"neither the one written to nor the largest overall is the address's largest", 1 * MiB, 256 * 1024,
         384 * 1024, 128 * 1024, "L"},
        {"the one written to is the largest once its write is in", 512 * 1024, 256 * 1024, 512 * 1024, 128 * 1024,
         "W"},
        {"a write that fits sheds nothing", 1 * MiB, 256 * 1024, 64 * 1024, 128 * 1024, ""},
    };
    for (const AddressShedCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLog log;
        StalledPeer largest(true, kHostA), writtenTo(true, kHostA), link(false, kHostA), other(true, kHostB);
        const std::size_t cap =
            c.largest + largest.kernelBuffer() + c.writtenTo + writtenTo.kernelBuffer() + c.room;
        LimitsForTest limits(withAddressCap(cap));
        largest.fillTo(c.largest, log);
        writtenTo.fillTo(c.writtenTo, log);
        link.fillTo(3 * MiB, log);
        other.fillTo(c.largest + c.writtenTo, log);  // the most of any client, within its own host's cap
        ASSERT_TRUE(largest.open() && writtenTo.open() && link.open() && other.open());

        std::string bytes(c.write, 'w');
        testsupport::StdoutCapture out;
        writtenTo.pair.server->write(boost::asio::buffer(bytes), log.handlerFor(-1));
        std::string printed = out.text();

        std::string shed;
        if (!largest.open())
            shed += "L";
        if (!writtenTo.open())
            shed += "W";
        if (!link.open())
            shed += "K";
        if (!other.open())
            shed += "O";
        EXPECT_EQ(shed, c.shed);
        EXPECT_EQ(printed.find("unsent from its address, shutting it down\n") != std::string::npos, *c.shed != '\0')
            << printed;
        for (StalledPeer* peer : {&largest, &writtenTo, &link, &other})
            peer->end();
    }
    EXPECT_EQ(TcpConnection::totalUnsentBytes(), 0u);
}

// An address holds each client's queue plus its kernel buffer while bytes wait, and nothing of a
// connection with none waiting, of a link, or of one shut down, closed, or taken as a link since.
TEST(TcpConnectionAddressCap, AnAddressHoldsItsWaitingClientsQueuesAndKernelBuffers) {
    const auto hostA = boost::asio::ip::make_address(kHostA);
    WriteLog log;
    StalledPeer first(true, kHostA), second(true, kHostA), third(true, kHostA), link(false, kHostA), idle(true, kHostA);
    EXPECT_EQ(TcpConnection::unsentBytesOfAddress(hostA), 0u);
    first.fillTo(100 * 1024, log);
    second.fillTo(50 * 1024, log);
    third.fillTo(70 * 1024, log);
    link.fillTo(200 * 1024, log);
    const std::size_t firstHolds = first.waiting() + first.kernelBuffer();
    const std::size_t secondHolds = second.waiting() + second.kernelBuffer();
    const std::size_t thirdHolds = third.waiting() + third.kernelBuffer();
    EXPECT_EQ(TcpConnection::unsentBytesOfAddress(hostA), firstHolds + secondHolds + thirdHolds);
    EXPECT_EQ(TcpConnection::unsentBytesOfAddress(boost::asio::ip::make_address(kHostB)), 0u);

    first.pair.server->shutdown();
    EXPECT_EQ(TcpConnection::unsentBytesOfAddress(hostA), secondHolds + thirdHolds);
    third.pair.server->setMayBeShed(false);  // a neighbour's login taken on it
    EXPECT_EQ(TcpConnection::unsentBytesOfAddress(hostA), secondHolds);
    // Once its reader has taken everything, the second holds nothing any more.
    std::size_t all = 0;
    for (const std::string& packet : second.packets)
        all += packet.size();
    EXPECT_EQ(drainWithoutThread(second.pair, all, 5.0).size(), all);
    EXPECT_EQ(TcpConnection::unsentBytesOfAddress(hostA), 0u);
    for (StalledPeer* peer : {&first, &second, &third, &link, &idle})
        peer->end();
}

// ------------------------------------------------------------------------------------------------
// Clients whose bytes the kernel no longer takes

ConnectionLimits withStallLimit(uint64_t ms) {
    ConnectionLimits limits;
    limits.stalledSendMs = ms;
    return limits;
}

uint64_t msSince(uint64_t startMs) { return connectionClockMs() - startMs; }

// A client with bytes queued of which the kernel took none for the limit is shut down, and only
// then; one whose reader took some meanwhile counts from then; one with nothing queued, and a
// link, are never stalled.
TEST(TcpConnectionStalled, AClientWhoseBytesTheKernelTakesNoneOfForTheLimitIsShutDown) {
    const uint64_t limit = 1000;
    LimitsForTest limits(withStallLimit(limit));
    WriteLog log;
    StalledPeer never(true), reads(true), link(false), quiet(true);
    const uint64_t start = connectionClockMs();
    never.fillTo(256 * 1024, log);
    reads.fillTo(256 * 1024, log);
    link.fillTo(256 * 1024, log);
    std::vector<tcpConnectionPtr> scratch;

    // A third of the way, the reader takes some; its completions run, as the I/O thread runs them.
    while (msSince(start) < limit / 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(drainWithoutThread(reads.pair, 16 * 1024, 0.3).size(), 0u);
    EXPECT_EQ(TcpConnection::shutDownStalled(connectionClockMs(), scratch), 0u);
    ASSERT_LT(msSince(start), limit) << "too slow a machine for this test's limit";

    while (msSince(start) < limit + 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string printed;
    {
        testsupport::StdoutCapture out;
        EXPECT_EQ(TcpConnection::shutDownStalled(connectionClockMs(), scratch), 1u);
        printed = out.text();
    }
    EXPECT_FALSE(never.open());
    EXPECT_TRUE(reads.open()) << "its reader took bytes about " << 2 * limit / 3 << " ms ago";
    EXPECT_TRUE(link.open());
    EXPECT_TRUE(quiet.open());
    EXPECT_NE(printed.find("bytes unsent for"), std::string::npos) << printed;
    EXPECT_NE(printed.find("none taken, shutting it down"), std::string::npos) << printed;
    EXPECT_TRUE(scratch.empty()) << "it holds no connection between looks";
    for (StalledPeer* peer : {&never, &reads, &link, &quiet})
        peer->end();
}

// Reads what the peer sends until the stream ends; the error that ended it (eof for an orderly
// end, connection_reset when the other side reset it), or timed_out.
error_code howTheStreamEnds(boost::asio::ip::tcp::socket& socket, double timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return boost::asio::error::eof;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return error_code(errno, boost::system::system_category());
    }
    return boost::asio::error::timed_out;
}

// A connection shut down for its unsent bytes is reset when it closes: the kernel drops what it
// still held for the peer at once, instead of an orphaned socket keeping it for a peer that may
// never read; a plain shutdown still ends the stream in order.
TEST(TcpConnection, AConnectionShutForItsUnsentBytesIsResetWhenItCloses) {
    const struct {
        const char* name;
        std::function<void(TcpConnection&)> shut;
        error_code peerSees;
    } cases[] = {
        {"over its own cap", [](TcpConnection& c) {
             std::string more(connectionLimits().maxUnsentBytesPerConnection, 'o');
             c.write(boost::asio::buffer(more), [](const error_code&, std::size_t) {});
         }, boost::asio::error::connection_reset},
        {"shut down for idleness", [](TcpConnection& c) { c.shutdownDiscardingUnsent(); },
         boost::asio::error::connection_reset},
        {"stalled", [](TcpConnection&) {
             LimitsForTest limits(withStallLimit(100));
             std::vector<tcpConnectionPtr> scratch;
             const uint64_t now = connectionClockMs();
             TcpConnection::shutDownStalled(now, scratch);  // the first look notes what the kernel holds
             TcpConnection::shutDownStalled(now + 100, scratch);
         }, boost::asio::error::connection_reset},
        {"a plain shutdown", [](TcpConnection& c) { c.shutdown(); }, boost::asio::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLog log;
        StalledPeer peer(true);
        peer.fillTo(64 * 1024, log);
        {
            testsupport::StdoutCapture quiet;
            c.shut(*peer.pair.server);
        }
        ASSERT_FALSE(peer.open());
        peer.end();
        EXPECT_EQ(howTheStreamEnds(peer.pair.client->socket(), 5.0), c.peerSees);
    }
}

}  // namespace

// The start-up connect blocks, but never past its limit: a refused port fails at once, and a peer
// that drops every SYN (a host that went away) fails with timed_out when the limit is up instead of
// when the kernel gives up, minutes later.
TEST(TcpConnection, ConnectWithinFailsAtItsLimitOnAPeerThatNeverAnswers) {
    peers::SilentListener silent;
    const struct {
        const char* name;
        int port;
        boost::system::error_code error;
        double atLeast, atMost;
    } cases[] = {
        {"a port nobody listens on", testsupport::freePort(), boost::asio::error::connection_refused, 0, 0.3},
        {"a peer that drops every SYN", silent.port(), boost::asio::error::timed_out, 0.3, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_service io;
        tcpConnectionPtr connection = TcpConnection::create(io);
        const auto start = std::chrono::steady_clock::now();
        try {
            connection->connectWithin(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(c.port)),
                300);
            ADD_FAILURE() << "connected";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), c.error) << e.what();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, c.atLeast);
        if (testsupport::kTimingAssertions) {
            EXPECT_LE(took, c.atMost);
        }
        EXPECT_FALSE(connection->socket().is_open()) << "a failed connect leaves no descriptor behind";
    }
}

// The kernel takes bytes from a connection's queue only once much of its own buffer is free: a peer
// that reads meanwhile shows only in what the kernel still holds for it. No I/O thread runs here, so
// the queues never move. A client whose reader takes some of the kernel's bytes before each look
// up to one, then stops, is shut down a limit after that look; one whose reader takes none, a limit
// after its bytes began to wait. The looks come half a limit apart, on a clock ahead of the real one.
TEST(TcpConnectionStalled, WhatTheKernelPassesOnToTheReaderCountsAsProgress) {
    const uint64_t limit = 300, lastRead = 600;
    LimitsForTest limits(withStallLimit(limit));
    WriteLog log;
    StalledPeer reads(true), never(true);
    // Room in the kernel for what the reader takes at every look.
    reads.pair.server->socket().set_option(boost::asio::socket_base::send_buffer_size(256 * 1024));
    reads.fillTo(64 * 1024, log);
    never.fillTo(64 * 1024, log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the kernels have passed on what fits
    const uint64_t start = connectionClockMs();
    std::vector<tcpConnectionPtr> scratch;
    uint64_t readsShutAt = 0, neverShutAt = 0;
    for (uint64_t at = 0; at <= lastRead + 2 * limit; at += limit / 2) {
        if (at <= lastRead) {
            ASSERT_TRUE(testnet::readUntilTheSenderPassesOn(reads.pair.client->socket(), reads.pair.server->socket()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // what the read set moving has moved
        }
        ASSERT_EQ(reads.waiting(), 64 * 1024u) << "the queue moved";
        {
            testsupport::StdoutCapture quiet;
            TcpConnection::shutDownStalled(start + at, scratch);
        }
        if (!never.open() && neverShutAt == 0)  // never at the first look, which only notes the kernel's
            neverShutAt = at;
        if (!reads.open()) {
            readsShutAt = at;
            break;
        }
    }
    EXPECT_EQ(neverShutAt, limit);
    EXPECT_GE(readsShutAt, lastRead + limit);
    EXPECT_LE(readsShutAt, lastRead + limit + limit / 2);
    reads.end();
    never.end();
}
