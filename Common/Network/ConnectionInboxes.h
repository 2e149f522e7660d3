#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/thread/mutex.hpp>

#include "Common/Network/NetworkEvent.h"
#include "Common/Network/ReceiveBudgets.h"
#include "Common/Network/TcpConnection.h"

// The events received on TCP connections, one inbox a connection, and the order in which the drain
// takes them. Every member function takes the one mutex of the inboxes, so the I/O thread (queuing,
// sizing reads, pausing) and the main thread (the drain) share them safely.
//
// A drain serves the source addresses in turn, and each address's connections in turn, resuming
// the next drain where this one stopped. From one address's client connections a drain takes at
// most maxDrainEventsPerAddress events and maxDrainBytesPerAddress bytes; the connections of links
// (TcpConnection::mayBeShed false) and the events queued without a connection are taken whole. The
// events are taken out under the mutex and handed out without it, so the I/O thread never waits
// for a handler. A handler that returns StopQueue drops the rest of its own connection's events
// taken in this drain. What a drain leaves waits in order for the next one; nothing is dropped, and
// the drain's cost grows with what it takes only.
//
// Every event counts as heldBytes. A connection reads while its events waiting
// (maxQueuedEventsPerConnection) and their bytes with its incomplete frame
// (maxQueuedBytesPerConnection) leave room; each read is sized for the frame in progress plus
// MIN_FRAME_BYTES for each further event that fits, at most the largest read. The events queued
// since the last drain took its share, over all connections, are capped (maxQueuedBytesTotal):
// events the drain leaves or holds leave that total and count, with every other waiting event of
// their address's client connections, in their address's backlog (maxQueuedBytesPerAddress).
// While either is at its cap, a client connection of the total, or of that address, pauses before
// its next read; a link never does.
//
// After a First or Additional login the connection reads nothing more until the drain has handed
// that login out. A login the handler says waits (Outcome::Held) is held: its connection's events
// stay queued behind it, and later drains offer it again first, before the address's other events;
// while one of an address's logins is held, its other logins wait behind it without being offered;
// one offered that waits again goes to the back of its address's held logins. A held login handed
// out counts in its address's share of the drain.
//
// A drain resumes only the paused connections whose events it took, and those paused by a cap over
// many connections once that cap leaves room; the caller starts their reads after the drain.
// Pausing and resuming are decided under the mutex, so no resume is lost. While any connection is
// paused, the owner polls them (pausedConnections, closesWhenFoundClosed, pollEnded).
//
// A connection's inbox is made when its first event or read comes, and forgotten once its closed
// event has been queued and drained and nothing of it is counted, queued, held or paused; its
// address's entry goes with its last inbox. Forgetting a connection lets go of its place in its
// address's share (TcpConnection::letGoOfPlace): so the connections of one address waiting to be
// forgotten are at most its share, however fast it connects. Closed means its closed event was
// queued, not that the socket is closed: a shutdown closes it while a read is still outstanding,
// and that read's failure still queues the closed event.
class ConnectionInboxes {
public:
    // What became of an event handed out.
    enum class Outcome { Handled, StopQueue, Held };
    typedef std::function<Outcome(const networkEventPtr&)> HandOut;

    // `maxReadBytes`: the largest read. `pollPaused` is called, under the mutex, when a connection
    // pauses while no poll of the paused connections is pending, and after a poll while some
    // connection is still paused: it arranges the next poll, which ends with pollEnded.
    ConnectionInboxes(std::size_t maxReadBytes, std::function<void()> pollPaused);

    ConnectionInboxes(const ConnectionInboxes&) = delete;
    ConnectionInboxes& operator=(const ConnectionInboxes&) = delete;

    // The events of one read, in order, and what the connection's incomplete frame now holds:
    // `restBytes` of it, of the `announcedBytes` its header announces (0 while unknown).
    void queueRead(const tcpConnectionPtr& connection, const std::vector<networkEventPtr>& events,
                   std::size_t restBytes, std::size_t announcedBytes);
    // A read has failed or will not be made: the connection's incomplete frame no longer counts.
    void readEnded(const TcpConnection* connection);
    // Appends one event to its connection's inbox (the connectionless inbox for none).
    void add(const networkEventPtr& event);
    // A connection that has closed: if nothing but its arrival (NewConnection) waits for it, and no
    // drain has taken that, its arrival is dropped and it is forgotten at once, and true returned:
    // nobody ever saw it, so it needs no closed event.
    bool forgetIfOnlyArrived(const TcpConnection* connection);
    // The length of the connection's next read: as much as fits under every limit, at most the
    // largest read; 0 pauses it.
    std::size_t readLengthOrPause(const tcpConnectionPtr& connection);

    // The paused connections, for a poll of whether they have closed.
    void pausedConnections(std::vector<tcpConnectionPtr>& paused);
    // Whether a paused connection the poll found closed is closed now rather than read on: a
    // connection shut down here, a client, or one whose login waits. If so it is no longer paused.
    bool closesWhenFoundClosed(const tcpConnectionPtr& connection);
    // The poll's end: the next one is arranged while any connection stays paused.
    void pollEnded();

    // The drain: takes what this drain may, hands it out in order, releases what was handed out or
    // dropped and puts back what was held. The connections that may read again are appended to
    // `resuming`, for the caller to start reading once the drain is over.
    void drain(const HandOut& handOut, std::vector<tcpConnectionPtr>& resuming);
    // Takes every queued event out, oldest first within each connection, as a drain without
    // budgets would; every connection resumes (appended to `resuming`).
    void takeAll(std::vector<networkEventPtr>& taken, std::vector<tcpConnectionPtr>& resuming);

    // Events of that connection queued or held.
    std::size_t queuedEventsOf(const TcpConnection* connection);
    // Its queued and held events' heldBytes and its incomplete frame.
    std::size_t queuedBytesOf(const TcpConnection* connection);
    // The heldBytes of the events queued since the last drain took its share, over all connections.
    std::size_t queuedBytesTotal();
    // The heldBytes of the events queued or held for the client connections of that address.
    std::size_t queuedBytesOfAddress(const boost::asio::ip::address& address);
    // Events queued (not held) over all connections.
    std::size_t queuedEvents();
    // Calls `visit` with every queued event, under the mutex: it must not queue.
    void forEachQueued(const std::function<void(const networkEventPtr&)>& visit);
    // Whether that connection's reading waits (for a drain, or for the close poll).
    bool isPaused(const TcpConnection* connection);
    // Whether a login of that connection waits in the drain.
    bool holdsLoginOf(const TcpConnection* connection);
    // Whether a First or Additional login of that connection is not decided yet: held, or still
    // queued behind other events.
    bool hasUndecidedLogin(const TcpConnection* connection);
    // Connections known: those whose inbox has not been forgotten.
    std::size_t inboxes();

private:
    // The smallest frame: its length and its type byte. A read of 3 * n bytes beyond the frame in
    // progress completes at most n more frames.
    enum { MIN_FRAME_BYTES = 3 };

    // Why a connection's reading waits: what lets it read again.
    enum class PauseReason { OwnLimits, Login, Total, AddressBacklog };

    struct Source;
    struct Inbox;
    // The client connections of one address with events to take, in turn: a list through the
    // inboxes themselves, so that one leaves it in constant time.
    class ReadyRing {
    public:
        bool empty() const { return size_ == 0; }
        std::size_t size() const { return size_; }
        Inbox* front() const { return head_; }
        void push_back(Inbox* inbox);
        void push_front(Inbox* inbox);
        void pop_front() { remove(head_); }
        void remove(Inbox* inbox);

    private:
        Inbox* head_ = nullptr;
        Inbox* tail_ = nullptr;
        std::size_t size_ = 0;
    };
    enum : std::size_t { NOT_PAUSED = static_cast<std::size_t>(-1) };
    // One connection's queue and what it holds here. Its events wait in `events` until a drain
    // takes them; `waiting` and `bytes` also count those a drain has taken and not yet released,
    // and those held behind its login.
    struct Inbox {
        tcpConnectionPtr connection;  // null for events queued without one
        Source* source = nullptr;
        std::deque<networkEventPtr> events;
        std::size_t waiting = 0;          // its events queued, held or being handed out
        std::size_t bytes = 0;            // their heldBytes
        std::size_t inBacklog = 0;        // of those, counted in its address's backlog
        std::size_t restBytes = 0;        // its incomplete frame, as far as it has come
        std::size_t restFrameBytes = 0;   // the length that frame's header announces; 0 while unknown
        std::size_t undecidedLogins = 0;  // its First and Additional logins not yet handed out
        bool scheduled = false;           // in a ring of connections with events to take
        bool closed = false;              // its closed event has been queued
        uint64_t lastQueuedInDrain = 0;   // drains_ when its last event was queued
        Inbox* previousReady = nullptr;   // its neighbours in its source's ReadyRing
        Inbox* nextReady = nullptr;
        bool held = false;                // its login waits: it is in its source's held list
        std::size_t pausedAt = NOT_PAUSED;  // its place in paused_
        PauseReason pauseReason = PauseReason::OwnLimits;
    };
    // The client connections of one source address.
    struct Source {
        std::size_t key = 0;
        AddressBacklog backlog;
        ReadyRing ready;           // connections with events to take, in turn
        std::deque<Inbox*> held;   // connections whose login waits, in the order they began to
        bool scheduled = false;    // in readySources_
        std::size_t inboxes = 0;
        std::vector<tcpConnectionPtr> pausedByBacklog;
        uint64_t loginWaitedInDrain = 0;  // main thread: the drain in which one of its logins waited
        uint64_t releasedInDrain = 0;     // the drain whose release visited it last
    };
    // The events one drain took from one connection, taken_[begin, end). Those from `keptFrom` on
    // go back to the front of its queue, held behind its login.
    struct Chunk {
        Inbox* inbox;
        std::size_t begin, end, keptFrom;
        bool fromHeld;
        bool offeredAndWaited;  // its login was offered to the handler and waits again
    };

    // The drain's take (under mutex_): the links' events whole, then from each source address in
    // turn its held connections and its connections in turn, within its allowance.
    void takeLocked();
    void takeFromSourceLocked(Source& source);
    // Moves the events of one connection into taken_ as far as both the address's allowance and the
    // connection's turn let them (all of a link's), as one chunk if any was taken.
    void takeChunkLocked(Inbox& inbox, DrainAllowance& allowance, bool fromHeld,
                         DrainAllowance turn = DrainAllowance::unlimited());
    // Hands out one chunk's events in order, until one is held or its handler fails.
    void handOutChunk(Chunk& chunk, const HandOut& handOut);
    // The end of a drain (takes mutex_): what was handed out or dropped no longer counts, what was
    // held goes back to its queue, and the connections that may read again go to `resuming`.
    void release(std::vector<tcpConnectionPtr>& resuming);
    void settleChunkLocked(const Chunk& chunk, std::vector<tcpConnectionPtr>& resuming);
    // `atFront`: it keeps its place ahead of the held logins not offered in this drain.
    void putBackHeldLocked(const Chunk& chunk, bool atFront);
    // One event leaves its connection's counts and its address's backlog.
    void releaseLocked(Inbox& inbox, const NetworkEvent& event);
    void scheduleLocked(Inbox& inbox);
    void scheduleSourceLocked(Source& source);
    // The connections paused by a cap over many connections, once it leaves room, resume.
    void resumeUnderSharedCapsLocked(Source& source, std::vector<tcpConnectionPtr>& resuming);

    // The connection's entry, made on first use; the entry of events without a connection for null.
    Inbox& inboxLocked(const tcpConnectionPtr& connection);
    Inbox* findInboxLocked(const TcpConnection* connection);
    void forgetIfDoneLocked(Inbox& inbox);
    void forgetLocked(Inbox& inbox);
    // Every inbox out of the rings and held lists, as if a drain had taken all.
    void unscheduleAllLocked();
    static bool isClient(const Inbox& inbox) { return inbox.connection && inbox.connection->mayBeShed(); }

    std::size_t readLengthLocked(const Inbox& inbox) const;
    void settleReadLocked(const TcpConnection* connection, std::size_t restBytes, std::size_t announcedBytes);
    void addLocked(Inbox& inbox, const networkEventPtr& event);

    // The paused connections: the poll is arranged only under the mutex, so never by two at once.
    void pauseLocked(Inbox& inbox, PauseReason reason);
    // Whether it was paused; it is not any more.
    bool unpauseLocked(Inbox& inbox);
    // Unpauses it and appends it to `resuming`, if it was paused.
    void resumeLocked(Inbox& inbox, std::vector<tcpConnectionPtr>& resuming);
    void pollPausedLocked();

    const std::size_t maxReadBytes_;
    const std::function<void()> pollPaused_;

    boost::mutex mutex_;
    // Under mutex_: every connection's queue, the source addresses, the rings of those with events
    // to take, the total and the paused connections.
    std::unordered_map<const TcpConnection*, Inbox> inboxes_;
    std::unordered_map<std::size_t, Source> sources_;
    std::deque<Source*> readySources_;
    std::deque<Inbox*> readyLinks_;  // links and connectionless events: taken whole each drain
    std::size_t freshBytes_ = 0;     // heldBytes of the events queued since the last take
    uint64_t drains_ = 0;
    std::vector<tcpConnectionPtr> paused_;
    std::vector<tcpConnectionPtr> pausedByTotal_;
    bool pollPending_ = false;
    // What the drain took and how it goes; main thread only, their storage reused.
    std::vector<networkEventPtr> taken_;
    std::vector<Chunk> chunks_;
};
