#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>

class CommEndpoint;

// The peers a datagram can come from, filed by qport: every watcher, player and neighbour region
// that holds a connection, in the order the datagram look-up's scan passes them (watchers in list
// order, then players in list order, then regions by id). A search tests only the candidates of
// one qport, in that order, with the scan's own address test (the connection's peer address, read
// at the time of the search), so it returns what the scan returns as long as no peer has been added,
// removed or re-typed and none has changed its qport or connection since the last rebuild. Keeping
// that true is up to the owner (ServerMessageDispatcher); this class only builds and searches.
class UdpLookupIndex {
public:
    // Files the peers as the world holds them now. The storage is reused: no allocation unless
    // the world has grown past its largest size so far.
    void rebuild();
    // The first candidate with that qport whose connection's peer has the address `from`; NULL
    // for none.
    CommEndpoint* find(const boost::asio::ip::address& from, uint32_t qport) const;
    // How often rebuild has run: the cost of keeping the index true, which tests hold down.
    uint64_t rebuilds() const { return rebuilds_; }

private:
    struct Candidate {
        uint32_t qport;
        uint32_t rank;  // position in the scan's order
        CommEndpoint* peer;
    };
    void add(uint32_t qport, CommEndpoint* peer);

    std::vector<Candidate> candidates_;  // sorted by qport, then rank
    uint64_t rebuilds_ = 0;
};
