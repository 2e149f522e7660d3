#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/unordered_map.hpp>

#include "Common/Debug/Logger.h"
#include "Common/GameObjects/Transform.h"
#include "Common/Network/CommEndpoint.h"
#include "Object.pb.h"

// The keeper of one broadcast packet while it goes to many recipients. Every recipient accounts for
// exactly one decrement: a skip or a failed start on the main thread, or its send's completion on
// the I/O thread. Whoever makes the count reach 0 frees the keeper and the packet with it, so the
// main thread must not touch a keeper after it has dealt with that packet's last recipient.
class BroadcastBuffer {
public:
    BroadcastBuffer(int recipients, std::string* packet);
    ~BroadcastBuffer();
    BroadcastBuffer(const BroadcastBuffer&) = delete;
    BroadcastBuffer& operator=(const BroadcastBuffer&) = delete;

    // A keeper for `packet` with that many recipients; with none the packet is freed at once and
    // NULL is returned.
    static BroadcastBuffer* newBuffer(int recipients, std::string* packet);
    // One recipient is done with the packet; the last one frees keeper and packet.
    static void decrementRecipients(BroadcastBuffer* buf);

    const std::string& packet() const { return *buffer; }

private:
    std::atomic<uint32_t> recipients;
    std::string* buffer;
};

// The packet queues of one sender: a UDP and a TCP queue per peer and a UDP and a TCP broadcast
// list. Frames are packed into packets (one datagram or one TCP write each) as they are queued;
// the frame's send step hands the finished packets to the sockets and empties everything.
//
// A packet is an optional 4-byte little-endian qport (the server's own, only in per-peer datagrams
// to peers that are not clients) followed by whole frames. A new packet starts when the last one's
// length plus the next frame's length plus 1 exceeds the limit, so a packet of several frames holds
// at most 1499 bytes; a longer frame gets a packet of its own and is never cut.
//
// Queueing and flushing run on the main thread only. A datagram the kernel takes at once is sent and
// completed on the main thread; one it has no room for (and every later one while that one waits),
// and every TCP write, completes on the I/O thread. The completion handlers touch only the packet or keeper they were given and the
// Logger's atomic counters.
class MessageSender {
public:
    // A packet: owned by its queue until its send starts, then by that send's completion handler.
    typedef std::unique_ptr<std::string> packetPtr;
    typedef std::vector<packetPtr> bufferList;
    // Keyed by the identity (address) of the peer object, not by its network address.
    typedef boost::unordered_map<CommEndpoint*, bufferList> bufferMap;
    // The recipients of the broadcast flush, in the order they are served.
    typedef std::vector<CommEndpoint*> recipientList;

    // Sends one datagram on the socket if the kernel takes it without waiting. Returns the bytes
    // sent, or 0 with `error` set; would_block or no_buffer_space mean "no room now, try later".
    typedef std::size_t (*DatagramSend)(boost::asio::ip::udp::socket& socket, const std::string& packet,
                                        const boost::asio::ip::udp::endpoint& to, boost::system::error_code& error);
    // The real one: a non-blocking sendto on the socket's descriptor.
    static std::size_t sendWithoutWaiting(boost::asio::ip::udp::socket& socket, const std::string& packet,
                                          const boost::asio::ip::udp::endpoint& to, boost::system::error_code& error);
    // Test seam: replaces the immediate datagram send (sendWithoutWaiting unless replaced).
    static void setDatagramSendForTest(DatagramSend send);

    enum { MAX_UDP_PACKET_SIZE = 1500, MAX_TCP_PACKET_SIZE = 1500 };

    explicit MessageSender(boost::asio::io_service* io_service);
    MessageSender(const MessageSender&) = delete;
    MessageSender& operator=(const MessageSender&) = delete;

    // One message for one peer. ObjectUpdate and ClientUpdate go by UDP (with the own qport in front
    // unless the recipient is a client), everything else by TCP. ObjectInfo and ObjectUpdate get the
    // synchronised clock as their timestamp first, in the caller's object. A message too long to
    // frame is reported by the framing code and not queued.
    void queue(Vemtra::ConnectToNearBy& msg, CommEndpoint* recipient);
    void queue(Vemtra::Welcome& msg, CommEndpoint* recipient);
    void queue(Vemtra::TransferControl& msg, CommEndpoint* recipient);
    void queue(Vemtra::Login& msg, CommEndpoint* recipient);
    void queue(Vemtra::ServerWelcome& msg, CommEndpoint* recipient);
    void queue(Vemtra::CoordinatorWelcome& msg, CommEndpoint* recipient);
    void queue(Vemtra::TransferPlayerTo& msg, CommEndpoint* recipient);
    void queue(Vemtra::ObjectInfo& msg, CommEndpoint* recipient);
    void queue(Vemtra::ObjectUpdate& msg, CommEndpoint* recipient);
    void queue(Vemtra::ObjectDestroy& msg, CommEndpoint* recipient);
    void queue(Vemtra::ClientUpdate& msg, CommEndpoint* recipient);
    void queue(Vemtra::Logout& msg, CommEndpoint* recipient);

    // One message for every player and watcher, never prefixed. ObjectInfo goes on the TCP list,
    // ObjectUpdate on the UDP list (both stamped); ObjectDestroy on the UDP list for a projectile
    // and on the TCP list otherwise.
    void broadcast(Vemtra::ObjectInfo& msg);
    void broadcast(Vemtra::ObjectUpdate& msg);
    void broadcast(Vemtra::ObjectDestroy& msg, SceneGraphType::SceneGraphType t);

    // The peer's list in that map, created empty on first use.
    bufferList* getBufferList(bufferMap& bufMap, CommEndpoint* player);
    // Appends one frame to the list: to its last packet while that stays within maxPacketLength - 1
    // bytes, else to a new packet (which the frame may exceed on its own).
    void appendMsgToQueue(std::string msg, bufferList& list, unsigned int maxPacketLength, bool useQport);
    // A new packet: empty, or the own qport (Network::myQport) least significant byte first.
    static packetPtr allocateNewBuffer(bool useQport);
    // Whether per-peer datagrams to this recipient carry the own qport: all but clients.
    static bool useQport(CommEndpoint* recipient);
    // Drops everything queued for the peer, unsent; to be called before the peer object goes.
    void wantToDeleteEndpoint(CommEndpoint* recipient);

    // The broadcast flush: every UDP broadcast packet to every recipient with a UDP address while
    // the call has used at most 10 ms (the rest is dropped and counted), then every TCP broadcast
    // packet to every recipient with a connection. Prints the time statistics once a second.
    void sendQueuedBroadcastMessages(const recipientList& allReceipitients);
    // The same for recipients held in any other sequence (a std::list, say), copied first.
    template <typename Recipients>
    void sendQueuedBroadcastMessages(const Recipients& allReceipitients) {
        sendQueuedBroadcastMessages(recipientList(allReceipitients.begin(), allReceipitients.end()));
    }
    // The per-peer flush: every peer's UDP packets, then every peer's TCP packets, each peer's in
    // queue order; packets for a peer without the needed address or connection are dropped silently.
    void sendQueuedMessages();

    // Folds the milliseconds since t into the running average time_used_in_func[id] (new = (old +
    // duration) / 2) and returns the current time.
    uint64_t updateTimeUsedInFunc(int id, uint64_t t);
    // Prints the averages and the broadcast datagram count and zeroes the averages; the first call
    // only zeroes them.
    void PrintTimeUsed();

    // Completion handlers: on the I/O thread for a send started asynchronously, in place on the main
    // thread for a datagram the kernel took (or refused for good) at once. The packet or keeper is
    // released here.
    void sendCompletedUDP(const boost::system::error_code& error, std::size_t bytes_sent, std::string* tmpBuf,
                          boost::asio::ip::udp::endpoint endP);
    void sendCompletedTCP(const boost::system::error_code& error, std::size_t bytes_sent, std::string* tmpBuf);
    void broadcastCompletedUDP(const boost::system::error_code& error, std::size_t bytes_sent,
                               BroadcastBuffer* bufKeeper);
    void broadcastCompletedTCP(const boost::system::error_code& error, std::size_t bytes_sent,
                               BroadcastBuffer* bufKeeper);
    void sendCompleted(const boost::system::error_code& error, std::size_t n, std::string* tmpBuf);
    void broadcastCompleted(const boost::system::error_code& error, std::size_t n, BroadcastBuffer* bufKeeper);

    // Counts one sent packet of `size` bytes under this sender's row (client or server sender).
    void packageSent(TransportType t, std::size_t size);
    // Counts one sent message the same way.
    void messageSent(TransportType t);

    bufferMap udpBuffer_;
    bufferMap tcpBuffer_;
    bufferList tcpBroadcastBuffer_;
    bufferList udpBroadcastBuffer_;
    boost::asio::io_service* io_service_;

    // Broadcast flush statistics, main thread only.
    uint64_t time_used_in_func[2];  // running averages in ms: [0] UDP phase, [1] TCP phase
    uint64_t lastUpdateTime;        // monotonic time of the last statistics print
    bool first;                     // true until the first statistics call
    uint64_t NumPgkSentSinceLast;   // UDP broadcast datagrams planned since the last print

private:
    // The packet that a frame of that length joins: the list's last one while the frame fits in
    // it, else a new one appended to the list. The one place that decides where packets split.
    static std::string& packetFor(bufferList& list, std::size_t frameLength, unsigned int maxPacketLength,
                                  bool useQport);
    // Frames `msg` straight into the packet of the list that pickList() gives.
    template <typename Msg, typename PickList>
    void packFrame(Msg& msg, PickList pickList, unsigned int maxPacketLength, bool prefixed);
    // Frames `msg` into the peer's queue in `map`.
    template <typename Msg>
    void queueFrame(Msg& msg, bufferMap& map, CommEndpoint* recipient, bool prefixed);
    // Frames `msg` into a broadcast list.
    template <typename Msg>
    void broadcastFrame(Msg& msg, bufferList& list);

    void sendUdpBroadcasts(bufferList& packets, const recipientList& recipients, uint64_t t0);
    void sendTcpBroadcasts(bufferList& packets, const recipientList& recipients);
    void sendUdpQueue(CommEndpoint* peer, bufferList& packets);
    void sendTcpQueue(CommEndpoint* peer, bufferList& packets);

    // What became of one datagram handed to sendUdp.
    enum class UdpSend {
        Completed,  // sent (or failed) at once; its completion handler has already run
        Deferred,   // started asynchronously; its completion handler runs on the I/O thread
        NotStarted  // starting it threw; the handler never runs, the caller releases what it bound
    };
    // One datagram on the shared UDP socket: at once if the kernel takes it, else (or when `defer`
    // is set) the asynchronous way. The completion runs exactly once unless NotStarted.
    template <typename Completion>
    UdpSend sendUdp(const std::string& packet, const boost::asio::ip::udp::endpoint& to, bool defer,
                    Completion completion, const char* failureText, CommEndpoint* peer);
    // The asynchronous start, holding the socket's lock; false when it threw.
    template <typename Completion>
    bool startUdpSend(const std::string& packet, const boost::asio::ip::udp::endpoint& to, Completion completion,
                      const char* failureText, CommEndpoint* peer);
};
