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
    boost::mutex::scoped_lock lock(tcp_mutex_);
    Inbox& inbox = inboxLocked(tcp_socket);
    for (const networkEventPtr& event : tcpEvents_)
        addTCPNetworkEventLocked(inbox, event);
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

void AbstractPacketReceiver::addTCPNetworkEvent(const networkEventPtr& event) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    addTCPNetworkEventLocked(inboxLocked(event->getTcpSocket()), event);
}

void AbstractPacketReceiver::addTCPNetworkEventLocked(Inbox& inbox, const networkEventPtr& event) {
    const std::size_t bytes = event->heldBytes();
    inbox.events.push_back(event);
    ++inbox.waiting;
    inbox.bytes += bytes;
    inbox.undecidedLogins += stopsReading(*event);
    if (isClient(inbox)) {
        inbox.inBacklog += bytes;
        inbox.source->backlog.add(bytes);
    }
    freshBytes_ += bytes;
    scheduleLocked(inbox);
}

AbstractPacketReceiver::Inbox& AbstractPacketReceiver::inboxLocked(const tcpConnectionPtr& connection) {
    auto entry = inboxes_.find(connection.get());
    if (entry != inboxes_.end())
        return entry->second;
    Inbox& inbox = inboxes_[connection.get()];
    inbox.connection = connection;
    const std::size_t key = connection ? sourceKey(connection->peerAddress().address()) : 0;
    Source& source = sources_[key];
    source.key = key;
    ++source.inboxes;
    inbox.source = &source;
    return inbox;
}

AbstractPacketReceiver::Inbox* AbstractPacketReceiver::findInboxLocked(const TcpConnection* connection) {
    auto entry = inboxes_.find(connection);
    return entry == inboxes_.end() ? nullptr : &entry->second;
}

// An open connection keeps its entry, so that its reads allocate none; a closed one's goes once
// nothing of it is counted, queued, held or paused. Its address's entry goes with its last one.
void AbstractPacketReceiver::forgetIfDoneLocked(Inbox& inbox) {
    if (!inbox.connection || inbox.connection->is_open() || inbox.waiting != 0 || inbox.restBytes != 0 ||
        inbox.scheduled || inbox.held || inbox.pausedAt != NOT_PAUSED)
        return;
    Source* source = inbox.source;
    inboxes_.erase(inbox.connection.get());
    if (--source->inboxes == 0 && !source->scheduled) {
        const std::size_t key = source->key;
        sources_.erase(key);
    }
}

// A link's events, and those queued without a connection, are taken whole by every drain; a
// client's wait their address's turn. A held connection waits for its login, in its source's
// held list.
void AbstractPacketReceiver::scheduleLocked(Inbox& inbox) {
    if (inbox.scheduled || inbox.held || inbox.events.empty())
        return;
    inbox.scheduled = true;
    if (!isClient(inbox)) {
        readyLinks_.push_back(&inbox);
        return;
    }
    inbox.source->ready.push_back(&inbox);
    scheduleSourceLocked(*inbox.source);
}

void AbstractPacketReceiver::scheduleSourceLocked(Source& source) {
    if (source.scheduled || (source.ready.empty() && source.held.empty()))
        return;
    source.scheduled = true;
    readySources_.push_back(&source);
}

namespace {

std::size_t roomUnder(std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; }

}  // namespace

std::size_t AbstractPacketReceiver::readLengthOrPauseLocked(const tcpConnectionPtr& tcp_socket) {
    Inbox& inbox = inboxLocked(tcp_socket);
    const ConnectionLimits& limits = connectionLimits();
    const bool client = isClient(inbox);
    if (inbox.undecidedLogins > 0) {
        pauseLocked(inbox, PauseReason::Login);
        return 0;
    }
    if (client && freshBytes_ >= limits.maxQueuedBytesTotal) {
        pauseLocked(inbox, PauseReason::Total);
        return 0;
    }
    if (client && inbox.source->backlog.full(limits.maxQueuedBytesPerAddress)) {
        pauseLocked(inbox, PauseReason::AddressBacklog);
        return 0;
    }
    const std::size_t length = readLengthLocked(inbox);
    if (length == 0)
        pauseLocked(inbox, PauseReason::OwnLimits);
    return length;
}

// Every complete frame a read brings costs its wire bytes and an event's share; the bytes of an
// incomplete frame cost what they are. So the read is sized for the frames it may complete: the
// one in progress (its rest) and MIN_FRAME_BYTES for each further one, each with its share, within
// the connection's room in events and in bytes.
std::size_t AbstractPacketReceiver::readLengthLocked(const Inbox& inbox) const {
    const ConnectionLimits& limits = connectionLimits();
    const std::size_t events = roomUnder(limits.maxQueuedEventsPerConnection, inbox.waiting);
    if (events == 0)
        return 0;
    const std::size_t room = roomUnder(limits.maxQueuedBytesPerConnection, inbox.bytes + inbox.restBytes);
    const std::size_t share = NetworkEvent::OBJECTS_SHARE;
    const std::size_t perEvent = MIN_FRAME_BYTES + share;
    std::size_t length;
    if (inbox.restFrameBytes != 0) {
        const std::size_t rest = inbox.restFrameBytes - inbox.restBytes;
        if (rest + share > room)
            return std::min(room, rest - 1);  // as far as fits, short of completing the frame
        const std::size_t further = std::min(events - 1, (room - rest - share) / perEvent);
        length = rest + further * MIN_FRAME_BYTES;
    } else {
        // The header's first byte, if it has come, is part of the first frame's MIN_FRAME_BYTES.
        const std::size_t frames = std::min(events, (room + inbox.restBytes) / perEvent);
        length = roomUnder(frames * MIN_FRAME_BYTES, inbox.restBytes);
    }
    return std::min<std::size_t>(length, max_length);
}

void AbstractPacketReceiver::settleReadLocked(TcpConnection* connection, const std::string* rest) {
    Inbox* inbox = findInboxLocked(connection);
    if (!inbox)
        return;  // a connection never read
    inbox->restBytes = rest ? rest->size() : 0;
    // A stalled stream (a length of 0) announces nothing: it is closed before its next read.
    const std::size_t announced = rest ? announcedBytes(*rest) : 0;
    inbox->restFrameBytes = announced > inbox->restBytes ? announced : 0;
    forgetIfDoneLocked(*inbox);
}

void AbstractPacketReceiver::pauseLocked(Inbox& inbox, PauseReason reason) {
    inbox.pauseReason = reason;
    if (inbox.pausedAt == NOT_PAUSED) {
        inbox.pausedAt = paused_.size();
        paused_.push_back(inbox.connection);
    }
    if (reason == PauseReason::Total)
        pausedByTotal_.push_back(inbox.connection);
    else if (reason == PauseReason::AddressBacklog)
        inbox.source->pausedByBacklog.push_back(inbox.connection);
    if (!pausedPollPending_)
        pollPausedLater();
}

bool AbstractPacketReceiver::unpauseLocked(Inbox& inbox) {
    if (inbox.pausedAt == NOT_PAUSED)
        return false;
    const std::size_t at = inbox.pausedAt;
    inbox.pausedAt = NOT_PAUSED;
    if (at + 1 != paused_.size()) {
        paused_[at] = std::move(paused_.back());
        findInboxLocked(paused_[at].get())->pausedAt = at;
    }
    paused_.pop_back();
    return true;
}

void AbstractPacketReceiver::resumeLocked(Inbox& inbox) {
    if (unpauseLocked(inbox))
        resuming_.push_back(inbox.connection);
}

// After the lock: each resumed connection reads as much as its limits let it now, or pauses again.
void AbstractPacketReceiver::resumeAll() {
    for (const tcpConnectionPtr& connection : resuming_)
        asyncReceive(connection);
    resuming_.clear();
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

// A connection shut down here reads nothing more; a client whose peer has gone, or one whose
// login waits, is let go with what it left unread (a player whose client has gone leaves anyway).
// A link paused by its limits alone is left to the next drain, which resumes it: it reads what its
// peer sent before the close, then the close, so a departing neighbour's last frames are not lost.
bool AbstractPacketReceiver::closesWhenFoundClosedLocked(const tcpConnectionPtr& connection) {
    Inbox* inbox = findInboxLocked(connection.get());
    if (!inbox || inbox->pausedAt == NOT_PAUSED)
        return false;  // resumed since the poll: its read sees the close
    return !connection->is_open() || connection->mayBeShed() || inbox->undecidedLogins > 0;
}

// The connections found closed are closed the way a failed read closes them. The poll is asked
// again while any connection stays paused, whatever this turn found.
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
            if (!closesWhenFoundClosedLocked(connection))
                continue;
            unpauseLocked(*findInboxLocked(connection.get()));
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
    const Inbox* inbox = findInboxLocked(connection.get());
    return inbox ? inbox->waiting : 0;
}

std::size_t AbstractPacketReceiver::queuedBytesOf(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    const Inbox* inbox = findInboxLocked(connection.get());
    return inbox ? inbox->bytes + inbox->restBytes : 0;
}

std::size_t AbstractPacketReceiver::queuedBytesTotal() {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    return freshBytes_;
}

std::size_t AbstractPacketReceiver::queuedBytesOfAddress(const boost::asio::ip::address& address) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    auto source = sources_.find(sourceKey(address));
    return source == sources_.end() ? 0 : source->second.backlog.bytes();
}

std::size_t AbstractPacketReceiver::queuedTcpEvents() {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    std::size_t queued = 0;
    for (const auto& entry : inboxes_)
        queued += entry.second.events.size();
    return queued;
}

std::size_t AbstractPacketReceiver::queuedTcpEventsOfType(int eventType) {
    std::size_t queued = 0;
    forEachQueuedTcpEvent([&](const networkEventPtr& event) { queued += event->eventType == eventType; });
    return queued;
}

void AbstractPacketReceiver::forEachQueuedTcpEvent(const std::function<void(const networkEventPtr&)>& visit) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    for (const auto& entry : inboxes_)
        for (const networkEventPtr& event : entry.second.events)
            visit(event);
}

bool AbstractPacketReceiver::isPaused(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    const Inbox* inbox = findInboxLocked(connection.get());
    return inbox && inbox->pausedAt != NOT_PAUSED;
}

bool AbstractPacketReceiver::holdsLoginOf(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(tcp_mutex_);
    const Inbox* inbox = connection ? findInboxLocked(connection.get()) : nullptr;
    return inbox && inbox->held;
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
        if (handOut(event, dispatcher) == Outcome::StopQueue)
            break;
    udpDrain_.clear();
}

void AbstractPacketReceiver::getTCPPackets(MessageDispatcher* dispatcher) {
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        takeLocked();
    }
    for (Chunk& chunk : chunks_)
        handOutChunk(chunk, dispatcher);
    releaseAndResume();
}

// What this drain takes leaves the total at once: the events it leaves wait in their address's
// backlog, those it takes are released at its end. Each ring is walked only as far as it gives
// events, so the take costs what it takes.
void AbstractPacketReceiver::takeLocked() {
    ++drains_;
    freshBytes_ = 0;
    DrainAllowance unlimited = DrainAllowance::unlimited();
    for (std::size_t n = readyLinks_.size(); n > 0; --n) {
        Inbox* inbox = readyLinks_.front();
        readyLinks_.pop_front();
        inbox->scheduled = false;
        if (!inbox->held)
            takeChunkLocked(*inbox, unlimited, false);
    }
    for (std::size_t n = readySources_.size(); n > 0; --n) {
        Source* source = readySources_.front();
        readySources_.pop_front();
        source->scheduled = false;
        takeFromSourceLocked(*source);
        scheduleSourceLocked(*source);  // what it has left, behind the others
    }
}

// The held connections first, oldest first: their events came before any the address sent since.
// Then its connections in turn, each for an equal part of the allowance, so that a connection of an
// address with a thousand full queues is still served within a drain or two. One whose turn ends
// with events left goes behind the others; the one the allowance stops in stays first for the next
// drain. A link among them (its neighbour's login was taken since it was scheduled) is taken whole.
void AbstractPacketReceiver::takeFromSourceLocked(Source& source) {
    const ConnectionLimits& limits = connectionLimits();
    DrainAllowance allowance(limits.maxDrainEventsPerAddress, limits.maxDrainBytesPerAddress);
    DrainAllowance unlimited = DrainAllowance::unlimited();
    while (!source.held.empty() && allowance.allows(source.held.front()->events.front()->heldBytes())) {
        Inbox* inbox = source.held.front();
        source.held.pop_front();
        takeChunkLocked(*inbox, allowance, true);
    }
    const DrainAllowance turn = allowance.turnOf(source.ready.size());
    for (std::size_t n = source.ready.size(); n > 0 && !allowance.exhausted(); --n) {
        Inbox* inbox = source.ready.front();
        source.ready.pop_front();
        inbox->scheduled = false;
        if (inbox->held)
            continue;  // it began to wait for its login after it was scheduled: it waits in the held list
        if (isClient(*inbox))
            takeChunkLocked(*inbox, allowance, false, turn);
        else
            takeChunkLocked(*inbox, unlimited, false);
        if (inbox->events.empty())
            continue;
        inbox->scheduled = true;
        if (!allowance.allows(inbox->events.front()->heldBytes())) {
            source.ready.push_front(inbox);
            break;
        }
        source.ready.push_back(inbox);
    }
}

void AbstractPacketReceiver::takeChunkLocked(Inbox& inbox, DrainAllowance& allowance, bool fromHeld,
                                             DrainAllowance turn) {
    const std::size_t begin = taken_.size();
    while (!inbox.events.empty()) {
        const std::size_t bytes = inbox.events.front()->heldBytes();
        if (!allowance.allows(bytes) || !turn.allows(bytes))
            break;
        allowance.spend(bytes);
        turn.spend(bytes);
        taken_.push_back(std::move(inbox.events.front()));
        inbox.events.pop_front();
    }
    if (taken_.size() != begin)
        chunks_.push_back(Chunk{&inbox, begin, taken_.size(), taken_.size(), fromHeld, false});
}

// While one of an address's logins waits, its later logins wait behind it without being offered.
void AbstractPacketReceiver::handOutChunk(Chunk& chunk, MessageDispatcher* dispatcher) {
    Source& source = *chunk.inbox->source;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
        const networkEventPtr& event = taken_[i];
        const bool behindAWaitingLogin = stopsReading(*event) && source.loginWaitedInDrain == drains_;
        const Outcome outcome = behindAWaitingLogin ? Outcome::Held : handOut(event, dispatcher);
        if (outcome == Outcome::Held) {
            source.loginWaitedInDrain = drains_;
            chunk.keptFrom = i;
            chunk.offeredAndWaited = !behindAWaitingLogin;
            return;
        }
        if (outcome == Outcome::StopQueue)
            return;  // the rest of this connection's events taken now are dropped
    }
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

// Held connections taken again that wait without having been offered keep their places at the
// front of their address's held list, in their order; the one offered that waits again goes to its
// end, and newly held ones behind it.
void AbstractPacketReceiver::releaseAndResume() {
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        for (auto chunk = chunks_.rbegin(); chunk != chunks_.rend(); ++chunk)
            if (chunk->fromHeld && chunk->keptFrom < chunk->end && !chunk->offeredAndWaited)
                putBackHeldLocked(*chunk, true);
        for (const Chunk& chunk : chunks_)
            if (chunk.fromHeld && chunk.offeredAndWaited)
                putBackHeldLocked(chunk, false);
        for (const Chunk& chunk : chunks_)
            if (!chunk.fromHeld && chunk.keptFrom < chunk.end)
                putBackHeldLocked(chunk, false);
        for (const Chunk& chunk : chunks_)
            settleChunkLocked(chunk);
        for (const Chunk& chunk : chunks_)
            resumeUnderSharedCapsLocked(*chunk.inbox->source);
        if (freshBytes_ < connectionLimits().maxQueuedBytesTotal) {
            for (const tcpConnectionPtr& connection : pausedByTotal_) {
                Inbox* inbox = findInboxLocked(connection.get());
                if (inbox && inbox->pauseReason == PauseReason::Total)
                    resumeLocked(*inbox);
            }
            pausedByTotal_.clear();
        }
        for (const Chunk& chunk : chunks_)
            forgetIfDoneLocked(*chunk.inbox);
    }
    taken_.clear();
    chunks_.clear();
    resumeAll();
}

// The held events go back to the front of their queue, in order, ahead of anything queued since.
void AbstractPacketReceiver::putBackHeldLocked(const Chunk& chunk, bool atFront) {
    Inbox& inbox = *chunk.inbox;
    for (std::size_t i = chunk.end; i > chunk.keptFrom; --i)
        inbox.events.push_front(std::move(taken_[i - 1]));
    if (atFront)
        inbox.source->held.push_front(&inbox);
    else
        inbox.source->held.push_back(&inbox);
    inbox.held = true;
    scheduleSourceLocked(*inbox.source);
}

// The events handed out, or dropped after a failing handler, stop counting; a connection that gave
// any may read again, and one no longer held waits in the ring again for what it has left.
void AbstractPacketReceiver::settleChunkLocked(const Chunk& chunk) {
    Inbox& inbox = *chunk.inbox;
    for (std::size_t i = chunk.begin; i < chunk.keptFrom; ++i)
        releaseLocked(inbox, *taken_[i]);
    if (chunk.keptFrom == chunk.begin)
        return;  // nothing given: it waits as it did
    if (chunk.keptFrom == chunk.end)
        inbox.held = false;
    resumeLocked(inbox);
    scheduleLocked(inbox);
}

void AbstractPacketReceiver::releaseLocked(Inbox& inbox, const NetworkEvent& event) {
    const std::size_t bytes = event.heldBytes();
    --inbox.waiting;
    inbox.bytes -= bytes;
    inbox.undecidedLogins -= stopsReading(event);
    const std::size_t ofBacklog = std::min(bytes, inbox.inBacklog);
    inbox.inBacklog -= ofBacklog;
    inbox.source->backlog.remove(ofBacklog);
}

void AbstractPacketReceiver::resumeUnderSharedCapsLocked(Source& source) {
    if (source.releasedInDrain == drains_ || source.backlog.full(connectionLimits().maxQueuedBytesPerAddress))
        return;
    source.releasedInDrain = drains_;
    for (const tcpConnectionPtr& connection : source.pausedByBacklog) {
        Inbox* inbox = findInboxLocked(connection.get());
        if (inbox && inbox->pauseReason == PauseReason::AddressBacklog)
            resumeLocked(*inbox);
    }
    source.pausedByBacklog.clear();
}

void AbstractPacketReceiver::takeQueuedTcpEvents(std::vector<networkEventPtr>& taken) {
    {
        boost::mutex::scoped_lock lock(tcp_mutex_);
        freshBytes_ = 0;
        for (auto& entry : inboxes_) {
            Inbox& inbox = entry.second;
            while (!inbox.events.empty()) {
                releaseLocked(inbox, *inbox.events.front());
                taken.push_back(std::move(inbox.events.front()));
                inbox.events.pop_front();
            }
            inbox.held = false;
            resumeLocked(inbox);
        }
        for (auto& entry : sources_)
            entry.second.held.clear();
    }
    resumeAll();
}
