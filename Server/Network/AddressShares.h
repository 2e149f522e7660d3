#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

// How many places the accepted connections of each source address hold in its share, so that one
// host cannot take every descriptor and lock every other host out, and how many descriptors they
// hold together. A connection claims both when it is accepted. It gives its descriptor back when
// the descriptor closes (TcpConnection::holdUntilClosed), on whichever thread closes it, and its
// place only once the receiver has forgotten it (TcpConnection::holdPlace): what the server keeps
// of a closed connection until its closed event is drained counts in its address's share, so a
// host that connects and closes faster than the drain cannot pile such connections up.
// A configured region's address counts like any other; only a link, once its neighbour's login is
// taken, leaves its address's share (TcpConnection::setMayBeShed) and counts in the total alone.
//
// One table for the process, created on first use and never destroyed: a connection may close
// while the process ends.
class AddressShares {
public:
    // Held by a connection: its descriptor until it closes, its place until it is forgotten.
    typedef std::shared_ptr<void> Claim;

    static AddressShares& instance();

    // Takes one descriptor of the total into `descriptor` and one place of `from`'s share into
    // `place` (none for an address that is not IPv4); false, taking nothing, when the address already holds
    // `share` places. Any thread.
    bool claim(const boost::asio::ip::address& from, std::size_t share, Claim& descriptor, Claim& place);
    // The places `from` holds now; any thread.
    std::size_t heldBy(const boost::asio::ip::address& from);
    // The descriptors all accepted connections hold now; any thread.
    std::size_t heldByAll();

private:
    class Held;

    AddressShares() = default;
    // Gives back one place of that address's share, or when `address` is unset one descriptor of
    // the total.
    void release(const std::optional<uint32_t>& address);

    std::mutex mutex_;
    std::size_t heldByAll_ = 0;
    std::unordered_map<uint32_t, std::size_t> held_;  // only addresses that hold any
};
