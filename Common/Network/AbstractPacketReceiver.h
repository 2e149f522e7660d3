#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "Common/Debug/LogLimiter.h"
#include "Common/Network/NetworkEvent.h"
#include "Common/Network/ReceiveBudgets.h"
#include "Common/Network/TcpConnection.h"

class MessageDispatcher;

// The receive side of the networking layer.
//
// On the I/O thread it keeps one receive running on the process's UDP socket (Network::udp_socket)
// and one on every TCP connection handed to it, cuts what arrives into frames and parses them. The
// first Ping of a datagram is answered at once with a bare Pong frame, sent without waiting and
// without any lock the game thread takes: with no room in the socket the Pong is dropped, so a full
// socket never stalls reception nor the game thread's own sends. Later Pings of the same datagram
// get no answer, so one datagram never brings back more than one. A Pong is only a latency sample
// for the ping ring (Logger::received_latency_serial). Every other event is queued: datagram
// events in a ring of UDP_QUEUE_CAPACITY events, in which the newest overwrites the oldest when it
// is full, and TCP events in a queue of their connection's, each kind under its own mutex.
// One datagram source address is charged at most maxDatagramEventsPerSource frames between two
// drains, its Pings and Pongs included: a datagram is charged for all its frames, counted by their
// headers, before it is parsed, and one that does not fit whole is dropped unparsed, and counted
// (droppedDatagrams). An event overwritten in the ring gives its charge back.
//
// Once a frame the main thread drains both (dispatch), datagrams first, through the message
// dispatcher, so every handler runs on the main thread. The TCP drain serves the source addresses
// in turn, and each address's connections in turn, resuming the next drain where this one stopped.
// From one address's client connections a drain takes at most maxDrainEventsPerAddress events and
// maxDrainBytesPerAddress bytes; the connections of links (TcpConnection::mayBeShed false) are
// taken whole, whatever their address. The drain takes its events out under the mutex and runs the
// handlers without it, so the I/O thread never waits for a handler. A handler that returns false
// drops the rest of its own connection's events taken in this drain. What a drain leaves waits in
// order for the next one; nothing is dropped, and the drain's cost grows with what it takes only.
//
// Every event counts as heldBytes (its frame's wire bytes plus a share for its objects). The TCP
// queues are bounded by back-pressure, never by dropping: a connection reads while its events
// waiting (maxQueuedEventsPerConnection) and their bytes with its incomplete frame
// (maxQueuedBytesPerConnection) leave room; each read asks for the rest of the frame in progress
// plus MIN_FRAME_BYTES for each further event that fits, at most max_length, so it passes neither.
// The events queued since the last drain took its share, over all connections, are capped too
// (maxQueuedBytesTotal): events the drain leaves or holds leave that total and count, with every
// other waiting event of their address's client connections, in their address's backlog
// (maxQueuedBytesPerAddress). While either is at its cap, a client connection
// (TcpConnection::mayBeShed) of the total, or of that address, pauses before its next read; a link
// never does. Reads in flight count in neither, so the total and an address's backlog may each be
// passed by one read per connection, or by the frame that read completes. An incomplete frame's
// storage is reserved to the length its header announces: what no drain frees is one frame per
// connection at most.
//
// After a First or Additional login the connection reads nothing more until the drain has handed
// that login out. A login the dispatcher may not handle now (MessageDispatcher::Delivery::
// LoginWaits) is held: its connection's events stay queued behind it, and later drains offer it
// again first, before the address's other events; while one of an address's logins is held, its
// other logins wait behind it without being offered; one offered that waits again goes to the back
// of its address's held logins, so one connection's wait (its gap since its last login) never
// holds the address's others for long. A held login handed out counts in its address's share of
// the drain. A neighbour's login never waits and never stops the reading.
//
// A drain resumes only the paused connections whose events it took, and those paused by a cap
// over many connections (the total, an address's backlog) once that cap leaves room. Pausing and
// resuming are decided under the TCP mutex, so no resume is lost. A paused connection has no read
// outstanding that could fail, so while any is paused a timer on the I/O thread asks them all,
// PAUSED_POLL_MS apart and with one poll() that reads nothing, whether their peer has closed or
// reset them or this side has shut them down. A client connection found so, and any connection
// shut down here, is closed through handleTCPError as a failed read would be: its unread bytes and
// incomplete frame are dropped, its closed-connection event is queued behind its earlier events,
// and its descriptor is given back within a second. A link paused by its limits alone is resumed
// by the next drain and reads up to its close, losing nothing a departing neighbour sent.
class AbstractPacketReceiver {
public:
    // The size of every receive buffer, UDP and TCP. A longer datagram is cut to this length.
    enum { max_length = 2048 };
    enum { UDP_QUEUE_CAPACITY = 5000 };

    // Sends one datagram if the socket takes it without waiting: the bytes sent, or 0 with `error`
    // set (would_block or no_buffer_space when there is no room). The same shape as the message
    // senders' immediate send (MessageSender::sendWithoutWaiting, the default).
    typedef std::size_t (*DatagramSend)(boost::asio::ip::udp::socket& socket, const std::string& datagram,
                                        const boost::asio::ip::udp::endpoint& to, boost::system::error_code& error);
    // Test seam: replaces the send of every receiver's Pongs; any thread.
    static void setPongSendForTest(DatagramSend send);

    // Starts the UDP receive on Network::udp_socket, which must already be open and bound. Its
    // handler refers to this object, so a subclass does whatever may fail before this runs: a
    // construction that failed afterwards would leave the handler to run on freed memory.
    explicit AbstractPacketReceiver(boost::asio::io_service* io_service);
    // The receiver lives as long as the process; the destructor exists for tests, which stop the
    // I/O service first.
    virtual ~AbstractPacketReceiver();

    AbstractPacketReceiver(const AbstractPacketReceiver&) = delete;
    AbstractPacketReceiver& operator=(const AbstractPacketReceiver&) = delete;

    // Starts the next receive on the process's UDP socket; its completion runs handleUDPReceive.
    void asyncReceive(boost::asio::ip::udp::socket* udp_socket);
    // Starts the next read on a connected TCP connection; its completion runs handleTCPReceive.
    // Whoever accepts or opens a connection calls this once; the receiver keeps it reading. A
    // connection over a limit, or behind a login not yet handed out, is paused instead.
    void asyncReceive(const tcpConnectionPtr& tcp_socket);

    // Completion of a TCP read (I/O thread): frames are queued in order; bytes of an incomplete
    // frame wait for the next read. A failed read, the peer's close included, goes to handleTCPError
    // and ends the reading of that connection; so does a read on a connection that was shut down.
    virtual void handleTCPReceive(const boost::system::error_code& error, const char* data, std::size_t bytes_recvd,
                                  const tcpConnectionPtr& tcp_socket);
    // Closes the connection, drops its pending bytes and queues a ClosedConnection event carrying it,
    // behind every event of its earlier reads.
    virtual void handleTCPError(const boost::system::error_code& error, const tcpConnectionPtr& socket);
    // Completion of a UDP receive (I/O thread): the 4-byte qport, then whole frames.
    virtual void handleUDPReceive(const boost::system::error_code& error, const char* data, std::size_t bytes_recvd,
                                  boost::asio::ip::udp::socket* udp_socket);

    // Append one event to a queue; any thread. A TCP event counts against its connection's limits.
    void addUDPNetworkEvent(const networkEventPtr& event);
    void addTCPNetworkEvent(const networkEventPtr& event);

    // Events of that connection queued or held; any thread.
    std::size_t queuedEventsOf(const tcpConnectionPtr& connection);
    // Bytes of that connection held here: its queued and held events' heldBytes and its incomplete
    // frame; any thread.
    std::size_t queuedBytesOf(const tcpConnectionPtr& connection);
    // The heldBytes of the events queued since the last drain took its share, over all
    // connections; any thread.
    std::size_t queuedBytesTotal();
    // The heldBytes of the events queued or held for the client connections of that address; any
    // thread.
    std::size_t queuedBytesOfAddress(const boost::asio::ip::address& address);
    // TCP events queued (not held) over all connections, and those of one event type; any thread.
    std::size_t queuedTcpEvents();
    std::size_t queuedTcpEventsOfType(int eventType);
    // Calls `visit` with every queued TCP event, under the queue's mutex: it must not queue.
    void forEachQueuedTcpEvent(const std::function<void(const networkEventPtr&)>& visit);
    // Takes every queued TCP event out, oldest first within each connection, without handing it
    // to a dispatcher, as a drain without budgets would; the connections resume. For tests and
    // harnesses; main thread.
    void takeQueuedTcpEvents(std::vector<networkEventPtr>& taken);
    // Datagrams dropped unparsed because their source held its share of the ring; any thread.
    uint64_t droppedDatagrams() const { return droppedDatagrams_.load(); }
    // Whether that connection's reading waits (for a drain, or for the close poll); any thread.
    bool isPaused(const tcpConnectionPtr& connection);
    // Whether a login of that connection waits in the drain; any thread.
    bool holdsLoginOf(const tcpConnectionPtr& connection);

    // Main thread, once a frame: hands the queued UDP events, then the TCP events this drain
    // takes, to the dispatcher, each queue's oldest first. A UDP handler that returns false drops
    // the rest of the UDP queue; a TCP handler that does drops the rest of its connection's events
    // taken in this drain.
    void dispatch(MessageDispatcher* dispatcher);

    boost::asio::io_service* io_service_;
    // The source of the datagram being received: only one UDP receive is outstanding at a time.
    boost::asio::ip::udp::endpoint sender_endpoint_;
    // Per connection, the received bytes that do not form a complete frame yet; I/O thread only.
    std::unordered_map<TcpConnection*, std::string> restTcpBuffer;
    boost::circular_buffer<networkEventPtr> udp_buffer1_;
    boost::mutex udp_mutex_;
    boost::mutex tcp_mutex_;

    // How often the paused connections are asked whether they have closed, in milliseconds.
    enum { PAUSED_POLL_MS = 250 };

private:
    // The smallest frame: its length and its type byte. A read of 3 * n bytes beyond the frame in
    // progress completes at most n more frames.
    enum { MIN_FRAME_BYTES = 3 };

    // What became of an event handed to the dispatcher.
    enum class Outcome { Handled, StopQueue, Held };
    // Why a connection's reading waits: what lets it read again.
    enum class PauseReason { OwnLimits, Login, Total, AddressBacklog };

    struct Source;
    enum : std::size_t { NOT_PAUSED = static_cast<std::size_t>(-1) };
    // One connection's queue and what it holds here (under tcp_mutex_). Its events wait in
    // `events` until a drain takes them; `waiting` and `bytes` also count those a drain has
    // taken and not yet released, and those held behind its login.
    struct Inbox {
        tcpConnectionPtr connection;  // null for events queued without one
        Source* source = nullptr;
        std::deque<networkEventPtr> events;
        std::size_t waiting = 0;          // its events queued, held or being handed out
        std::size_t bytes = 0;            // their heldBytes
        std::size_t inBacklog = 0;        // of those, counted in its address's backlog
        std::size_t restBytes = 0;        // its incomplete frame, as far as it has come
        std::size_t restFrameBytes = 0;   // the length that frame's header announces; 0 while unknown
        std::size_t undecidedLogins = 0;  // its First and Additional logins not yet handed out
        bool scheduled = false;           // in a ring of connections with events to take
        bool held = false;                // its login waits: it is in its source's held list
        std::size_t pausedAt = NOT_PAUSED;  // its place in paused_
        PauseReason pauseReason = PauseReason::OwnLimits;
    };
    // The client connections of one source address (under tcp_mutex_).
    struct Source {
        std::size_t key = 0;
        AddressBacklog backlog;
        std::deque<Inbox*> ready;  // connections with events to take, in turn
        std::deque<Inbox*> held;   // connections whose login waits, in the order they began to
        bool scheduled = false;    // in readySources_
        std::size_t inboxes = 0;
        std::vector<tcpConnectionPtr> pausedByBacklog;
        uint64_t loginWaitedInDrain = 0;  // main thread: the drain in which one of its logins waited
        uint64_t releasedInDrain = 0;     // the drain whose release visited it last
    };
    // The events one drain took from one connection, taken_[begin, end). Those from `keptFrom` on
    // go back to the front of its queue, held behind its login.
    struct Chunk {
        Inbox* inbox;
        std::size_t begin, end, keptFrom;
        bool fromHeld;
        bool offeredAndWaited;  // its login was offered to the dispatcher and waits again
    };

    void getUDPPackets(MessageDispatcher* dispatcher);
    void getTCPPackets(MessageDispatcher* dispatcher);
    // Runs the handler of one event; what it throws is logged.
    Outcome handOut(const networkEventPtr& event, MessageDispatcher* dispatcher);

    // The drain's take (under tcp_mutex_): the links' events whole, then from each source address
    // in turn its held connections and its connections in turn, within its allowance.
    void takeLocked();
    void takeFromSourceLocked(Source& source);
    // Moves the events of one connection into taken_ as far as both the address's allowance and the
    // connection's turn let them (all of a link's), as one chunk if any was taken.
    void takeChunkLocked(Inbox& inbox, DrainAllowance& allowance, bool fromHeld,
                         DrainAllowance turn = DrainAllowance::unlimited());
    // Hands out one chunk's events in order, until one is held or its handler fails.
    void handOutChunk(Chunk& chunk, MessageDispatcher* dispatcher);
    // The end of a drain (takes tcp_mutex_): what was handed out or dropped no longer counts, what
    // was held goes back to its queue, and the connections that may read again resume.
    void releaseAndResume();
    void settleChunkLocked(const Chunk& chunk);
    // `atFront`: it keeps its place ahead of the held logins not offered in this drain.
    void putBackHeldLocked(const Chunk& chunk, bool atFront);
    // One event leaves its connection's counts and its address's backlog (tcp_mutex_ held).
    void releaseLocked(Inbox& inbox, const NetworkEvent& event);
    void scheduleLocked(Inbox& inbox);
    void scheduleSourceLocked(Source& source);
    // The connections paused by a cap over many connections, once it leaves room, go to resuming_.
    void resumeUnderSharedCapsLocked(Source& source);

    // The connection's entry, made on first use; the entry of events without a connection for null.
    Inbox& inboxLocked(const tcpConnectionPtr& connection);
    Inbox* findInboxLocked(const TcpConnection* connection);
    void forgetIfDoneLocked(Inbox& inbox);
    static bool isClient(const Inbox& inbox) { return inbox.connection && inbox.connection->mayBeShed(); }

    // Takes the qport off a datagram and handles its frames; throws on a failed Pong send.
    void handleDatagram(const char* data, std::size_t bytes_recvd, boost::asio::ip::udp::socket* udp_socket);
    // Charges the source of the datagram being received for its `frames` frames; false, charging
    // nothing, when they do not all fit in its share of the ring.
    bool datagramSourceAdmitted(std::size_t frames);
    // Appends an event already charged to its source (udp_mutex_ held).
    void addUDPNetworkEventLocked(const networkEventPtr& event);
    // Sends the Pong of one Ping to the datagram's source, or drops it when the socket has no room;
    // throws when the send fails otherwise.
    void answerPing(const NetworkEvent& ping, boost::asio::ip::udp::socket* udp_socket);
    // Cuts a TCP read, behind the connection's incomplete frame, into frames and queues their
    // events. What does not form a complete frame becomes its incomplete frame (restTcpBuffer),
    // returned; NULL when there is none.
    const std::string* queueFrames(const char* data, std::size_t bytes_recvd, const tcpConnectionPtr& tcp_socket);
    // The frames of a read, behind the incomplete frame, into tcpEvents_; the new incomplete frame.
    std::string* cutFrames(const char* data, std::size_t size, const tcpConnectionPtr& tcp_socket);
    // The stream cannot be read on once its next frame length is 0: it is closed as if it had failed.
    bool closeIfStalled(const std::string& rest, const tcpConnectionPtr& tcp_socket);

    // The length of the connection's next read: as much as fits under every limit, at most
    // max_length; 0 pauses it (tcp_mutex_ held).
    std::size_t readLengthOrPauseLocked(const tcpConnectionPtr& tcp_socket);
    std::size_t readLengthLocked(const Inbox& inbox) const;
    // A read has ended: the connection's incomplete frame is now `rest` (tcp_mutex_ held).
    void settleReadLocked(TcpConnection* connection, const std::string* rest);
    void addTCPNetworkEventLocked(Inbox& inbox, const networkEventPtr& event);

    // The paused connections and the timer that asks them whether they have closed (under
    // tcp_mutex_); the timer runs only while some connection is paused.
    void pauseLocked(Inbox& inbox, PauseReason reason);
    // Whether it was paused; it is not any more.
    bool unpauseLocked(Inbox& inbox);
    // Unpauses it and has it resume after the lock is let go, if it was paused.
    void resumeLocked(Inbox& inbox);
    void resumeAll();
    void pollPausedLater();
    // The timer's turn (I/O thread): closes the paused connections that have closed.
    void closePausedThatClosed();
    // Whether a paused connection the poll found closed is closed now rather than read on.
    bool closesWhenFoundClosedLocked(const tcpConnectionPtr& connection);

    // The one UDP receive buffer: only one receive is outstanding at a time, and its datagram is
    // handled before the next receive starts.
    char udpData_[max_length];
    // The events cut from the datagram or the TCP read being handled, kept between reads so that
    // their storage is reused; empty outside a handler. The UDP batch belongs to the one outstanding
    // UDP receive, the TCP batch to the I/O thread, which handles the reads of every connection one
    // at a time.
    std::vector<networkEventPtr> udpEvents_;
    std::vector<networkEventPtr> tcpEvents_;
    // The bytes a TCP read leaves after its last complete frame, before they move into the
    // connection's incomplete frame; I/O thread only, empty outside a handler, its storage reused.
    std::string tcpTail_;
    // The drain's spare ring, swapped with the live one under the mutex; main thread only.
    boost::circular_buffer<networkEventPtr> udpDrain_;
    // Under udp_mutex_: the events of each source in the ring.
    DatagramShares datagramShares_;
    std::atomic<uint64_t> droppedDatagrams_{0};

    // Under tcp_mutex_: every connection's queue, the source addresses, the rings of those with
    // events to take, the total and the paused connections.
    std::unordered_map<const TcpConnection*, Inbox> inboxes_;
    std::unordered_map<std::size_t, Source> sources_;
    std::deque<Source*> readySources_;
    std::deque<Inbox*> readyLinks_;  // links and connectionless events: taken whole each drain
    std::size_t freshBytes_ = 0;     // heldBytes of the events queued since the last take
    uint64_t drains_ = 0;
    std::vector<tcpConnectionPtr> paused_;
    std::vector<tcpConnectionPtr> pausedByTotal_;
    boost::asio::steady_timer pausedPoll_;
    bool pausedPollPending_ = false;
    // What the drain took and how it goes; main thread only, their storage reused.
    std::vector<networkEventPtr> taken_;
    std::vector<Chunk> chunks_;
    // The connections that resume once tcp_mutex_ is let go; main thread only.
    std::vector<tcpConnectionPtr> resuming_;
    // The paused connections a poll asks and those it finds closed; I/O thread only.
    std::vector<tcpConnectionPtr> polled_;
    std::vector<tcpConnectionPtr> foundClosed_;

    // Rejected input is reported at a bounded rate: a short datagram or a failed Pong send, an
    // incomplete frame at a datagram's end, a frame length of 0 on a stream. So are the lines of a
    // connection that fails or closes, which any peer can cause as often as it connects.
    LogLimiter arghLog_;
    LogLimiter udpLeftoversLog_;
    LogLimiter zeroLengthLog_;
    LogLimiter tcpErrorLog_;
    LogLimiter closeFailedLog_;
    LogLimiter leftoversCleanedLog_;
};
