#include "Common/Network/AbstractPacketReceiver.h"

#include <algorithm>
#include <atomic>
#include <iterator>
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
    std::size_t length;
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        length = readLengthOrPauseLocked(tcp_socket);
    }
    if (length == 0)
        return;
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
    settleReadLocked(tcp_socket.get(), rest->size());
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
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        settleReadLocked(socket.get(), 0);  // its incomplete frame goes below
    }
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
    if (const tcpConnectionPtr& connection = event->getTcpSocket()) {
        Received& r = received_[connection.get()];
        ++r.events;
        r.frameBytes += event->wireBytes;
        queuedBytes_ += event->wireBytes;
    }
}

namespace {

std::size_t roomUnder(std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; }

}  // namespace

std::size_t AbstractPacketReceiver::readLengthOrPauseLocked(const tcpConnectionPtr& tcp_socket) {
    const ConnectionLimits& limits = connectionLimits();
    auto entry = received_.emplace(tcp_socket.get(), Received()).first;
    Received& r = entry->second;
    // A read of 3 * n bytes completes at most n frames.
    std::size_t length = std::min<std::size_t>(
        max_length, roomUnder(limits.maxQueuedEventsPerConnection, r.events) * MIN_FRAME_BYTES);
    length = std::min(length, roomUnder(limits.maxQueuedBytesPerConnection, r.frameBytes + r.restBytes));
    if (tcp_socket->mayBeShed())
        length = std::min(length, roomUnder(limits.maxQueuedBytesTotal, queuedBytes_ + readingBytes_));
    if (length == 0) {
        paused_.push_back(tcp_socket);
        forgetIfEmptyLocked(entry);
        return 0;
    }
    r.reading = length;
    readingBytes_ += length;
    return length;
}

void AbstractPacketReceiver::settleReadLocked(TcpConnection* connection, std::size_t restBytes) {
    auto entry = received_.find(connection);
    if (entry == received_.end()) {
        if (restBytes == 0)
            return;
        entry = received_.emplace(connection, Received()).first;
    }
    Received& r = entry->second;
    readingBytes_ -= r.reading;
    r.reading = 0;
    queuedBytes_ = queuedBytes_ - r.restBytes + restBytes;
    r.restBytes = restBytes;
    forgetIfEmptyLocked(entry);
}

// An open connection keeps its entry, so that its reads allocate none; a closed one's goes once
// nothing of it counts. Every caller holds the connection, so asking it is safe.
void AbstractPacketReceiver::forgetIfEmptyLocked(std::unordered_map<TcpConnection*, Received>::iterator entry) {
    const Received& r = entry->second;
    if (r.events == 0 && r.frameBytes == 0 && r.restBytes == 0 && r.reading == 0 && !entry->first->is_open())
        received_.erase(entry);
}

std::size_t AbstractPacketReceiver::queuedEventsOf(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    auto entry = received_.find(connection.get());
    return entry == received_.end() ? 0 : entry->second.events;
}

std::size_t AbstractPacketReceiver::queuedBytesOf(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    auto entry = received_.find(connection.get());
    return entry == received_.end() ? 0 : entry->second.frameBytes + entry->second.restBytes;
}

std::size_t AbstractPacketReceiver::queuedBytesTotal() {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    return queuedBytes_;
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
    for (const networkEventPtr& event : udpDrain_)
        if (handOut(event, dispatcher) == Outcome::StopQueue)
            break;
    udpDrain_.clear();
}

// The held events came before any of the batch. Once a handler stops the queue, the rest of the
// batch is dropped; what is held stays held.
void AbstractPacketReceiver::getTCPPackets(MessageDispatcher* dispatcher) {
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        tcpDrain_.swap(tcp_buffer1_);
    }
    const EventPosition batchStart = tcpDrain_.begin();
    bool goOn = handOutHeld(dispatcher, batchStart);
    for (EventPosition at = batchStart; goOn && at != tcpDrain_.end();) {
        EventPosition event = at++;
        if (holdsLoginOf((*event)->getTcpSocket())) {
            hold(event);
            continue;
        }
        switch (handOut(*event, dispatcher)) {
            case Outcome::Handled: break;
            case Outcome::StopQueue: goOn = false; break;
            case Outcome::Held: hold(event); break;
        }
    }
    releaseAndResume(tcpDrain_);
    tcpDrain_.clear();
}

bool AbstractPacketReceiver::handOutHeld(MessageDispatcher* dispatcher, EventPosition batchStart) {
    for (auto h = held_.begin(); h != held_.end();) {
        std::list<networkEventPtr>& events = h->events;
        Outcome outcome = Outcome::Handled;
        while (!events.empty()) {
            outcome = handOut(events.front(), dispatcher);
            if (outcome == Outcome::Held)
                break;
            tcpDrain_.splice(batchStart, events, events.begin());
            if (outcome == Outcome::StopQueue)
                break;
        }
        if (events.empty()) {
            heldByConnection_.erase(h->connection.get());
            h = held_.erase(h);
        } else {
            ++h;
        }
        if (outcome == Outcome::StopQueue)
            return false;
    }
    return true;
}

void AbstractPacketReceiver::hold(EventPosition at) {
    const tcpConnectionPtr& connection = (*at)->getTcpSocket();
    auto found = heldByConnection_.find(connection.get());
    if (found == heldByConnection_.end()) {
        held_.push_back(HeldConnection{connection, {}});
        found = heldByConnection_.emplace(connection.get(), std::prev(held_.end())).first;
    }
    std::list<networkEventPtr>& events = found->second->events;
    events.splice(events.end(), tcpDrain_, at);
}

bool AbstractPacketReceiver::holdsLoginOf(const tcpConnectionPtr& connection) const {
    return connection && heldByConnection_.count(connection.get()) != 0;
}

AbstractPacketReceiver::Outcome AbstractPacketReceiver::handOut(const networkEventPtr& event,
                                                                MessageDispatcher* dispatcher) {
    try {
        switch (dispatcher->deliverEvent(event)) {
            case MessageDispatcher::Delivery::Handled: return Outcome::Handled;
            case MessageDispatcher::Delivery::StopQueue: return Outcome::StopQueue;
            case MessageDispatcher::Delivery::LoginWaits: return Outcome::Held;
        }
    } catch (boost::system::error_code& e) {
        DebugPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
        DebugPrint("Message: %s\n", e.message().c_str());
    } catch (...) {
        DebugPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
    }
    return Outcome::Handled;
}

// The events handed out are out of the queue, whether their handlers ran or they were dropped after
// one failed: they stop counting, and every connection's wait ends.
void AbstractPacketReceiver::releaseAndResume(const std::list<networkEventPtr>& taken) {
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        for (const networkEventPtr& event : taken) {
            const tcpConnectionPtr& connection = event->getTcpSocket();
            auto entry = connection ? received_.find(connection.get()) : received_.end();
            if (entry == received_.end())
                continue;
            --entry->second.events;
            entry->second.frameBytes -= event->wireBytes;
            queuedBytes_ -= event->wireBytes;
            forgetIfEmptyLocked(entry);
        }
        resuming_.swap(paused_);
    }
    for (const tcpConnectionPtr& connection : resuming_)
        asyncReceive(connection);
    resuming_.clear();
}
