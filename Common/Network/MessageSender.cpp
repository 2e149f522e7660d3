#include "Common/Network/MessageSender.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/mutex.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Debug/LogLimiter.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace {

// A peer that resets its connection, or is shut down for not reading, fails every write still
// waiting for it: the error lines are limited, each kind on its own.
LogLimiter& sendErrorLog = *new LogLimiter;
LogLimiter& broadcastErrorLog = *new LogLimiter;

// One line: the transport, then (behind a prefix of its own) the error.
void reportBroadcastError(const char* transport, const boost::system::error_code& error) {
    if (!broadcastErrorLog.admit(LogType::Error))
        return;
    DebugPrint("%s", transport);
    DebugPrint("Error while broadcasting: %s (%i)\n", error.message().c_str(), error.value());
}


// The counter row of a sender and a transport; false (after an error line) when there is none.
bool counterKey(const MessageSender* sender, TransportType t, NetworkIndexes& key) {
    Network* net = Network::getInstance();
    bool client = sender == net->clientMessageSender;
    if (!client && sender != net->serverMessageSender) {
        DebugLog(LogType::Error, "Error sender is not server or client\n");
        return false;
    }
    if (t == TCP)
        key = client ? CS_TCP_SENT : SS_TCP_SENT;
    else if (t == UDP)
        key = client ? CS_UDP_SENT : SS_UDP_SENT;
    else {
        DebugLog(LogType::Error, "Error log type is not tcp or udp\n");
        return false;
    }
    return true;
}

std::atomic<MessageSender::DatagramSend> datagramSend{&MessageSender::sendWithoutWaiting};

// Datagrams started the asynchronous way whose completion has not run yet, on the one UDP socket.
// While any is waiting in the I/O service no datagram may go at once, or it could overtake it.
std::atomic<uint32_t> deferredUdpSends{0};

// The kernel had no room for the datagram just now; it is not lost, only later.
bool mustWait(const boost::system::error_code& error) {
    return error == boost::asio::error::would_block || error == boost::asio::error::no_buffer_space;
}

// The id line added to a failed start for a client: its Player is the object the peer belongs to.
void printPeerId(CommEndpoint* peer) {
    if (peer->endpointType == CommEndpointTypes::ClientEndpoint)
        DebugPrint(" while sending to(id:%llx)", static_cast<unsigned long long>(static_cast<Player*>(peer)->id));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BroadcastBuffer

BroadcastBuffer::BroadcastBuffer(int recipients, std::string* packet)
    : recipients(static_cast<uint32_t>(recipients)), buffer(packet) {}

BroadcastBuffer::~BroadcastBuffer() { delete buffer; }

BroadcastBuffer* BroadcastBuffer::newBuffer(int recipients, std::string* packet) {
    if (recipients == 0) {
        delete packet;
        return nullptr;
    }
    return new BroadcastBuffer(recipients, packet);
}

void BroadcastBuffer::decrementRecipients(BroadcastBuffer* buf) {
    if (buf->recipients.fetch_sub(1) == 1)
        delete buf;
}

// ---------------------------------------------------------------------------------------------
// Queueing

MessageSender::MessageSender(boost::asio::io_service* io_service)
    : io_service_(io_service), time_used_in_func{0, 0}, lastUpdateTime(0), first(true), NumPgkSentSinceLast(0) {}

// The frame is measured first and written straight into the tail of the packet it joins, so queueing
// allocates nothing while the packet has room. The list is asked for only once the message has
// proved framable: a message too long to frame leaves no trace in the queues.
template <typename Msg, typename PickList>
void MessageSender::packFrame(Msg& msg, PickList pickList, unsigned int maxPacketLength, bool prefixed) {
    const MessageTypes::MessageType type = MessageSerializer::typeOf(msg);
    std::size_t length = MessageSerializer::measureFrame(type, msg);
    if (length == 0)
        return;  // too long to frame; the framing code has said so
    std::string& packet = packetFor(pickList(), length, maxPacketLength, prefixed);
    MessageSerializer::appendMeasuredFrame(type, msg, length, &packet);
}

template <typename Msg>
void MessageSender::queueFrame(Msg& msg, bufferMap& map, CommEndpoint* recipient, bool prefixed) {
    unsigned int limit = &map == &udpBuffer_ ? MAX_UDP_PACKET_SIZE : MAX_TCP_PACKET_SIZE;
    packFrame(msg, [&]() -> bufferList& { return *getBufferList(map, recipient); }, limit, prefixed);
}

template <typename Msg>
void MessageSender::broadcastFrame(Msg& msg, bufferList& list) {
    unsigned int limit = &list == &udpBroadcastBuffer_ ? MAX_UDP_PACKET_SIZE : MAX_TCP_PACKET_SIZE;
    packFrame(msg, [&]() -> bufferList& { return list; }, limit, false);
}

void MessageSender::queue(Vemtra::ConnectToNearBy& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::Welcome& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::TransferControl& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::Login& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::ServerWelcome& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::CoordinatorWelcome& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::TransferPlayerTo& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::ObjectInfo& msg, CommEndpoint* recipient) {
    msg.set_timestamp(Timer::getCurSyncedTime());
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::ObjectUpdate& msg, CommEndpoint* recipient) {
    msg.set_timestamp(Timer::getCurSyncedTime());
    queueFrame(msg, udpBuffer_, recipient, useQport(recipient));
}
void MessageSender::queue(Vemtra::ObjectDestroy& msg, CommEndpoint* recipient) {
    queueFrame(msg, tcpBuffer_, recipient, false);
}
void MessageSender::queue(Vemtra::ClientUpdate& msg, CommEndpoint* recipient) {
    queueFrame(msg, udpBuffer_, recipient, useQport(recipient));
}
void MessageSender::queue(Vemtra::Logout& msg, CommEndpoint* recipient) {
    DebugPrint("Error Should not be used\n");
    queueFrame(msg, tcpBuffer_, recipient, false);
}

void MessageSender::broadcast(Vemtra::ObjectInfo& msg) {
    msg.set_timestamp(Timer::getCurSyncedTime());
    broadcastFrame(msg, tcpBroadcastBuffer_);
}
void MessageSender::broadcast(Vemtra::ObjectUpdate& msg) {
    msg.set_timestamp(Timer::getCurSyncedTime());
    broadcastFrame(msg, udpBroadcastBuffer_);
}
// Projectiles come and go by the dozen and are destroyed where every peer sees the hit: their end
// goes with the datagrams. Any other object's end must not be lost, so it goes by TCP.
void MessageSender::broadcast(Vemtra::ObjectDestroy& msg, SceneGraphType::SceneGraphType t) {
    broadcastFrame(msg, t == SceneGraphType::Projectile ? udpBroadcastBuffer_ : tcpBroadcastBuffer_);
}

MessageSender::bufferList* MessageSender::getBufferList(bufferMap& bufMap, CommEndpoint* player) {
    return &bufMap[player];
}

void MessageSender::appendMsgToQueue(std::string msg, bufferList& list, unsigned int maxPacketLength,
                                     bool useQport) {
    packetFor(list, msg.size(), maxPacketLength, useQport).append(msg);
}

std::string& MessageSender::packetFor(bufferList& list, std::size_t frameLength, unsigned int maxPacketLength,
                                      bool useQport) {
    if (list.empty() || list.back()->size() + frameLength + 1 > maxPacketLength)
        list.push_back(allocateNewBuffer(useQport));
    return *list.back();
}

MessageSender::packetPtr MessageSender::allocateNewBuffer(bool useQport) {
    packetPtr packet(new std::string);
    packet->reserve(MAX_UDP_PACKET_SIZE);
    if (useQport)
        packet->append(MessageSerializer::qportToString(Network::getInstance()->myQport));
    return packet;
}

bool MessageSender::useQport(CommEndpoint* recipient) {
    return recipient->endpointType != CommEndpointTypes::ClientEndpoint;
}

void MessageSender::wantToDeleteEndpoint(CommEndpoint* recipient) {
    tcpBuffer_.erase(recipient);
    udpBuffer_.erase(recipient);
}

// ---------------------------------------------------------------------------------------------
// Flushing (main thread)
//
// Every flush first moves the lists it sends into locals, so the members are empty before the first
// send starts. A packet stays owned by its local list (or its keeper) until it is handed to a send;
// if a start throws, what was not handed on is freed with the locals and nothing is left to be sent
// twice.
//
// A datagram is sent right here with a non-blocking send and counted by calling its completion
// handler in place, exactly as the I/O thread would. Only when the kernel has no room for it does
// it take the asynchronous way; a deferred datagram still leaves, later, and is never a drop.

void MessageSender::sendQueuedBroadcastMessages(const recipientList& allReceipitients) {
    bufferList udpPackets;
    bufferList tcpPackets;
    udpPackets.swap(udpBroadcastBuffer_);
    tcpPackets.swap(tcpBroadcastBuffer_);

    uint64_t t0 = Timer::getMonotonicTime();
    if (t0 > lastUpdateTime + 1000) {
        PrintTimeUsed();
        NumPgkSentSinceLast = 0;
        lastUpdateTime = t0;
    }
    NumPgkSentSinceLast += udpPackets.size() * allReceipitients.size();

    if (!udpPackets.empty())
        sendUdpBroadcasts(udpPackets, allReceipitients, t0);
    uint64_t t1 = updateTimeUsedInFunc(0, t0);
    sendTcpBroadcasts(tcpPackets, allReceipitients);
    updateTimeUsedInFunc(1, t1);
}

// The UDP phase may take 10 ms of the monotonic clock from the start of the flush; once past that,
// every remaining datagram is dropped rather than lengthening the frame. The clock is read once per
// packet, so a packet always goes to all of its recipients or to none. Once one datagram of a packet
// had to wait, the packet's remaining recipients queue behind it instead of trying the full socket
// again.
void MessageSender::sendUdpBroadcasts(bufferList& packets, const recipientList& recipients, uint64_t t0) {
    bool hasReachedMaxTime = false;
    for (packetPtr& packet : packets) {
        BroadcastBuffer* keeper = BroadcastBuffer::newBuffer(static_cast<int>(recipients.size()), packet.get());
        packet.release();
        if (!hasReachedMaxTime && Timer::getMonotonicTime() - t0 > 10)
            hasReachedMaxTime = true;
        if (!keeper)
            continue;
        const std::string& bytes = keeper->packet();  // never read after the last recipient is dealt with
        bool deferring = false;
        for (CommEndpoint* ep : recipients) {
            boost::asio::ip::udp::endpoint* to = ep->getUdpEndpoint();
            if (!to || hasReachedMaxTime) {
                Logger::getInstance()->packageDropped();
                BroadcastBuffer::decrementRecipients(keeper);
                continue;
            }
            UdpSend sent = sendUdp(bytes, *to, deferring,
                                   boost::bind(&MessageSender::broadcastCompletedUDP, this, _1, _2, keeper),
                                   "Execption in sending async udp in broadcastQueuedMessages\n", ep);
            if (sent == UdpSend::NotStarted)
                BroadcastBuffer::decrementRecipients(keeper);
            deferring = deferring || sent == UdpSend::Deferred;
        }
    }
    if (hasReachedMaxTime)
        DebugLog(LogType::Info,
                 "NOTICE!!!!!!!! has just ignored alot of udp packages to the clients because we cannot handle the "
                 "pressure\n");
}

void MessageSender::sendTcpBroadcasts(bufferList& packets, const recipientList& recipients) {
    for (packetPtr& packet : packets) {
        BroadcastBuffer* keeper = BroadcastBuffer::newBuffer(static_cast<int>(recipients.size()), packet.get());
        packet.release();
        if (!keeper)
            continue;
        const std::string& bytes = keeper->packet();
        std::size_t undealt = recipients.size();
        try {
            for (CommEndpoint* ep : recipients) {
                const tcpConnectionPtr& connection = ep->getTcpSocket();
                if (!connection) {
                    --undealt;
                    BroadcastBuffer::decrementRecipients(keeper);
                    continue;
                }
                if (ep->endpointType == CommEndpointTypes::Unknown)
                    DebugLog(LogType::Error, "Endpoint type wrong in sending\n");
                connection->write(boost::asio::buffer(bytes),
                                  boost::bind(&MessageSender::broadcastCompletedTCP, this, _1, _2, keeper));
                --undealt;
            }
        } catch (...) {
            // No completion will come for the recipients not reached; account for them here.
            while (undealt-- > 0)
                BroadcastBuffer::decrementRecipients(keeper);
            throw;
        }
    }
}

void MessageSender::sendQueuedMessages() {
    bufferMap udpQueues;
    bufferMap tcpQueues;
    udpQueues.swap(udpBuffer_);
    tcpQueues.swap(tcpBuffer_);
    for (bufferMap::value_type& entry : udpQueues)
        sendUdpQueue(entry.first, entry.second);
    for (bufferMap::value_type& entry : tcpQueues)
        sendTcpQueue(entry.first, entry.second);
}

void MessageSender::sendUdpQueue(CommEndpoint* peer, bufferList& packets) {
    boost::asio::ip::udp::endpoint* to = peer->getUdpEndpoint();
    if (!to)
        return;  // the packets go with the list
    for (packetPtr& packet : packets) {
        std::string* bytes = packet.release();  // the completion handler frees it
        if (sendUdp(*bytes, *to, false, boost::bind(&MessageSender::sendCompletedUDP, this, _1, _2, bytes, *to),
                    "Execption in sending async udp in sendQueuedMessages\n", peer) == UdpSend::NotStarted)
            packet.reset(bytes);
    }
}

void MessageSender::sendTcpQueue(CommEndpoint* peer, bufferList& packets) {
    const tcpConnectionPtr& connection = peer->getTcpSocket();
    if (!connection)
        return;
    for (packetPtr& packet : packets) {
        std::string* bytes = packet.get();
        connection->write(boost::asio::buffer(*bytes), boost::bind(&MessageSender::sendCompletedTCP, this, _1, _2, bytes));
        packet.release();
    }
}

// The UDP socket object is shared with the I/O thread's receive loop, so every operation started on it
// holds its lock. A datagram sent at once never touches that object: it goes to the kernel on the
// socket's descriptor, which is open for the life of the process, so it needs no lock. Taking the lock
// for every datagram of a flush starved the I/O thread, which needs it to start each receive: it could
// read no datagram, nor answer a Ping, until the flush was over.
template <typename Completion>
MessageSender::UdpSend MessageSender::sendUdp(const std::string& packet, const boost::asio::ip::udp::endpoint& to,
                                              bool defer, Completion completion, const char* failureText,
                                              CommEndpoint* peer) {
    if (!defer && deferredUdpSends.load() == 0) {
        Network* net = Network::getInstance();
        boost::system::error_code error;
        std::size_t sent = datagramSend.load(std::memory_order_relaxed)(*net->udp_socket, packet, to, error);
        if (!mustWait(error)) {
            completion(error, sent);
            return UdpSend::Completed;
        }
    }
    return startUdpSend(packet, to, completion, failureText, peer) ? UdpSend::Deferred : UdpSend::NotStarted;
}

template <typename Completion>
bool MessageSender::startUdpSend(const std::string& packet, const boost::asio::ip::udp::endpoint& to,
                                 Completion completion, const char* failureText, CommEndpoint* peer) {
    Network* net = Network::getInstance();
    deferredUdpSends.fetch_add(1);  // before the start: the completion may run before it returns
    try {
        boost::mutex::scoped_lock lock(net->udpSocketMutex);
        net->udp_socket->async_send_to(boost::asio::buffer(packet), to,
                                       [completion](const boost::system::error_code& error, std::size_t n) mutable {
                                           deferredUdpSends.fetch_sub(1);
                                           completion(error, n);
                                       });
        return true;
    } catch (...) {
        deferredUdpSends.fetch_sub(1);
        DebugPrint("%s", failureText);
        printPeerId(peer);
        return false;
    }
}

std::size_t MessageSender::sendWithoutWaiting(boost::asio::ip::udp::socket& socket, const std::string& packet,
                                              const boost::asio::ip::udp::endpoint& to,
                                              boost::system::error_code& error) {
    ssize_t sent;
    do
        sent = ::sendto(socket.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                        static_cast<socklen_t>(to.size()));
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        error = boost::system::error_code(errno, boost::asio::error::get_system_category());
        return 0;
    }
    error = boost::system::error_code();
    return static_cast<std::size_t>(sent);
}

void MessageSender::setDatagramSendForTest(DatagramSend send) { datagramSend.store(send); }

// ---------------------------------------------------------------------------------------------
// Completions (on the I/O thread, or in place for a datagram sent at once)

void MessageSender::sendCompletedUDP(const boost::system::error_code& error, std::size_t bytes_sent,
                                     std::string* tmpBuf, boost::asio::ip::udp::endpoint) {
    try {
        packageSent(UDP, bytes_sent);
        sendCompleted(error, bytes_sent, tmpBuf);
    } catch (...) {
        DebugPrint("Argh execption in send udp complete error\n");
    }
}

void MessageSender::sendCompletedTCP(const boost::system::error_code& error, std::size_t bytes_sent,
                                     std::string* tmpBuf) {
    try {
        packageSent(TCP, bytes_sent);
        sendCompleted(error, bytes_sent, tmpBuf);
    } catch (...) {
        DebugPrint("Argh execption in send complete tcp error\n");
    }
}

void MessageSender::broadcastCompletedUDP(const boost::system::error_code& error, std::size_t bytes_sent,
                                          BroadcastBuffer* bufKeeper) {
    try {
        packageSent(UDP, bytes_sent);
        if (error)
            reportBroadcastError("UDP: ", error);
        broadcastCompleted(error, bytes_sent, bufKeeper);
    } catch (...) {
        DebugPrint("Argh execption in broadcast udp error\n");
    }
}

void MessageSender::broadcastCompletedTCP(const boost::system::error_code& error, std::size_t bytes_sent,
                                          BroadcastBuffer* bufKeeper) {
    try {
        packageSent(TCP, bytes_sent);
        if (error)
            reportBroadcastError("TCP: ", error);
        broadcastCompleted(error, bytes_sent, bufKeeper);
    } catch (...) {
        DebugPrint("Argh execption in broadcast complete tcp error\n");
    }
}

void MessageSender::sendCompleted(const boost::system::error_code& error, std::size_t, std::string* tmpBuf) {
    packetPtr release(tmpBuf);
    if (error)
        sendErrorLog.log(LogType::Error, "Error while sending: %s (%i)\n", error.message().c_str(), error.value());
}

// The error, if any, was reported by the caller, together with the transport.
void MessageSender::broadcastCompleted(const boost::system::error_code&, std::size_t, BroadcastBuffer* bufKeeper) {
    BroadcastBuffer::decrementRecipients(bufKeeper);
}

void MessageSender::packageSent(TransportType t, std::size_t size) {
    NetworkIndexes key;
    if (!counterKey(this, t, key))
        return;
    Logger::getInstance()->add_packages(1, key);
    Logger::getInstance()->add_bandwidth(size, key);
}

void MessageSender::messageSent(TransportType t) {
    NetworkIndexes key;
    if (counterKey(this, t, key))
        Logger::getInstance()->add_messages(1, key);
}

// ---------------------------------------------------------------------------------------------
// Statistics (main thread)

uint64_t MessageSender::updateTimeUsedInFunc(int id, uint64_t t) {
    uint64_t now = Timer::getMonotonicTime();
    time_used_in_func[id] = (time_used_in_func[id] + (now - t)) / 2;
    return now;
}

void MessageSender::PrintTimeUsed() {
    if (first) {
        first = false;
    } else {
        DebugLog(LogType::Info, "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! Time used in : \n");
        DebugLog(LogType::Info, "UDP %llu\n", static_cast<unsigned long long>(time_used_in_func[0]));
        DebugLog(LogType::Info, "TCP %llu\n", static_cast<unsigned long long>(time_used_in_func[1]));
        DebugLog(LogType::Info, "Num UDP packages broadcasted %llu\n",
                 static_cast<unsigned long long>(NumPgkSentSinceLast));
    }
    time_used_in_func[0] = 0;
    time_used_in_func[1] = 0;
}
