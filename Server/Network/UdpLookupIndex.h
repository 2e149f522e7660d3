#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>

class CommEndpoint;

// The peers a datagram can come from, filed by (address, qport): for each pair, the peer that the
// datagram look-up's scan finds first (watchers in list order, then players in list order, then
// regions by id), the address being that of the peer's connection. A search is one probe of an
// open-addressing table, whatever number of peers share a qport or an address, and it returns what
// the scan returns as long as no peer has been added, removed or re-typed and none has changed its
// qport or connection since the last rebuild, but for watchers filed by addWatcher. A connection's peer address is
// fixed once it is connected, so it is read at the rebuild. Keeping the index true is up to the
// owner (ServerMessageDispatcher); this class only builds and searches.
class UdpLookupIndex {
public:
    // Files the peers as the world holds them now. The table is reused: no allocation unless the
    // number of peers has crossed a power of two since the last rebuild.
    void rebuild();
    // Files a watcher that has just joined the end of the watcher list, as a rebuild would: it
    // answers for its (address, qport) unless an earlier watcher does. One without a connection is
    // left out.
    void addWatcher(CommEndpoint* watcher);
    // The peer that sent a datagram from `from` with that qport; NULL for none.
    CommEndpoint* find(const boost::asio::ip::address& from, uint32_t qport);

    // What keeping the index costs, for tests: how often it was rebuilt, and how many filed peers
    // the searches have compared with the datagrams' address and qport.
    uint64_t rebuilds() const { return rebuilds_; }
    uint64_t candidatesVisited() const { return candidatesVisited_; }

private:
    // The kinds of peer in the order the scan passes them.
    enum Kind : uint8_t { WatcherKind, PlayerKind, RegionKind };
    struct Slot {
        CommEndpoint* peer = nullptr;  // NULL: empty
        uint32_t qport = 0;
        Kind kind = WatcherKind;
        boost::asio::ip::address from;
    };
    // Where (from, qport) is filed, or the empty slot where it would go; counts the filed peers it
    // passes when `counted`.
    Slot& slotFor(const boost::asio::ip::address& from, uint32_t qport, bool counted);
    // Files the peer unless one of its kind or an earlier kind holds its (address, qport) already.
    void file(CommEndpoint* peer, uint32_t qport, Kind kind);
    // An empty table for `peers` peers.
    void resizeFor(size_t peers);
    // Room for `peers` peers, keeping what is filed.
    void reserve(size_t peers);
    // The smallest power of two, at least 16, that `peers` fill at most half.
    static size_t tableSizeFor(size_t peers);

    std::vector<Slot> slots_;  // a power of two in size, at most half filled
    size_t filed_ = 0;
    uint64_t rebuilds_ = 0;
    uint64_t candidatesVisited_ = 0;
};
