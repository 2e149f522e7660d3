#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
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
// The TCP list is bounded by back-pressure, in events and in bytes: a connection's reading pauses
// while it has its limit of events waiting (ConnectionLimits::maxQueuedEventsPerConnection), or its
// received bytes (the wire bytes of its queued frames plus its incomplete frame) are at their limit
// (maxQueuedBytesPerConnection), or the received bytes of all connections are (maxQueuedBytesTotal);
// nothing is dropped. Each read is sized so that it cannot pass any of them: the bytes of the reads
// in flight are counted against the total as if they had arrived. The total never pauses a link to
// a neighbour or the coordinator (TcpConnection::mayBeShed false): those count in it, but only
// their own limits hold them. The counts fall when the drain has taken the events, and the drain
// then resumes the paused connections. The pause and the resume are both decided under the TCP
// queue's mutex, so no resume is lost; a paused connection that is closed or shut down meanwhile
// has its resumed read fail, and so still produces its closed-connection event.
//
// Once a frame the main thread drains both queues (dispatch), UDP first, through the message
// dispatcher, so every handler runs on the main thread. A drain takes the whole queue out under the
// mutex and runs the handlers without holding it, so the I/O thread never waits for a handler.
//
// A login the dispatcher may not handle now (MessageDispatcher::Delivery::LoginWaits) is held: the drain
// keeps it and every later event of its connection, in order, and hands them out again from the
// next drain on, before that drain's new events. Held events still count against their
// connection's limits, so its reading pauses once they fill them.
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
    // connection with its limit of events waiting is paused instead, until the next drain.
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

    // Events of that connection waiting in the TCP queue; any thread.
    std::size_t queuedEventsOf(const tcpConnectionPtr& connection);
    // Received bytes of that connection held here: its queued frames' wire bytes and its
    // incomplete frame; any thread.
    std::size_t queuedBytesOf(const tcpConnectionPtr& connection);
    // The same over all connections; any thread.
    std::size_t queuedBytesTotal();
    // Whether that connection's reading waits for the next drain; any thread.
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

private:
    // The most frames a read of that many bytes can complete: every frame is at least 3 bytes, and
    // only the first can start in bytes of an earlier read.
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
    // those handed out move into tcpDrain_ before `batchStart`. False when a handler stopped the
    // queue.
    bool handOutHeld(MessageDispatcher* dispatcher, EventPosition batchStart);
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
    // Cuts a TCP read, behind the connection's pending bytes in *rest, into frames and queues their
    // events; *rest keeps what does not form a complete frame.
    void queueFrames(const char* data, std::size_t bytes_recvd, std::string* rest, const tcpConnectionPtr& tcp_socket);
    // The stream cannot be read on once its next frame length is 0: it is closed as if it had failed.
    bool closeIfStalled(const std::string& rest, const tcpConnectionPtr& tcp_socket);
    // What a connection holds in the TCP queue and the read buffers (under tcp_mutex_). A closed
    // connection with nothing counted has no entry.
    struct Received {
        std::size_t events = 0;      // its queued events
        std::size_t frameBytes = 0;  // their frames' wire bytes
        std::size_t restBytes = 0;   // its incomplete frame (restTcpBuffer)
        std::size_t reading = 0;     // the length of its read in flight
    };

    // The length of the connection's next read: as much as fits under every limit, at most
    // max_length. 0 pauses it (tcp_mutex_ held); otherwise the read's bytes are counted as reading.
    std::size_t readLengthOrPauseLocked(const tcpConnectionPtr& tcp_socket);
    // A read has ended: its bytes no longer count as reading, and the connection's incomplete frame
    // is now restBytes long (tcp_mutex_ held).
    void settleReadLocked(TcpConnection* connection, std::size_t restBytes);
    void addTCPNetworkEventLocked(const networkEventPtr& event);
    // The drain has taken these events: they no longer count; then every paused connection is
    // resumed (reads as much as its limits let it now).
    void releaseAndResume(const std::list<networkEventPtr>& taken);
    void forgetIfEmptyLocked(std::unordered_map<TcpConnection*, Received>::iterator entry);

    // The one UDP receive buffer: only one receive is outstanding at a time, and its datagram is
    // handled before the next receive starts.
    char udpData_[max_length];
    // The events cut from the datagram or the TCP read being handled, kept between reads so that
    // their storage is reused; empty outside a handler. The UDP batch belongs to the one outstanding
    // UDP receive, the TCP batch to the I/O thread, which handles the reads of every connection one
    // at a time.
    std::vector<networkEventPtr> udpEvents_;
    std::vector<networkEventPtr> tcpEvents_;
    // The drain's spare ring, swapped with the live one under the mutex; main thread only.
    boost::circular_buffer<networkEventPtr> udpDrain_;
    // Under tcp_mutex_: what each connection holds, the sums over all of them, and the connections
    // whose reading waits for a drain.
    std::unordered_map<TcpConnection*, Received> received_;
    std::size_t queuedBytes_ = 0;   // frameBytes and restBytes of every connection
    std::size_t readingBytes_ = 0;  // reading of every connection
    std::vector<tcpConnectionPtr> paused_;
    // The TCP events a drain hands out, swapped out of tcp_buffer1_; main thread only.
    std::list<networkEventPtr> tcpDrain_;
    // The paused connections a drain resumes, swapped out of paused_; main thread only.
    std::vector<tcpConnectionPtr> resuming_;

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
