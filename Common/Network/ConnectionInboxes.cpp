#include "Common/Network/ConnectionInboxes.h"

#include <algorithm>
#include <utility>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageTypes.h"
#include "Common/Network/Sender.h"
#include "Object.pb.h"

namespace {

// A First or Additional login: its connection reads nothing more until the drain has handed it
// out. A neighbour's login is never held, so it does not stop the reading.
bool stopsReading(const NetworkEvent& event) {
    if (event.eventType != EventTypes::Message || event.messageType != MessageTypes::Login || !event.message)
        return false;
    const uint32_t type = static_cast<const Vemtra::Login&>(*event.message).logintype();
    return type == LoginType::First || type == LoginType::Additional;
}

std::size_t roomUnder(std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; }

}  // namespace

ConnectionInboxes::ConnectionInboxes(std::size_t maxReadBytes, std::function<void()> pollPaused)
    : maxReadBytes_(maxReadBytes), pollPaused_(std::move(pollPaused)) {}

void ConnectionInboxes::queueRead(const tcpConnectionPtr& connection, const std::vector<networkEventPtr>& events,
                                  std::size_t restBytes, std::size_t announcedBytes) {
    boost::mutex::scoped_lock lock(mutex_);
    Inbox& inbox = inboxLocked(connection);
    for (const networkEventPtr& event : events)
        addLocked(inbox, event);
    settleReadLocked(connection.get(), restBytes, announcedBytes);
}

void ConnectionInboxes::readEnded(const TcpConnection* connection) {
    boost::mutex::scoped_lock lock(mutex_);
    settleReadLocked(connection, 0, 0);
}

void ConnectionInboxes::add(const networkEventPtr& event) {
    boost::mutex::scoped_lock lock(mutex_);
    addLocked(inboxLocked(event->getTcpSocket()), event);
}

void ConnectionInboxes::addLocked(Inbox& inbox, const networkEventPtr& event) {
    const std::size_t bytes = event->heldBytes();
    inbox.closed |= event->eventType == EventTypes::ClosedConnection;
    inbox.lastQueuedInDrain = drains_;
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

ConnectionInboxes::Inbox& ConnectionInboxes::inboxLocked(const tcpConnectionPtr& connection) {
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

ConnectionInboxes::Inbox* ConnectionInboxes::findInboxLocked(const TcpConnection* connection) {
    auto entry = inboxes_.find(connection);
    return entry == inboxes_.end() ? nullptr : &entry->second;
}

// A connection keeps its entry until its closed event is queued, so that its reads allocate none;
// then until nothing of it is counted, queued, held or paused.
void ConnectionInboxes::forgetIfDoneLocked(Inbox& inbox) {
    if (!inbox.connection || !inbox.closed || inbox.waiting != 0 || inbox.restBytes != 0 || inbox.scheduled ||
        inbox.held || inbox.pausedAt != NOT_PAUSED)
        return;
    forgetLocked(inbox);
}

// Its place in its address's share goes with it; its address's entry goes with its last inbox.
void ConnectionInboxes::forgetLocked(Inbox& inbox) {
    inbox.connection->letGoOfPlace();
    Source* source = inbox.source;
    inboxes_.erase(inbox.connection.get());
    if (--source->inboxes == 0 && !source->scheduled) {
        const std::size_t key = source->key;
        sources_.erase(key);
    }
}

// The arrival is the first event of every accepted connection: alone, and not taken by a drain, it
// is the connection's only trace, so dropping it leaves nothing for the drain.
bool ConnectionInboxes::forgetIfOnlyArrived(const TcpConnection* connection) {
    boost::mutex::scoped_lock lock(mutex_);
    Inbox* inbox = findInboxLocked(connection);
    if (!inbox || inbox->waiting != 1 || inbox->events.size() != 1 ||
        inbox->events.front()->eventType != EventTypes::NewConnection || !isClient(*inbox) || inbox->held ||
        inbox->pausedAt != NOT_PAUSED)
        return false;
    if (inbox->lastQueuedInDrain == drains_)  // queued since the last take: it counts in the total
        freshBytes_ -= inbox->events.front()->heldBytes();
    releaseLocked(*inbox, *inbox->events.front());
    inbox->events.clear();
    if (inbox->scheduled)
        inbox->source->ready.remove(inbox);
    inbox->scheduled = false;
    forgetLocked(*inbox);
    return true;
}

void ConnectionInboxes::ReadyRing::push_back(Inbox* inbox) {
    inbox->previousReady = tail_;
    inbox->nextReady = nullptr;
    (tail_ ? tail_->nextReady : head_) = inbox;
    tail_ = inbox;
    ++size_;
}

void ConnectionInboxes::ReadyRing::push_front(Inbox* inbox) {
    inbox->previousReady = nullptr;
    inbox->nextReady = head_;
    (head_ ? head_->previousReady : tail_) = inbox;
    head_ = inbox;
    ++size_;
}

void ConnectionInboxes::ReadyRing::remove(Inbox* inbox) {
    (inbox->previousReady ? inbox->previousReady->nextReady : head_) = inbox->nextReady;
    (inbox->nextReady ? inbox->nextReady->previousReady : tail_) = inbox->previousReady;
    inbox->previousReady = inbox->nextReady = nullptr;
    --size_;
}

// A link's events, and those queued without a connection, are taken whole by every drain; a
// client's wait their address's turn. A held connection waits for its login, in its source's
// held list.
void ConnectionInboxes::scheduleLocked(Inbox& inbox) {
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

void ConnectionInboxes::scheduleSourceLocked(Source& source) {
    if (source.scheduled || (source.ready.empty() && source.held.empty()))
        return;
    source.scheduled = true;
    readySources_.push_back(&source);
}

std::size_t ConnectionInboxes::readLengthOrPause(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(mutex_);
    Inbox& inbox = inboxLocked(connection);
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
std::size_t ConnectionInboxes::readLengthLocked(const Inbox& inbox) const {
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
    return std::min(length, maxReadBytes_);
}

void ConnectionInboxes::settleReadLocked(const TcpConnection* connection, std::size_t restBytes,
                                         std::size_t announcedBytes) {
    Inbox* inbox = findInboxLocked(connection);
    if (!inbox)
        return;  // a connection never read
    inbox->restBytes = restBytes;
    // A stalled stream (a length of 0) announces nothing: it is closed before its next read.
    inbox->restFrameBytes = announcedBytes > restBytes ? announcedBytes : 0;
    forgetIfDoneLocked(*inbox);
}

void ConnectionInboxes::pauseLocked(Inbox& inbox, PauseReason reason) {
    inbox.pauseReason = reason;
    if (inbox.pausedAt == NOT_PAUSED) {
        inbox.pausedAt = paused_.size();
        paused_.push_back(inbox.connection);
    }
    if (reason == PauseReason::Total)
        pausedByTotal_.push_back(inbox.connection);
    else if (reason == PauseReason::AddressBacklog)
        inbox.source->pausedByBacklog.push_back(inbox.connection);
    if (!pollPending_)
        pollPausedLocked();
}

void ConnectionInboxes::pollPausedLocked() {
    pollPending_ = true;
    pollPaused_();
}

bool ConnectionInboxes::unpauseLocked(Inbox& inbox) {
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

void ConnectionInboxes::resumeLocked(Inbox& inbox, std::vector<tcpConnectionPtr>& resuming) {
    if (unpauseLocked(inbox))
        resuming.push_back(inbox.connection);
}

void ConnectionInboxes::pausedConnections(std::vector<tcpConnectionPtr>& paused) {
    boost::mutex::scoped_lock lock(mutex_);
    paused.assign(paused_.begin(), paused_.end());
}

// A connection shut down here reads nothing more; a client whose peer has gone, or one whose
// login waits, is let go with what it left unread (a player whose client has gone leaves anyway).
// A link paused by its limits alone is left to the next drain, which resumes it: it reads what its
// peer sent before the close, then the close, so a departing neighbour's last frames are not lost.
bool ConnectionInboxes::closesWhenFoundClosed(const tcpConnectionPtr& connection) {
    boost::mutex::scoped_lock lock(mutex_);
    Inbox* inbox = findInboxLocked(connection.get());
    if (!inbox || inbox->pausedAt == NOT_PAUSED)
        return false;  // resumed since the poll: its read sees the close
    if (connection->is_open() && !connection->mayBeShed() && inbox->undecidedLogins == 0)
        return false;
    unpauseLocked(*inbox);
    return true;
}

void ConnectionInboxes::pollEnded() {
    boost::mutex::scoped_lock lock(mutex_);
    pollPending_ = false;
    if (!paused_.empty())
        pollPausedLocked();
}

std::size_t ConnectionInboxes::queuedEventsOf(const TcpConnection* connection) {
    boost::mutex::scoped_lock lock(mutex_);
    const Inbox* inbox = findInboxLocked(connection);
    return inbox ? inbox->waiting : 0;
}

std::size_t ConnectionInboxes::queuedBytesOf(const TcpConnection* connection) {
    boost::mutex::scoped_lock lock(mutex_);
    const Inbox* inbox = findInboxLocked(connection);
    return inbox ? inbox->bytes + inbox->restBytes : 0;
}

std::size_t ConnectionInboxes::queuedBytesTotal() {
    boost::mutex::scoped_lock lock(mutex_);
    return freshBytes_;
}

std::size_t ConnectionInboxes::queuedBytesOfAddress(const boost::asio::ip::address& address) {
    boost::mutex::scoped_lock lock(mutex_);
    auto source = sources_.find(sourceKey(address));
    return source == sources_.end() ? 0 : source->second.backlog.bytes();
}

std::size_t ConnectionInboxes::queuedEvents() {
    boost::mutex::scoped_lock lock(mutex_);
    std::size_t queued = 0;
    for (const auto& entry : inboxes_)
        queued += entry.second.events.size();
    return queued;
}

void ConnectionInboxes::forEachQueued(const std::function<void(const networkEventPtr&)>& visit) {
    boost::mutex::scoped_lock lock(mutex_);
    for (const auto& entry : inboxes_)
        for (const networkEventPtr& event : entry.second.events)
            visit(event);
}

bool ConnectionInboxes::isPaused(const TcpConnection* connection) {
    boost::mutex::scoped_lock lock(mutex_);
    const Inbox* inbox = findInboxLocked(connection);
    return inbox && inbox->pausedAt != NOT_PAUSED;
}

bool ConnectionInboxes::hasUndecidedLogin(const TcpConnection* connection) {
    boost::mutex::scoped_lock lock(mutex_);
    const Inbox* inbox = findInboxLocked(connection);
    return inbox && inbox->undecidedLogins > 0;
}

std::size_t ConnectionInboxes::inboxes() {
    boost::mutex::scoped_lock lock(mutex_);
    return inboxes_.size();
}

bool ConnectionInboxes::holdsLoginOf(const TcpConnection* connection) {
    boost::mutex::scoped_lock lock(mutex_);
    const Inbox* inbox = connection ? findInboxLocked(connection) : nullptr;
    return inbox && inbox->held;
}

void ConnectionInboxes::drain(const HandOut& handOut, std::vector<tcpConnectionPtr>& resuming) {
    {
        boost::mutex::scoped_lock lock(mutex_);
        takeLocked();
    }
    for (Chunk& chunk : chunks_)
        handOutChunk(chunk, handOut);
    release(resuming);
}

// What this drain takes leaves the total at once: the events it leaves wait in their address's
// backlog, those it takes are released at its end. Each ring is walked only as far as it gives
// events, so the take costs what it takes.
void ConnectionInboxes::takeLocked() {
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
        if (!source->scheduled && source->inboxes == 0)
            sources_.erase(source->key);  // its last connection was forgotten while it waited its turn
    }
}

// The held connections first, oldest first: their events came before any the address sent since.
// Then its connections in turn, each for an equal part of the allowance, so that a connection of an
// address with a thousand full queues is still served within a drain or two. One whose turn ends
// with events left goes behind the others; the one the allowance stops in stays first for the next
// drain. A link among them (its neighbour's login was taken since it was scheduled) is taken whole.
void ConnectionInboxes::takeFromSourceLocked(Source& source) {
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

void ConnectionInboxes::takeChunkLocked(Inbox& inbox, DrainAllowance& allowance, bool fromHeld, DrainAllowance turn) {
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
void ConnectionInboxes::handOutChunk(Chunk& chunk, const HandOut& handOut) {
    Source& source = *chunk.inbox->source;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
        const networkEventPtr& event = taken_[i];
        const bool behindAWaitingLogin = stopsReading(*event) && source.loginWaitedInDrain == drains_;
        const Outcome outcome = behindAWaitingLogin ? Outcome::Held : handOut(event);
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

// Held connections taken again that wait without having been offered keep their places at the
// front of their address's held list, in their order; the one offered that waits again goes to its
// end, and newly held ones behind it.
void ConnectionInboxes::release(std::vector<tcpConnectionPtr>& resuming) {
    {
        boost::mutex::scoped_lock lock(mutex_);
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
            settleChunkLocked(chunk, resuming);
        for (const Chunk& chunk : chunks_)
            resumeUnderSharedCapsLocked(*chunk.inbox->source, resuming);
        if (freshBytes_ < connectionLimits().maxQueuedBytesTotal) {
            for (const tcpConnectionPtr& connection : pausedByTotal_) {
                Inbox* inbox = findInboxLocked(connection.get());
                if (inbox && inbox->pauseReason == PauseReason::Total)
                    resumeLocked(*inbox, resuming);
            }
            pausedByTotal_.clear();
        }
        for (const Chunk& chunk : chunks_)
            forgetIfDoneLocked(*chunk.inbox);
    }
    taken_.clear();
    chunks_.clear();
}

// The held events go back to the front of their queue, in order, ahead of anything queued since.
void ConnectionInboxes::putBackHeldLocked(const Chunk& chunk, bool atFront) {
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
void ConnectionInboxes::settleChunkLocked(const Chunk& chunk, std::vector<tcpConnectionPtr>& resuming) {
    Inbox& inbox = *chunk.inbox;
    for (std::size_t i = chunk.begin; i < chunk.keptFrom; ++i)
        releaseLocked(inbox, *taken_[i]);
    if (chunk.keptFrom == chunk.begin)
        return;  // nothing given: it waits as it did
    if (chunk.keptFrom == chunk.end)
        inbox.held = false;
    resumeLocked(inbox, resuming);
    scheduleLocked(inbox);
}

void ConnectionInboxes::releaseLocked(Inbox& inbox, const NetworkEvent& event) {
    const std::size_t bytes = event.heldBytes();
    --inbox.waiting;
    inbox.bytes -= bytes;
    inbox.undecidedLogins -= stopsReading(event);
    const std::size_t ofBacklog = std::min(bytes, inbox.inBacklog);
    inbox.inBacklog -= ofBacklog;
    inbox.source->backlog.remove(ofBacklog);
}

void ConnectionInboxes::resumeUnderSharedCapsLocked(Source& source, std::vector<tcpConnectionPtr>& resuming) {
    if (source.releasedInDrain == drains_ || source.backlog.full(connectionLimits().maxQueuedBytesPerAddress))
        return;
    source.releasedInDrain = drains_;
    for (const tcpConnectionPtr& connection : source.pausedByBacklog) {
        Inbox* inbox = findInboxLocked(connection.get());
        if (inbox && inbox->pauseReason == PauseReason::AddressBacklog)
            resumeLocked(*inbox, resuming);
    }
    source.pausedByBacklog.clear();
}

void ConnectionInboxes::takeAll(std::vector<networkEventPtr>& taken, std::vector<tcpConnectionPtr>& resuming) {
    boost::mutex::scoped_lock lock(mutex_);
    freshBytes_ = 0;
    unscheduleAllLocked();
    std::vector<Inbox*> done;
    for (auto& entry : inboxes_) {
        Inbox& inbox = entry.second;
        while (!inbox.events.empty()) {
            releaseLocked(inbox, *inbox.events.front());
            taken.push_back(std::move(inbox.events.front()));
            inbox.events.pop_front();
        }
        resumeLocked(inbox, resuming);
        done.push_back(&inbox);
    }
    for (Inbox* inbox : done)
        forgetIfDoneLocked(*inbox);
}

void ConnectionInboxes::unscheduleAllLocked() {
    for (auto& entry : inboxes_) {
        Inbox& inbox = entry.second;
        inbox.scheduled = false;
        inbox.held = false;
        inbox.previousReady = inbox.nextReady = nullptr;
    }
    for (auto& entry : sources_) {
        Source& source = entry.second;
        source.ready = ReadyRing();
        source.held.clear();
        source.scheduled = false;
    }
    readySources_.clear();
    readyLinks_.clear();
}
