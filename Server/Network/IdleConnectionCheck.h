#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "Common/Debug/LogLimiter.h"
#include "Common/Network/TcpConnection.h"

// Closes the accepted connections that no player, watcher or region holds for
// ConnectionLimits::idleCloseMs in a row, counted from their acceptance or from the moment a peer
// let go of them (TcpConnection::unboundSinceMs). Such a connection is shut down, so its read fails
// and it goes the normal closed-connection way. Only accepted connections are watched: the ones the
// server opens itself (coordinator, neighbours) are never closed here.
//
// Each watched connection is looked at when its time could be up: one that a peer holds then is
// looked at again a whole limit later, which is still in time for a peer letting go of it
// meanwhile. A connection closed meanwhile is forgotten.
class IdleConnectionCheck {
public:
    typedef std::function<bool(const tcpConnectionPtr&)> IsBound;

    // A connection just accepted, its idle time counting from unboundSinceMs; any thread.
    void watch(const tcpConnectionPtr& connection);
    // Main thread, after the receive step, so a login that has arrived binds first: shuts down every
    // watched connection whose time is up and that `isBound` says no peer holds.
    void closeExpired(uint64_t nowMs, const IsBound& isBound);
    // Connections watched, closed or not; main thread.
    std::size_t watched();

private:
    struct Due {
        uint64_t atMs;
        boost::weak_ptr<TcpConnection> connection;
        bool operator>(const Due& other) const { return atMs > other.atMs; }
    };

    void takeArrivals();

    std::mutex arrivalsMutex_;
    std::vector<boost::weak_ptr<TcpConnection>> arrivals_;  // under arrivalsMutex_
    std::vector<boost::weak_ptr<TcpConnection>> taken_;     // main thread: arrivals_ swapped out
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;  // main thread, soonest first
    LogLimiter closedLog_;
};
