#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "Common/Debug/LogLimiter.h"
#include "Common/Network/TcpConnection.h"

// Closes the accepted connections that no player, watcher or region holds for
// ConnectionLimits::idleCloseMs in a row, counted from their acceptance or from the moment a peer
// let go of them (TcpConnection::unboundSinceMs). Such a connection is shut down, so its read fails
// and it goes the normal closed-connection way. Only accepted connections are watched: the ones the
// server opens itself (coordinator, neighbours) are never closed here.
//
// It also lets go of the clients and watchers that read nothing: once a second it shuts down those
// with bytes queued of which the kernel has taken none, and has passed none of its own on to the
// peer, for ConnectionLimits::stalledSendMs (TcpConnection::shutDownStalled). Run here, on the game
// thread beside the idle check, it costs a look at each connection with bytes queued once a second
// and nothing per write, and needs no timer per connection; a stalled one is let go between that
// limit and two seconds after it (a look a second apart to see the last progress, and one to act).
//
// Each watched connection is looked at when its time could be up: one that a peer holds then is
// looked at again a whole limit later, which is still in time for a peer letting go of it
// meanwhile. A connection is forgotten as its descriptor closes: it holds its place in the check
// until then (TcpConnection::holdUntilClosed), so a closed connection leaves nothing of itself
// here, not even the count block a weak reference would keep, however long its time still runs.
class IdleConnectionCheck {
public:
    typedef std::function<bool(const tcpConnectionPtr&)> IsBound;

    IdleConnectionCheck();
    // A connection just accepted, its idle time counting from unboundSinceMs; any thread.
    void watch(const tcpConnectionPtr& connection);
    // Main thread, after the receive step, so a login that has arrived binds first: shuts down every
    // watched connection whose time is up and that `isBound` says no peer holds, and, a second
    // after it last looked, the stalled ones.
    void closeExpired(uint64_t nowMs, const IsBound& isBound);
    // Connections watched, closed or not, that the check will look at again; main thread.
    std::size_t watched();

private:
    class Place;
    struct Open;

    // When to look at the connection watched under `number` next.
    struct Due {
        uint64_t atMs;
        uint64_t number;
        bool operator>(const Due& other) const { return atMs > other.atMs; }
    };

    void takeArrivals();
    void closeStalled(uint64_t nowMs);

    std::shared_ptr<Open> open_;  // shared with the places the connections hold
    std::vector<uint64_t> taken_;  // main thread: the arrivals swapped out
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;  // main thread, soonest first
    LogLimiter closedLog_;
    uint64_t nextStallCheckMs_ = 0;
    std::vector<tcpConnectionPtr> stalled_;  // reused by each look at the stalled ones
};
