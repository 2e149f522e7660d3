#include "Common/Network/AbstractPacketReceiver.h"

#include <atomic>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Object.pb.h"

namespace {

enum { QPORT_BYTES = 4 };
// The room a read's event batch starts with: a full packet holds 26 ObjectUpdates. A read with more
// frames grows the batch once, and the batch keeps that size.
enum { EVENTS_PER_READ = 32 };

// Empties a read's event batch when the read's handling ends, by an exception too, so that no
// event, nor the connection it carries, is kept alive by the batch until the next read.
class BatchClearer {
public:
    explicit BatchClearer(std::vector<networkEventPtr>& batch) : batch_(batch) {}
    ~BatchClearer() { batch_.clear(); }
    BatchClearer(const BatchClearer&) = delete;
    BatchClearer& operator=(const BatchClearer&) = delete;

private:
    std::vector<networkEventPtr>& batch_;
};

std::atomic<AbstractPacketReceiver::DatagramSend> pongSend{&MessageSender::sendWithoutWaiting};

bool noRoom(const boost::system::error_code& error) {
    return error == boost::asio::error::would_block || error == boost::asio::error::no_buffer_space;
}

void countReceived(std::size_t bytes, NetworkIndexes slot) {
    Logger* logger = Logger::getInstance();
    logger->add_packages(1, slot);
    logger->add_bandwidth(bytes, slot);
}

}  // namespace

AbstractPacketReceiver::AbstractPacketReceiver(boost::asio::io_service* io_service)
    : io_service_(io_service), udp_buffer1_(UDP_QUEUE_CAPACITY), udpDrain_(UDP_QUEUE_CAPACITY) {
    udpEvents_.reserve(EVENTS_PER_READ);
    tcpEvents_.reserve(EVENTS_PER_READ);
    asyncReceive(Network::getInstance()->udp_socket);
}

AbstractPacketReceiver::~AbstractPacketReceiver() = default;

void AbstractPacketReceiver::asyncReceive(boost::asio::ip::udp::socket* udp_socket) {
    Network* network = Network::getInstance();
    boost::mutex::scoped_lock lock(network->udpSocketMutex);
    udp_socket->async_receive_from(
        boost::asio::buffer(udpData_, max_length), sender_endpoint_,
        [this, udp_socket](const boost::system::error_code& error, std::size_t bytes) {
            handleUDPReceive(error, udpData_, bytes, udp_socket);
        });
}

void AbstractPacketReceiver::asyncReceive(const tcpConnectionPtr& tcp_socket) {
    std::size_t room;
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        room = roomOrPauseLocked(tcp_socket);
    }
    if (room == 0)
        return;
    // A read of 3 * room bytes completes at most room frames, so the limit holds without dropping.
    const std::size_t longest = max_length;
    std::size_t length = room < longest / MIN_FRAME_BYTES ? room * MIN_FRAME_BYTES : longest;
    std::shared_ptr<char[]> buffer(new char[length]);
    tcp_socket->asyncReadSome(boost::asio::buffer(buffer.get(), length),
                              [this, tcp_socket, buffer](const boost::system::error_code& error, std::size_t bytes) {
                                  handleTCPReceive(error, buffer.get(), bytes, tcp_socket);
                              });
}

void AbstractPacketReceiver::handleUDPReceive(const boost::system::error_code& error, const char* data,
                                              std::size_t bytes_recvd, boost::asio::ip::udp::socket* udp_socket) {
    try {
        countReceived(bytes_recvd, CS_UDP_RCVD);
        if (error)
            DebugPrint("Error in handleUDPReceive: %s (%d)\n", error.message().c_str(), error.value());
        else
            handleDatagram(data, bytes_recvd, udp_socket);
    } catch (...) {
        arghLog_.log(LogType::Error, "Argh execption in handle udp recive error\n");
    }
    // Restarted only now: the new receive overwrites the buffer and sender_endpoint_. A socket that
    // was closed would fail every receive at once, so reception ends with it.
    if (udp_socket->is_open())
        asyncReceive(udp_socket);
}

void AbstractPacketReceiver::handleDatagram(const char* data, std::size_t bytes_recvd,
                                            boost::asio::ip::udp::socket* udp_socket) {
    if (bytes_recvd < QPORT_BYTES) {
        arghLog_.log(LogType::Error, "Argh execption in handle udp recive error\n");
        return;
    }
    uint32_t qport = get_le32(data);
    std::size_t frameBytes = bytes_recvd - QPORT_BYTES;
    std::string leftovers;
    BatchClearer clearer(udpEvents_);
    MessageSerializer::deserializeMessageArray(data + QPORT_BYTES, frameBytes, &leftovers, &udpEvents_);
    if (!leftovers.empty())
        udpLeftoversLog_.log(LogType::Error, "Error has leftovers after UDP %d of %d - %s\n",
                             static_cast<int>(leftovers.size()), static_cast<int>(frameBytes),
                             escapeWireText(leftovers).c_str());

    bool answered = false;  // one Pong a datagram, whatever number of Pings it packs
    for (const networkEventPtr& event : udpEvents_) {
        event->qport = qport;
        event->setUdpEndpoint(sender_endpoint_);
        if (event->messageType == MessageTypes::Ping) {
            if (!answered)
                answerPing(*event, udp_socket);
            answered = true;
        } else if (event->messageType == MessageTypes::Pong) {
            const Vemtra::Pong& pong = static_cast<const Vemtra::Pong&>(*event->message);
            if (pong.has_ping_serial_num())
                Logger::getInstance()->received_latency_serial(pong.ping_serial_num());
        } else {
            addUDPNetworkEvent(event);
        }
    }
}

// The Pong goes straight back to the datagram's source address and port, as a bare frame: the
// pinging client expects no qport in front. The send goes to the socket's descriptor without
// waiting and without the socket's lock, which the game thread takes for its deferred sends: a
// socket without room would otherwise hold the I/O thread in a blocking send and, through the lock,
// the game thread too. A Pong is only a latency sample, so one that finds no room is dropped.
void AbstractPacketReceiver::answerPing(const NetworkEvent& ping, boost::asio::ip::udp::socket* udp_socket) {
    Vemtra::Pong pong;
    pong.set_ping_serial_num(static_cast<const Vemtra::Ping&>(*ping.message).ping_serial_num());
    std::string frame = MessageSerializer::serializeMessage(pong);
    boost::system::error_code error;
    pongSend.load(std::memory_order_relaxed)(*udp_socket, frame, sender_endpoint_, error);
    if (error && !noRoom(error))
        throw boost::system::system_error(error, "Pong");
}

void AbstractPacketReceiver::setPongSendForTest(DatagramSend send) { pongSend.store(send); }

void AbstractPacketReceiver::handleTCPReceive(const boost::system::error_code& error, const char* data,
                                              std::size_t bytes_recvd, const tcpConnectionPtr& tcp_socket) {
    countReceived(bytes_recvd, CS_TCP_RCVD);
    if (error) {
        handleTCPError(error, tcp_socket);
        return;
    }
    // Shut down (over a write limit, or idle): what it still sends is not read. Its peer could
    // otherwise keep it alive by sending on.
    if (!tcp_socket->is_open()) {
        handleTCPError(boost::asio::error::shut_down, tcp_socket);
        return;
    }

    std::string rest;
    auto pending = restTcpBuffer.find(tcp_socket.get());
    if (pending != restTcpBuffer.end()) {
        rest.swap(pending->second);
        restTcpBuffer.erase(pending);
    }
    queueFrames(data, bytes_recvd, &rest, tcp_socket);

    if (closeIfStalled(rest, tcp_socket))
        return;
    if (!rest.empty())
        restTcpBuffer[tcp_socket.get()].swap(rest);
    asyncReceive(tcp_socket);
}

void AbstractPacketReceiver::queueFrames(const char* data, std::size_t bytes_recvd, std::string* rest,
                                         const tcpConnectionPtr& tcp_socket) {
    BatchClearer clearer(tcpEvents_);
    MessageSerializer::deserializeMessageArray(data, bytes_recvd, rest, &tcpEvents_);
    for (const networkEventPtr& event : tcpEvents_)
        event->setTcpSocket(tcp_socket);
    boost::mutex::scoped_lock lock(tcp_mutex_);
    for (const networkEventPtr& event : tcpEvents_)
        addTCPNetworkEventLocked(event);
}

bool AbstractPacketReceiver::closeIfStalled(const std::string& rest, const tcpConnectionPtr& tcp_socket) {
    if (!MessageSerializer::startsWithZeroLength(rest))
        return false;
    zeroLengthLog_.log(LogType::Error, "Frame length 0 from %s, closing the connection\n",
                       tcp_socket->peerAddress().address().to_string().c_str());
    handleTCPError(boost::system::errc::make_error_code(boost::system::errc::protocol_error), tcp_socket);
    return true;
}

void AbstractPacketReceiver::handleTCPError(const boost::system::error_code& error, const tcpConnectionPtr& socket) {
    tcpErrorLog_.log(LogType::Error, "TCP Error: %s\n", error.message().c_str());
    try {
        socket->close();
    } catch (...) {
        closeFailedLog_.log(LogType::Error, "Got exception when closing socket\n");
    }
    auto pending = restTcpBuffer.find(socket.get());
    if (pending != restTcpBuffer.end()) {
        leftoversCleanedLog_.log(LogType::Error, "Cleaning Leftovers\n");
        restTcpBuffer.erase(pending);
    }
    networkEventPtr closed = boost::make_shared<NetworkEvent>();
    closed->eventType = EventTypes::ClosedConnection;
    closed->setTcpSocket(socket);
    addTCPNetworkEvent(closed);
}

void AbstractPacketReceiver::addUDPNetworkEvent(const networkEventPtr& event) {
    boost::mutex::scoped_lock lock(udp_mutex_);
    udp_buffer1_.push_back(event);
}

void AbstractPacketReceiver::addTCPNetworkEvent(const networkEventPtr& event) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    addTCPNetworkEventLocked(event);
}

void AbstractPacketReceiver::addTCPNetworkEventLocked(const networkEventPtr& event) {
    tcp_buffer1_.push_back(event);
    if (const tcpConnectionPtr& connection = event->getTcpSocket())
        ++queuedEvents_[connection.get()];
}

std::size_t AbstractPacketReceiver::roomOrPauseLocked(const tcpConnectionPtr& tcp_socket) {
    std::size_t limit = connectionLimits().maxQueuedEventsPerConnection;
    auto queued = queuedEvents_.find(tcp_socket.get());
    std::size_t waiting = queued == queuedEvents_.end() ? 0 : queued->second;
    if (waiting < limit)
        return limit - waiting;
    paused_.push_back(tcp_socket);
    return 0;
}

std::size_t AbstractPacketReceiver::queuedEventsOf(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    auto queued = queuedEvents_.find(connection.get());
    return queued == queuedEvents_.end() ? 0 : queued->second;
}

bool AbstractPacketReceiver::isPaused(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    for (const tcpConnectionPtr& paused : paused_)
        if (paused == connection)
            return true;
    return false;
}

void AbstractPacketReceiver::dispatch(MessageDispatcher* dispatcher) {
    MessageDispatcher::DrainScope drain(*dispatcher);
    getUDPPackets(dispatcher);
    getTCPPackets(dispatcher);
}

void AbstractPacketReceiver::getUDPPackets(MessageDispatcher* dispatcher) {
    {
        boost::mutex::scoped_lock lock(udp_mutex_);
        udp_buffer1_.swap(udpDrain_);
    }
    getPackets(udpDrain_, dispatcher);
}

// Taking the queue ends every connection's wait: its events are out of the queue, whether their
// handlers run or are dropped after one fails.
void AbstractPacketReceiver::getTCPPackets(MessageDispatcher* dispatcher) {
    std::list<networkEventPtr> batch;
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        batch.swap(tcp_buffer1_);
        queuedEvents_.clear();
        resuming_.swap(paused_);
    }
    for (const tcpConnectionPtr& connection : resuming_)
        asyncReceive(connection);
    resuming_.clear();
    getPackets(batch, dispatcher);
}

template <typename Queue>
void AbstractPacketReceiver::getPackets(Queue& events, MessageDispatcher* dispatcher) {
    for (const networkEventPtr& event : events) {
        try {
            if (!dispatcher->dispatchEvent(event))
                break;
        } catch (boost::system::error_code& e) {
            DebugPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
            DebugPrint("Message: %s\n", e.message().c_str());
        } catch (...) {
            DebugPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
        }
    }
    events.clear();
}
