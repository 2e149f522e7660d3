#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class CommEndpoint;
class UnsentBudget;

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
// the unsent bytes past ConnectionLimits::maxUnsentBytesPerConnection shuts the connection down. Its
// pending read then fails and the connection goes the normal closed-connection way.
//
// Many such peers together cannot either. The bytes waiting over all connections are counted, and
// a write that would take them past ConnectionLimits::maxUnsentBytesTotal first shuts down the
// connections with the most waiting bytes among those that may be shed (setMayBeShed: a client's or
// a watcher's, never a link to a neighbour or the coordinator), as if each were over its own limit.
// Nor can one host's: what the client and watcher connections of one source address hold unsent
// (each one's queue plus, while it has bytes queued, its kernel send buffer, which is full then) is
// counted per address, and a write that leaves them past ConnectionLimits::maxUnsentBytesPerAddress
// shuts down the address's connection with the most, this write's bytes included, until the rest
// fit. A client or watcher connection with bytes queued of which the kernel has taken none for
// ConnectionLimits::stalledSendMs, and of whose own the kernel passed none on, is shut down by
// shutDownStalled. A connection's bytes stop counting once it is shut down or closed. Every
// connection shut down for its unsent bytes (and the idle ones, shutdownDiscardingUnsent) is closed
// with a reset, so the kernel drops what it still holds for the peer instead of keeping it in an
// orphaned socket.
class TcpConnection : public boost::enable_shared_from_this<TcpConnection> {
public:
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
    // True once it is not open, or its peer has closed or reset it, even while bytes it sent before
    // are still unread. Asks the socket without reading it; any thread.
    bool peerHasClosed();
    // The same question for many connections at once, with one poll() over their descriptors: the
    // connections that have closed in that sense are appended to `closed`. Any thread.
    static void collectClosed(const std::vector<boost::shared_ptr<TcpConnection>>& connections,
                              std::vector<boost::shared_ptr<TcpConnection>>& closed);

    // Closes the socket, which aborts its pending operations. Idempotent.
    void close();
    // Keeps `hold`, beside any held before, until the descriptor closes (close() or the
    // connection's end), then lets go of it: a shutdown keeps the descriptor, and so the hold. On a
    // connection already closed it is let go of at once.
    void holdUntilClosed(std::shared_ptr<void> hold);
    // Keeps `place`, its place in its address's share, until letGoOfPlace or setMayBeShed(false),
    // or the connection's end; unlike the holds above, a close keeps it. Any thread.
    void holdPlace(std::shared_ptr<void> place);
    void letGoOfPlace();
    // Ends both directions but keeps the descriptor until close(): the pending read fails, so the
    // reader's normal error path closes the connection.
    void shutdown();
    // The same, and its close then resets the connection: what the kernel still holds for the peer
    // is dropped at once instead of waiting in an orphaned socket for a peer that may never read it.
    void shutdownDiscardingUnsent();
    // Closes with a reset: the kernel keeps nothing of the connection, and the peer learns at once.
    void closeDiscardingUnsent();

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
    // When its last login was handled (connectionClockMs); whether it has had one.
    uint64_t lastLoginMs = 0;
    bool hasLoggedIn = false;
    // Main thread only. A link between neighbouring region servers that the neighbour has taken:
    // its ServerWelcome arrived here on it, or this server took the neighbour's NearServer login on
    // it. Until then the other side may have refused the login and would ignore what comes.
    bool takenAsLink = false;

    // Whether the caps over all connections and per address may hold this one back (the unsent
    // bytes' caps shut it down, the stall check too, the received bytes' cap pause its reading):
    // true from its accept (the acceptor sets it) until a neighbour's login is taken on it (that
    // login clears it), false (the default) for the connections the server opens itself
    // (coordinator, neighbours). Clearing it also lets go of its place in its address's share
    // (holdPlace): a link counts in the total of descriptors alone. Any thread.
    void setMayBeShed(bool mayBeShed);
    bool mayBeShed() const { return mayBeShed_; }

    // The bytes waiting to be written over all open connections; any thread.
    static std::size_t totalUnsentBytes();
    // What the client and watcher connections of `address` hold unsent, their kernel send buffers
    // included; any thread.
    static std::size_t unsentBytesOfAddress(const boost::asio::ip::address& address);
    // Shuts down the client and watcher connections that have had bytes queued for
    // ConnectionLimits::stalledSendMs up to `nowMs` (connectionClockMs) while the kernel took none
    // of them and passed none of its own on to the peer: their peers read nothing. Costs one look
    // (a lock and an ioctl) at each connection with bytes queued, nothing per write; looks a second
    // apart see a peer that reads at all. `scratch` is a buffer reused between calls. Returns how
    // many it shut down; any thread.
    static std::size_t shutDownStalled(uint64_t nowMs, std::vector<boost::shared_ptr<TcpConnection>>& scratch);

    // Since when no player, watcher or region has held this connection (connectionClockMs): set when
    // it is accepted and when a peer lets go of it but leaves it open. The idle check closes it once
    // this is long enough ago and still no peer holds it. Any thread.
    void markUnbound(uint64_t nowMs) { unboundSinceMs_ = nowMs; }
    uint64_t unboundSinceMs() const { return unboundSinceMs_; }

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
    void shutdownDiscardingLocked();
    void discardUnsentOnCloseLocked();
    // A cap on what a group of connections holds unsent, and how its lines are printed: over all
    // connections, and over the clients of one address.
    struct GroupCap;
    static const GroupCap kOnAllConnections, kFromItsAddress;
    // Shuts the connection down for having too many bytes waiting, with a line saying so: over its
    // own limit when `cap` is null, else the largest part of the `groupBytes` its group holds.
    void shutDownOverLimitLocked(const GroupCap* cap, std::size_t groupBytes);
    // Shuts down the connections of `group` that may be shed, the one with the most bytes in
    // `budget` first, until `adding` more fit under `limit`, or none is left to shed. Takes their
    // locks: never called with one held.
    static void makeRoom(UnsentBudget& budget, uint32_t group, std::size_t limit, std::size_t adding,
                         const GroupCap& cap);
    // Bytes that wait from now on, or no longer wait.
    void addQueuedLocked(std::size_t bytes);
    void removeWrittenLocked(std::size_t bytes);
    // Brings what this connection counts in the unsent budgets in line with its state.
    void recountLocked();
    std::size_t sendBufferLocked();
    bool shutDownIfStalled(uint64_t nowMs, uint64_t limitMs);
    void postFailure(CompletionHandler handler, const boost::system::error_code& error);
    // The descriptor to ask about the peer, or -1 once this side has closed or shut it down or
    // before it was ever opened.
    int descriptorToAsk();

    mutable boost::mutex mutex_;
    // Declared before the socket, so that at the connection's end it is let go of after the
    // descriptor has closed.
    std::vector<std::shared_ptr<void>> closeHolds_;
    std::shared_ptr<void> place_;
    boost::asio::ip::tcp::socket socket_;
    std::atomic<bool> closed_;
    boost::asio::ip::tcp::endpoint peerAddress_;
    std::deque<PendingWrite> writeQueue_;  // the front one is in flight
    std::size_t unsentBytes_;
    uint32_t addressGroup_;   // the peer's IPv4 address, its group in the per-address budget
    bool inTotal_;            // whether it counts in the budget over all connections
    bool inAddressBudget_;    // whether it counts in its address's budget
    bool sendBufferRead_;
    std::size_t sendBuffer_;  // the kernel's send buffer, once read
    // What the kernel held unsent or unacknowledged at the last look for stalls; -1 before one.
    int lastInKernel_;
    // When the kernel last took bytes of it or passed some on, or its bytes began to wait
    // (connectionClockMs).
    uint64_t lastTakenMs_;
    std::atomic<bool> mayBeShed_;
    std::atomic<uint64_t> unboundSinceMs_;
};

typedef boost::shared_ptr<TcpConnection> tcpConnectionPtr;
