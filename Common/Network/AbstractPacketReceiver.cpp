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

// A First or Additional login: its connection reads nothing more until the drain has handed it
// out. A neighbour's login is never held, so it does not stop the reading.
bool stopsReading(const NetworkEvent& event) {
    if (event.eventType != EventTypes::Message || event.messageType != MessageTypes::Login || !event.message)
        return false;
    const uint32_t type = static_cast<const Vemtra::Login&>(*event.message).logintype();
    return type == LoginType::First || type == LoginType::Additional;
}

}  // namespace

AbstractPacketReceiver::AbstractPacketReceiver(boost::asio::io_service* io_service)
    : io_service_(io_service),
      udp_buffer1_(UDP_QUEUE_CAPACITY),
      udpDrain_(UDP_QUEUE_CAPACITY),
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
    std::size_t length;
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        length = readLengthOrPauseLocked(tcp_socket);
    }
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
    boost::mutex::scoped_lock lock(tcp_mutex_);
    for (const networkEventPtr& event : tcpEvents_)
        addTCPNetworkEventLocked(event);
    settleReadLocked(tcp_socket.get(), rest);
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
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        settleReadLocked(socket.get(), nullptr);  // its incomplete frame goes below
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
        r.undecidedLogins += stopsReading(*event);
        releasableBytes_ += event->wireBytes;
    }
}

namespace {

std::size_t roomUnder(std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; }

}  // namespace

std::size_t AbstractPacketReceiver::readLengthOrPauseLocked(const tcpConnectionPtr& tcp_socket) {
    auto entry = received_.emplace(tcp_socket.get(), Received()).first;
    const std::size_t length = readLengthLocked(*tcp_socket, entry->second);
    if (length == 0) {
        pauseLocked(tcp_socket);
        forgetIfEmptyLocked(entry);
    }
    return length;
}

std::size_t AbstractPacketReceiver::readLengthLocked(const TcpConnection& connection, const Received& r) const {
    const ConnectionLimits& limits = connectionLimits();
    if (r.undecidedLogins > 0)
        return 0;
    if (connection.mayBeShed() && releasableBytes_ >= limits.maxQueuedBytesTotal)
        return 0;
    const std::size_t events = roomUnder(limits.maxQueuedEventsPerConnection, r.events);
    if (events == 0)
        return 0;
    // The frame in progress is completed by its rest (when its header has come) and is the first
    // event; every further one takes at least MIN_FRAME_BYTES, of which a header's first byte may
    // have come already.
    const std::size_t length = r.restFrameBytes != 0
                                   ? r.restFrameBytes - r.restBytes + (events - 1) * MIN_FRAME_BYTES
                                   : roomUnder(events * MIN_FRAME_BYTES, r.restBytes);
    return std::min({length, roomUnder(limits.maxQueuedBytesPerConnection, r.frameBytes + r.restBytes),
                     static_cast<std::size_t>(max_length)});
}

void AbstractPacketReceiver::settleReadLocked(TcpConnection* connection, const std::string* rest) {
    auto entry = received_.find(connection);
    if (entry == received_.end()) {
        if (!rest)
            return;
        entry = received_.emplace(connection, Received()).first;
    }
    Received& r = entry->second;
    r.restBytes = rest ? rest->size() : 0;
    // A stalled stream (a length of 0) announces nothing: it is closed before its next read.
    const std::size_t announced = rest ? announcedBytes(*rest) : 0;
    r.restFrameBytes = announced > r.restBytes ? announced : 0;
    forgetIfEmptyLocked(entry);
}

// An open connection keeps its entry, so that its reads allocate none; a closed one's goes once
// nothing of it counts. Every caller holds the connection, so asking it is safe.
void AbstractPacketReceiver::forgetIfEmptyLocked(std::unordered_map<TcpConnection*, Received>::iterator entry) {
    const Received& r = entry->second;
    if (r.events == 0 && r.restBytes == 0 && !entry->first->is_open())
        received_.erase(entry);
}

bool AbstractPacketReceiver::waitsForLoginLocked(const tcpConnectionPtr& connection) const {
    auto entry = received_.find(connection.get());
    return entry != received_.end() && entry->second.undecidedLogins > 0;
}

void AbstractPacketReceiver::pauseLocked(const tcpConnectionPtr& connection) {
    paused_.push_back(connection);
    if (!pausedPollPending_)
        pollPausedLater();
}

bool AbstractPacketReceiver::unpauseLocked(const tcpConnectionPtr& connection) {
    auto at = std::find(paused_.begin(), paused_.end(), connection);
    if (at == paused_.end())
        return false;
    std::swap(*at, paused_.back());
    paused_.pop_back();
    return true;
}

// Under tcp_mutex_, on either thread: the timer is started only under it, so never by two at once.
void AbstractPacketReceiver::pollPausedLater() {
    pausedPollPending_ = true;
    pausedPoll_.expires_after(std::chrono::milliseconds(PAUSED_POLL_MS));
    pausedPoll_.async_wait([this](const boost::system::error_code& cancelled) {
        if (cancelled != boost::asio::error::operation_aborted)  // aborted: the receiver is gone
            closePausedThatClosed();
    });
}

// The connections found closed are closed the way a failed read closes them: those shut down here
// (nothing more of theirs would be read), and those whose peer has gone while they wait for their
// login's turn (which no drain may bring soon). One paused only by its limits is left to the next
// drain, which resumes it: it reads what its peer sent before the close, then the close, so a
// departing neighbour's last frames are not lost. One resumed since the poll is left alone too.
void AbstractPacketReceiver::closePausedThatClosed() {
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        polled_.assign(paused_.begin(), paused_.end());
    }
    TcpConnection::collectClosed(polled_, foundClosed_);
    polled_.clear();
    for (const tcpConnectionPtr& connection : foundClosed_) {
        {
            boost::mutex::scoped_lock lock(tcp_mutex_);
            if (connection->is_open() && !waitsForLoginLocked(connection))
                continue;
            if (!unpauseLocked(connection))
                continue;
        }
        // As a read would have failed: at the peer's close or reset, or on this side's shutdown.
        const boost::system::error_code why = connection->is_open() ? boost::system::error_code(boost::asio::error::eof)
                                                                    : boost::asio::error::shut_down;
        handleTCPError(why, connection);
    }
    foundClosed_.clear();
    boost::mutex::scoped_lock lock(tcp_mutex_);
    pausedPollPending_ = false;
    if (!paused_.empty())
        pollPausedLater();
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
    return releasableBytes_;
}

bool AbstractPacketReceiver::isPaused(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    return std::find(paused_.begin(), paused_.end(), connection) != paused_.end();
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
    bool goOn = handOutHeld(dispatcher);
    std::size_t heldBytes = 0;
    for (EventPosition at = tcpDrain_.begin(); goOn && at != tcpDrain_.end();) {
        EventPosition event = at++;
        Outcome outcome = holdsLoginOf((*event)->getTcpSocket()) ? Outcome::Held : handOut(*event, dispatcher);
        if (outcome == Outcome::StopQueue)
            goOn = false;
        if (outcome == Outcome::Held) {
            heldBytes += (*event)->wireBytes;
            hold(event);
        }
    }
    releaseAndResume(heldBytes);
    tcpDrain_.clear();
    fromHold_.clear();
}

bool AbstractPacketReceiver::handOutHeld(MessageDispatcher* dispatcher) {
    for (auto h = held_.begin(); h != held_.end();) {
        std::list<networkEventPtr>& events = h->events;
        Outcome outcome = Outcome::Handled;
        while (!events.empty()) {
            outcome = handOut(events.front(), dispatcher);
            if (outcome == Outcome::Held)
                break;
            fromHold_.splice(fromHold_.end(), events, events.begin());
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
// one failed: they stop counting. Those handed out of the hold had left the total when they were
// held. A connection's wait for its login ends with that login.
void AbstractPacketReceiver::releaseAndResume(std::size_t heldBytes) {
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        releasableBytes_ -= heldBytes;
        for (const networkEventPtr& event : tcpDrain_)
            releaseLocked(*event, true);
        for (const networkEventPtr& event : fromHold_)
            releaseLocked(*event, false);
        auto waiting = std::partition(paused_.begin(), paused_.end(),
                                      [this](const tcpConnectionPtr& c) { return waitsForLoginLocked(c); });
        resuming_.assign(waiting, paused_.end());
        paused_.erase(waiting, paused_.end());
    }
    for (const tcpConnectionPtr& connection : resuming_)
        asyncReceive(connection);
    resuming_.clear();
}

void AbstractPacketReceiver::releaseLocked(const NetworkEvent& event, bool inTotal) {
    const tcpConnectionPtr& connection = event.getTcpSocket();
    auto entry = connection ? received_.find(connection.get()) : received_.end();
    if (entry == received_.end())
        return;
    Received& r = entry->second;
    --r.events;
    r.frameBytes -= event.wireBytes;
    r.undecidedLogins -= stopsReading(event);
    if (inTotal)
        releasableBytes_ -= event.wireBytes;
    forgetIfEmptyLocked(entry);
}
