#pragma once

#include <cstddef>
#include <list>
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
#include "Common/Network/TcpConnection.h"

class MessageDispatcher;

// The receive side of the networking layer.
//
// On the I/O thread it keeps one receive running on the process's UDP socket (Network::udp_socket)
// and one on every TCP connection handed to it, cuts what arrives into frames and parses them. The
// first Ping of a datagram is answered at once with a bare Pong frame, sent without waiting and
// without any lock the game thread takes: with no room in the socket the Pong is dropped, so a full
// socket never stalls reception nor the game thread's own sends. Later Pings of the same datagram
// get no answer, so one datagram never brings back more than one. Every other event goes into one
// of two queues, each under its own mutex: a ring of UDP_QUEUE_CAPACITY datagram events, in which the
// newest overwrites the oldest when it is full, and a list of TCP events.
//
// The TCP list is bounded by back-pressure: nothing is dropped, a connection's reading pauses
// instead. Each connection reads while it has fewer than its limit of events waiting
// (ConnectionLimits::maxQueuedEventsPerConnection) and its received bytes (the wire bytes of those
// events' frames plus its incomplete frame) fit under maxQueuedBytesPerConnection; each read asks
// for the rest of the frame in progress plus MIN_FRAME_BYTES for each further event that fits, at
// most max_length, so it passes neither. The complete frames waiting in the queue over all
// connections, those the next drain releases, are capped too (maxQueuedBytesTotal): while they
// are at the cap, a connection that may be shed (TcpConnection::mayBeShed) pauses before its next
// read. Incomplete frames and reads in flight do not count in that total, as no drain can free
// them: one host's unfinished frames can never pause anybody else. The total may be passed by one
// read per connection; links to a neighbour or the coordinator count in it but are never paused
// by it. An incomplete frame's storage is reserved to the length its header announces, so what no
// drain frees is one frame per connection at most.
//
// After a First or Additional login the connection reads nothing more until the drain has handed
// that login out: the read that carried it queues its frames, then the connection pauses. A login
// that waits (below) therefore holds at most one read behind it. A neighbour's login never waits
// and never stops the reading.
//
// A drain resumes every paused connection whose logins are all handed out; each then reads as much
// as its limits let it, or pauses again. Pausing and resuming are decided under the TCP queue's
// mutex, so no resume is lost. A paused connection has no read outstanding that could fail, so
// while any is paused a timer on the I/O thread asks them all, PAUSED_POLL_MS apart and with one
// poll() that reads nothing, whether their peer has closed or reset them or this side has shut
// them down (the idle check, the write caps). One shut down here, and one whose peer has gone while
// it waits for its login, is closed through handleTCPError as a failed read would be: its
// incomplete frame and unread bytes are dropped, its closed-connection event is queued behind its
// earlier events, and its descriptor and bytes are given back within a second, whatever the
// login's turn. One paused by its limits alone is resumed by the next drain and reads up to the
// close, losing nothing its peer sent.
//
// Once a frame the main thread drains both queues (dispatch), UDP first, through the message
// dispatcher, so every handler runs on the main thread. A drain takes the whole queue out under the
// mutex and runs the handlers without holding it, so the I/O thread never waits for a handler.
//
// A login the dispatcher may not handle now (MessageDispatcher::Delivery::LoginWaits) is held: the drain
// keeps it and every later event of its connection, in order, and hands them out again from the
// next drain on, before that drain's new events. Held events leave the total over all connections
// (no drain releases them before the login's turn) but still count against their connection's own
// limits.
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

    // Starts the UDP receive on Network::udp_socket, which must already be open and bound.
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

    // Append one event to a queue; any thread. A TCP event counts against its connection's limit.
    void addUDPNetworkEvent(const networkEventPtr& event);
    void addTCPNetworkEvent(const networkEventPtr& event);

    // Events of that connection waiting in the TCP queue or held; any thread.
    std::size_t queuedEventsOf(const tcpConnectionPtr& connection);
    // Received bytes of that connection held here: its queued and held frames' wire bytes and its
    // incomplete frame; any thread.
    std::size_t queuedBytesOf(const tcpConnectionPtr& connection);
    // The wire bytes of the complete frames the next drain releases, over all connections: those
    // queued and not held; any thread.
    std::size_t queuedBytesTotal();
    // Whether that connection's reading waits (for a drain, or for the close poll); any thread.
    bool isPaused(const tcpConnectionPtr& connection);
    // Whether a login of that connection waits in the drain; main thread.
    bool holdsLoginOf(const tcpConnectionPtr& connection) const;

    // Main thread, once a frame: hands every queued UDP event, then every queued TCP event, to the
    // dispatcher, oldest first. A handler that returns false ends that queue's drain: the rest of
    // it is dropped, and the other queue is still drained.
    void dispatch(MessageDispatcher* dispatcher);

    boost::asio::io_service* io_service_;
    // The source of the datagram being received: only one UDP receive is outstanding at a time.
    boost::asio::ip::udp::endpoint sender_endpoint_;
    // Per connection, the received bytes that do not form a complete frame yet; I/O thread only.
    std::unordered_map<TcpConnection*, std::string> restTcpBuffer;
    boost::circular_buffer<networkEventPtr> udp_buffer1_;
    std::list<networkEventPtr> tcp_buffer1_;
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
    // A connection whose login waits, with that login and every later event of its connection.
    struct HeldConnection {
        tcpConnectionPtr connection;
        std::list<networkEventPtr> events;
    };
    typedef std::list<networkEventPtr>::iterator EventPosition;

    void getUDPPackets(MessageDispatcher* dispatcher);
    void getTCPPackets(MessageDispatcher* dispatcher);
    // Runs the handler of one event; what it throws is logged.
    Outcome handOut(const networkEventPtr& event, MessageDispatcher* dispatcher);
    // Hands out the held events, each connection's in order until one of its logins waits again;
    // those handed out move into fromHold_. False when a handler stopped the queue.
    bool handOutHeld(MessageDispatcher* dispatcher);
    // Moves the event at `at` of tcpDrain_ behind the held events of its connection, holding the
    // connection if it was not yet.
    void hold(EventPosition at);

    std::list<HeldConnection> held_;  // in the order they began to wait; main thread only
    std::unordered_map<TcpConnection*, std::list<HeldConnection>::iterator> heldByConnection_;

    // Takes the qport off a datagram and handles its frames; throws on a failed Pong send.
    void handleDatagram(const char* data, std::size_t bytes_recvd, boost::asio::ip::udp::socket* udp_socket);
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

    // What a connection holds in the TCP queue, the drain's hold and restTcpBuffer (under
    // tcp_mutex_). A closed connection with nothing counted has no entry.
    struct Received {
        std::size_t events = 0;           // its events queued or held
        std::size_t frameBytes = 0;       // their frames' wire bytes
        std::size_t restBytes = 0;        // its incomplete frame, as far as it has come
        std::size_t restFrameBytes = 0;   // the length that frame's header announces; 0 while unknown
        std::size_t undecidedLogins = 0;  // its First and Additional logins queued or held
    };

    // The length of the connection's next read: as much as fits under every limit, at most
    // max_length; 0 pauses it (tcp_mutex_ held).
    std::size_t readLengthOrPauseLocked(const tcpConnectionPtr& tcp_socket);
    std::size_t readLengthLocked(const TcpConnection& connection, const Received& r) const;
    // A read has ended: the connection's incomplete frame is now `rest` (tcp_mutex_ held).
    void settleReadLocked(TcpConnection* connection, const std::string* rest);
    void addTCPNetworkEventLocked(const networkEventPtr& event);
    // The end of a drain: what it handed out or dropped (tcpDrain_, fromHold_) no longer counts,
    // what it held (`heldBytes`) leaves the total; then every paused connection whose logins are
    // all handed out is resumed (reads as much as its limits let it now).
    void releaseAndResume(std::size_t heldBytes);
    // One event leaves its connection's counts, and the total when `inTotal` (tcp_mutex_ held).
    void releaseLocked(const NetworkEvent& event, bool inTotal);
    void forgetIfEmptyLocked(std::unordered_map<TcpConnection*, Received>::iterator entry);
    // Whether a First or Additional login of the connection is still queued or held.
    bool waitsForLoginLocked(const tcpConnectionPtr& connection) const;

    // The paused connections and the timer that asks them whether they have closed (under
    // tcp_mutex_); the timer runs only while some connection is paused.
    void pauseLocked(const tcpConnectionPtr& connection);
    bool unpauseLocked(const tcpConnectionPtr& connection);
    void pollPausedLater();
    // The timer's turn (I/O thread): closes the paused connections that have closed.
    void closePausedThatClosed();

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
    // Under tcp_mutex_: what each connection holds, the total, and the connections whose reading
    // waits.
    std::unordered_map<TcpConnection*, Received> received_;
    std::size_t releasableBytes_ = 0;  // frameBytes of every connection, less what is held
    std::vector<tcpConnectionPtr> paused_;
    boost::asio::steady_timer pausedPoll_;
    bool pausedPollPending_ = false;
    // The TCP events a drain hands out, swapped out of tcp_buffer1_, and those it hands out of the
    // hold; main thread only.
    std::list<networkEventPtr> tcpDrain_;
    std::list<networkEventPtr> fromHold_;
    // The paused connections a drain resumes, taken out of paused_; main thread only.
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
