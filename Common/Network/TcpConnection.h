#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class CommEndpoint;

// One TCP connection: the socket, a mutex, a closed flag, the peer's address and a write queue.
//
// The connection is shared by pointer between its peer (`CommEndpoint`), the events received on it
// and the completion handlers of its pending operations, so it is never freed while an operation is
// pending and its address is never reused while anyone still refers to it. The main thread starts
// writes and asks for the peer's address while the I/O thread reads and closes: every call that
// starts an operation on the socket, closes it or shuts it down holds the mutex, and the peer's
// address is remembered once at connection time so a look-up never asks a socket another thread is
// closing.
//
// Writes are queued: at most one is in flight and the others wait in order, so the packets of one
// peer never interleave on the stream. A write that finds nothing queued is first tried at once on
// the calling thread with a non-blocking send; only what the kernel does not take then is queued and
// goes the asynchronous way. This spares the usual case (the peer keeps up) the hand-over to the I/O
// thread. A peer that stops reading cannot make the queue grow without bound: a write that would take
// the unsent bytes past MAX_UNSENT_BYTES shuts the connection down. Its pending read then fails and
// the connection goes the normal closed-connection way.
class TcpConnection : public boost::enable_shared_from_this<TcpConnection> {
public:
    enum { MAX_UNSENT_BYTES = 4 * 1024 * 1024 };

    // Called with the error and the bytes transferred. A write's handler runs exactly once, also when
    // the write never started because the connection was closed, shut down or over its limit; this is
    // where the caller releases the bytes and counts the traffic. A write that the kernel took whole
    // at once, or that failed at once, has its handler run on the calling thread before write()
    // returns (with no lock held, so it may write again); every other handler runs on the I/O thread.
    // Handlers must not throw.
    typedef std::function<void(const boost::system::error_code&, std::size_t)> CompletionHandler;

    static boost::shared_ptr<TcpConnection> create(boost::asio::io_service& ioService);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // For accepting or connecting, before the connection is shared with another thread.
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // To be called once the socket is connected: remembers the peer's address.
    void connected();
    // Opens the socket and connects it to `peer`, blocking the caller for at most `timeoutMs`
    // milliseconds, then remembers the peer's address. For start-up only, before frames run: once
    // they run, connects go through ConnectAttempt. Raises the network library's system error on
    // failure (timed_out when the time is up).
    void connectWithin(const boost::asio::ip::tcp::endpoint& peer, int timeoutMs);
    // Opens the socket and starts connecting it to `peer` without waiting; the handler runs on the
    // I/O thread with the outcome (operation_aborted once the connection was closed meanwhile) and
    // keeps the connection alive until then. connected() is the caller's to call.
    void asyncConnect(const boost::asio::ip::tcp::endpoint& peer,
                      std::function<void(const boost::system::error_code&)> handler);

    // The peer's address as remembered by connected() (0.0.0.0:0 before); safe on any thread.
    boost::asio::ip::tcp::endpoint peerAddress() const;
    // False once the connection was closed or shut down.
    bool is_open() const;

    // Closes the socket, which aborts its pending operations. Idempotent.
    void close();
    // Ends both directions but keeps the descriptor until close(): the pending read fails, so the
    // reader's normal error path closes the connection.
    void shutdown();

    // Starts one read of whatever has arrived into `buffer`; the handler runs on the I/O thread and
    // keeps the connection alive until then.
    void asyncReadSome(const boost::asio::mutable_buffer& buffer, CompletionHandler handler);

    // Sends `bytes` at once when nothing is queued and the kernel takes them, else queues the rest
    // behind the writes already queued. The bytes must stay valid until the handler has run; the
    // caller must not touch them after write() returns if the handler releases them.
    void write(const boost::asio::const_buffer& bytes, CompletionHandler handler);

    // Bytes queued and not yet written, the write in flight included.
    std::size_t unsentBytes() const;

    // Main thread only. The peer that took this connection last and still holds it, kept true by
    // CommEndpoint, so a TCP event finds its sender without searching the peers; NULL for none.
    CommEndpoint* holder = nullptr;
    // A connection takes at most one First login in its life.
    bool tookFirstLogin = false;

private:
    struct PendingWrite {
        boost::asio::const_buffer bytes;
        CompletionHandler handler;
        std::size_t written;
    };
    struct FinishedWrite {
        CompletionHandler handler;
        boost::system::error_code error;
        std::size_t written;
    };

    explicit TcpConnection(boost::asio::io_service& ioService);
    bool sendAtOnceLocked(const boost::asio::const_buffer& bytes, std::size_t& written,
                          boost::system::error_code& error);
    void startWriteLocked();
    void handleWrite(const boost::system::error_code& error, std::size_t bytes);
    void failQueuedLocked(const boost::system::error_code& error, std::deque<FinishedWrite>& finished);
    void shutdownLocked();
    void postFailure(CompletionHandler handler, const boost::system::error_code& error);

    mutable boost::mutex mutex_;
    boost::asio::ip::tcp::socket socket_;
    std::atomic<bool> closed_;
    boost::asio::ip::tcp::endpoint peerAddress_;
    std::deque<PendingWrite> writeQueue_;  // the front one is in flight
    std::size_t unsentBytes_;
};

typedef boost::shared_ptr<TcpConnection> tcpConnectionPtr;
