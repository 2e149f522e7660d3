#include "Common/Network/AbstractPacketReceiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "Common/Network/Sender.h"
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

enum { LENGTH_BYTES = 2 };

// The length of the frame at the front of `partial`, its header included, as the header announces
// it; 0 while the header has not all arrived.
std::size_t announcedBytes(const std::string& partial) {
    return partial.size() < LENGTH_BYTES ? 0 : LENGTH_BYTES + get_le16(partial.data());
}

// Whether `partial` holds a whole frame (a length of 0 never makes one).
bool isWholeFrame(const std::string& partial) {
    const std::size_t announced = announcedBytes(partial);
    return announced > LENGTH_BYTES && partial.size() == announced;
}

// Moves the front of a read into an incomplete frame, as much as that frame lacks: the rest of its
// header, then the rest of the frame, its storage reserved first to the length the header
// announces, so it never grows past one frame. Returns the number of bytes taken.
std::size_t completeFrame(std::string& partial, const char* data, std::size_t size) {
    std::size_t taken = 0;
    if (partial.size() < LENGTH_BYTES) {
        taken = std::min<std::size_t>(size, LENGTH_BYTES - partial.size());
        partial.append(data, taken);
        if (partial.size() < LENGTH_BYTES)
            return taken;
        partial.reserve(announcedBytes(partial));
    }
    const std::size_t lacking = announcedBytes(partial) > partial.size() ? announcedBytes(partial) - partial.size() : 0;
    const std::size_t more = std::min(size - taken, lacking);
    partial.append(data + taken, more);
    return taken + more;
}

}  // namespace

AbstractPacketReceiver::AbstractPacketReceiver(boost::asio::io_service* io_service)
    : io_service_(io_service),
      udp_buffer1_(UDP_QUEUE_CAPACITY),
      udpDrain_(UDP_QUEUE_CAPACITY),
      inboxes_(max_length, [this] { pollPausedLater(); }),
      pausedPoll_(*io_service) {
    udpEvents_.reserve(EVENTS_PER_READ);
    tcpEvents_.reserve(EVENTS_PER_READ);
    tcpTail_.reserve(max_length);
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
    const std::size_t length = inboxes_.readLengthOrPause(tcp_socket);
    if (length == 0)
        return;
    // The bytes and their count in one allocation, not cleared first: the read fills them.
    boost::shared_ptr<char[]> buffer = boost::make_shared_noinit<char[]>(length);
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
    const char* frames = data + QPORT_BYTES;
    const std::size_t frameBytes = bytes_recvd - QPORT_BYTES;
    if (!datagramSourceAdmitted(MessageSerializer::countFrames(frames, frameBytes))) {
        ++droppedDatagrams_;
        return;
    }
    uint32_t qport = get_le32(data);
    std::string leftovers;
    BatchClearer clearer(udpEvents_);
    MessageSerializer::deserializeMessageArray(frames, frameBytes, &leftovers, &udpEvents_);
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
                Logger::getInstance()->received_latency_serial(pong.ping_serial_num(), sender_endpoint_.address());
        } else {
            boost::mutex::scoped_lock lock(udp_mutex_);
            addUDPNetworkEventLocked(event);  // charged with its datagram
        }
    }
}

// The whole datagram is charged at once, before anything of it is parsed: frames that are answered
// or read at once and never queued cost their source as much as queued ones, and a datagram never
// takes its source past its share by its later frames.
bool AbstractPacketReceiver::datagramSourceAdmitted(std::size_t frames) {
    boost::mutex::scoped_lock lock(udp_mutex_);
    return datagramShares_.charge(sourceKey(sender_endpoint_.address()), frames,
                                  connectionLimits().maxDatagramEventsPerSource);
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
    const std::string* rest = queueFrames(data, bytes_recvd, tcp_socket);
    if (rest && closeIfStalled(*rest, tcp_socket))
        return;
    asyncReceive(tcp_socket);
}

const std::string* AbstractPacketReceiver::queueFrames(const char* data, std::size_t bytes_recvd,
                                                       const tcpConnectionPtr& tcp_socket) {
    BatchClearer clearer(tcpEvents_);
    const std::string* rest = cutFrames(data, bytes_recvd, tcp_socket);
    for (const networkEventPtr& event : tcpEvents_)
        event->setTcpSocket(tcp_socket);
    inboxes_.queueRead(tcp_socket, tcpEvents_, rest ? rest->size() : 0, rest ? announcedBytes(*rest) : 0);
    return rest;
}

// The incomplete frame is finished first, from the front of the read; the rest of the read is cut
// where it lies, and its tail, if any, becomes the new incomplete frame.
std::string* AbstractPacketReceiver::cutFrames(const char* data, std::size_t size, const tcpConnectionPtr& tcp_socket) {
    tcpTail_.clear();  // the frame reader cuts in place only behind no leftovers
    auto pending = restTcpBuffer.find(tcp_socket.get());
    if (pending != restTcpBuffer.end()) {
        std::string& partial = pending->second;
        const std::size_t taken = completeFrame(partial, data, size);
        if (!isWholeFrame(partial))
            return &partial;  // the read is all in it, or the stream has stalled on a length of 0
        MessageSerializer::deserializeMessageArray(partial.data(), partial.size(), &tcpTail_, &tcpEvents_);
        restTcpBuffer.erase(pending);
        data += taken;
        size -= taken;
    }
    MessageSerializer::deserializeMessageArray(data, size, &tcpTail_, &tcpEvents_);
    if (tcpTail_.empty())
        return nullptr;
    std::string& partial = restTcpBuffer[tcp_socket.get()];
    partial.reserve(std::max(announcedBytes(tcpTail_), tcpTail_.size()));
    partial.assign(tcpTail_);
    tcpTail_.clear();
    return &partial;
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
    inboxes_.readEnded(socket.get());  // its incomplete frame goes below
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
    if (inboxes_.forgetIfOnlyArrived(socket.get()))
        return;  // nobody saw it arrive: nobody needs to see it go
    networkEventPtr closed = boost::make_shared<NetworkEvent>();
    closed->eventType = EventTypes::ClosedConnection;
    closed->setTcpSocket(socket);
    addTCPNetworkEvent(closed);
}

// An event queued by hand is charged as a datagram of one frame; one without a source address
// counts in no source's share.
void AbstractPacketReceiver::addUDPNetworkEvent(const networkEventPtr& event) {
    boost::mutex::scoped_lock lock(udp_mutex_);
    const boost::asio::ip::udp::endpoint* from = event->getUdpEndpoint();
    if (from && !datagramShares_.charge(sourceKey(from->address()), 1, connectionLimits().maxDatagramEventsPerSource))
        return;
    addUDPNetworkEventLocked(event);
}

// The event it overwrites when the ring is full leaves its source's charge, so that source may
// send on at once.
void AbstractPacketReceiver::addUDPNetworkEventLocked(const networkEventPtr& event) {
    if (udp_buffer1_.full()) {
        if (const boost::asio::ip::udp::endpoint* oldest = udp_buffer1_.front()->getUdpEndpoint())
            datagramShares_.remove(sourceKey(oldest->address()));
    }
    udp_buffer1_.push_back(event);
}

void AbstractPacketReceiver::addTCPNetworkEvent(const networkEventPtr& event) { inboxes_.add(event); }

// After a drain: each resumed connection reads as much as its limits let it now, or pauses again.
void AbstractPacketReceiver::resumeAll() {
    for (const tcpConnectionPtr& connection : resuming_)
        asyncReceive(connection);
    resuming_.clear();
}

// Called by the inboxes under their mutex, on either thread, so never by two at once.
void AbstractPacketReceiver::pollPausedLater() {
    pausedPoll_.expires_after(std::chrono::milliseconds(PAUSED_POLL_MS));
    pausedPoll_.async_wait([this](const boost::system::error_code& cancelled) {
        if (cancelled != boost::asio::error::operation_aborted)  // aborted: the receiver is gone
            closePausedThatClosed();
    });
}

// The connections found closed are closed the way a failed read closes them. The poll is asked
// again while any connection stays paused, whatever this turn found.
void AbstractPacketReceiver::closePausedThatClosed() {
    inboxes_.pausedConnections(polled_);
    TcpConnection::collectClosed(polled_, foundClosed_);
    polled_.clear();
    for (const tcpConnectionPtr& connection : foundClosed_) {
        if (!inboxes_.closesWhenFoundClosed(connection))
            continue;
        // As a read would have failed: at the peer's close or reset, or on this side's shutdown.
        const boost::system::error_code why = connection->is_open() ? boost::system::error_code(boost::asio::error::eof)
                                                                    : boost::asio::error::shut_down;
        handleTCPError(why, connection);
    }
    foundClosed_.clear();
    inboxes_.pollEnded();
}

std::size_t AbstractPacketReceiver::queuedEventsOf(const tcpConnectionPtr& connection) {
    return inboxes_.queuedEventsOf(connection.get());
}

std::size_t AbstractPacketReceiver::queuedBytesOf(const tcpConnectionPtr& connection) {
    return inboxes_.queuedBytesOf(connection.get());
}

std::size_t AbstractPacketReceiver::queuedBytesTotal() { return inboxes_.queuedBytesTotal(); }

std::size_t AbstractPacketReceiver::queuedBytesOfAddress(const boost::asio::ip::address& address) {
    return inboxes_.queuedBytesOfAddress(address);
}

std::size_t AbstractPacketReceiver::queuedTcpEvents() { return inboxes_.queuedEvents(); }

std::size_t AbstractPacketReceiver::queuedTcpEventsOfType(int eventType) {
    std::size_t queued = 0;
    forEachQueuedTcpEvent([&](const networkEventPtr& event) { queued += event->eventType == eventType; });
    return queued;
}

void AbstractPacketReceiver::forEachQueuedTcpEvent(const std::function<void(const networkEventPtr&)>& visit) {
    inboxes_.forEachQueued(visit);
}

bool AbstractPacketReceiver::isPaused(const tcpConnectionPtr& connection) { return inboxes_.isPaused(connection.get()); }

bool AbstractPacketReceiver::holdsLoginOf(const tcpConnectionPtr& connection) {
    return inboxes_.holdsLoginOf(connection.get());
}

bool AbstractPacketReceiver::hasUndecidedLogin(const tcpConnectionPtr& connection) {
    return inboxes_.hasUndecidedLogin(connection.get());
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
        datagramShares_.clear();
    }
    for (const networkEventPtr& event : udpDrain_)
        if (handOut(event, dispatcher) == ConnectionInboxes::Outcome::StopQueue)
            break;
    udpDrain_.clear();
}

void AbstractPacketReceiver::getTCPPackets(MessageDispatcher* dispatcher) {
    inboxes_.drain([this, dispatcher](const networkEventPtr& event) { return handOut(event, dispatcher); }, resuming_);
    resumeAll();
}

ConnectionInboxes::Outcome AbstractPacketReceiver::handOut(const networkEventPtr& event,
                                                                MessageDispatcher* dispatcher) {
    try {
        switch (dispatcher->deliverEvent(event)) {
            case MessageDispatcher::Delivery::Handled: return ConnectionInboxes::Outcome::Handled;
            case MessageDispatcher::Delivery::StopQueue: return ConnectionInboxes::Outcome::StopQueue;
            case MessageDispatcher::Delivery::LoginWaits: return ConnectionInboxes::Outcome::Held;
        }
    } catch (boost::system::error_code& e) {
        DebugPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
        DebugPrint("Message: %s\n", e.message().c_str());
    } catch (...) {
        DebugPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
    }
    return ConnectionInboxes::Outcome::Handled;
}

void AbstractPacketReceiver::takeQueuedTcpEvents(std::vector<networkEventPtr>& taken) {
    inboxes_.takeAll(taken, resuming_);
    resumeAll();
}
