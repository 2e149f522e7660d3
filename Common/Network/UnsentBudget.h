#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

class TcpConnection;

// The bytes that connections have waiting to be written, summed per group of connections, so a
// write that takes a group past its cap can find the group's connection with the most of them.
// Two exist, each created on first use and never freed (a write may complete while the process
// ends): one sums every open connection's queue in a single group (the cap over all connections),
// the other sums, per source address, what each client's or watcher's connection holds while bytes
// wait: its queue plus its kernel send buffer (the cap per address).
//
// A connection enters its share while holding its own lock; the budget's lock is taken after a
// connection's, never before it, so the budget never calls into a connection.
class UnsentBudget {
public:
    static UnsentBudget& overAllConnections();
    static UnsentBudget& perAddress();

    // Sets what `connection` holds in `group` to `bytes`; 0 takes it out. Any thread.
    void set(TcpConnection* connection, uint32_t group, std::size_t bytes);
    // The bytes `group` holds. Any thread.
    std::size_t heldBy(uint32_t group) const;

    // When `group` holds more than `cap` with `adding` bytes more: the group's connection with the
    // most bytes among those that may be shed and still exist, with what the group holds in `held`.
    // Null when they fit, or when none may be shed. Any thread.
    boost::shared_ptr<TcpConnection> largestOver(uint32_t group, std::size_t cap, std::size_t adding,
                                                 std::size_t& held) const;
    // Appends to `out` every connection counted here, in any group, that still exists.
    void collect(std::vector<boost::shared_ptr<TcpConnection>>& out) const;

private:
    UnsentBudget() = default;
    // The group's connection with the most bytes among those that may be shed and have not begun to
    // end; null for none. With the lock held.
    TcpConnection* largestLocked(uint32_t group) const;

    struct Share {
        uint32_t group;
        std::size_t bytes;
    };

    mutable std::mutex mutex_;
    std::unordered_map<TcpConnection*, Share> shares_;  // only connections that hold some
    std::unordered_map<uint32_t, std::size_t> groups_;        // only groups that hold some
};
