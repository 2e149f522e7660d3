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
#include "Common/Network/ConnectionInboxes.h"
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
// dispatcher, so every handler runs on the main thread. The TCP events wait in one inbox a
// connection (ConnectionInboxes), which decides the drain's order, its allowances per address and
// when a connection pauses; the receiver reads, cuts the frames and asks the inboxes how much each
// connection may read next. An incomplete frame's storage is reserved to the length its header
// announces: what no drain frees is one frame per connection at most.
//
// A paused connection has no read outstanding that could fail, so while any is paused a timer on
// the I/O thread asks them all, PAUSED_POLL_MS apart and with one poll() that reads nothing,
// whether their peer has closed or reset them or this side has shut them down. A client connection
// found so, and any connection shut down here, is closed through handleTCPError as a failed read
// would be: its unread bytes and incomplete frame are dropped, its closed-connection event is
// queued behind its earlier events, and its descriptor is given back within a second. A link
// paused by its limits alone is resumed by the next drain and reads up to its close, losing
// nothing a departing neighbour sent.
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
    // behind every event of its earlier reads; a connection of which only its NewConnection event
    // waits, not yet drained, is instead forgotten with it (ConnectionInboxes::forgetIfOnlyArrived).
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
    // Whether a login of that connection is not decided yet, held or still queued; any thread.
    bool hasUndecidedLogin(const tcpConnectionPtr& connection);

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

    // How often the paused connections are asked whether they have closed, in milliseconds.
    enum { PAUSED_POLL_MS = 250 };

private:
    void getUDPPackets(MessageDispatcher* dispatcher);
    void getTCPPackets(MessageDispatcher* dispatcher);
    // Runs the handler of one event; what it throws is logged.
    ConnectionInboxes::Outcome handOut(const networkEventPtr& event, MessageDispatcher* dispatcher);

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

    // Starts the timer that polls the paused connections (called by the inboxes under their mutex).
    void pollPausedLater();
    // The timer's turn (I/O thread): closes the paused connections that have closed.
    void closePausedThatClosed();
    // Starts the reads of the connections a drain resumed.
    void resumeAll();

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

    // Every connection's queue and the drain's order.
    ConnectionInboxes inboxes_;
    boost::asio::steady_timer pausedPoll_;
    // The connections that resume once a drain is over; main thread only.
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
