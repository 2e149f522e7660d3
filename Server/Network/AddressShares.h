#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

// How many descriptors the accepted connections of each source address hold, so that one host
// cannot take them all and lock every other host out, and how many they hold together. A connection
// claims its descriptor when it is accepted and gives it back when the descriptor closes
// (TcpConnection::holdUntilClosed), on whichever thread closes it. The addresses of the configured
// regions are exempt from the share: their links and the players that share a host with them count
// only in the total.
//
// One table for the process, created on first use and never destroyed: a connection may close
// while the process ends.
class AddressShares {
public:
    // Held by a connection until its descriptor closes.
    typedef std::shared_ptr<void> Claim;

    static AddressShares& instance();

    // Takes one descriptor for `from` into `claim`; false, taking nothing, when the address already
    // holds `share` of them. Any thread.
    bool claim(const boost::asio::ip::address& from, std::size_t share, Claim& claim);
    // Adds addresses whose connections are not counted; any thread.
    void exempt(const std::vector<boost::asio::ip::address_v4>& addresses);
    // The descriptors `from` holds now; any thread.
    std::size_t heldBy(const boost::asio::ip::address& from);
    // The descriptors all accepted connections hold now, exempt addresses included; any thread.
    std::size_t heldByAll();

private:
    class Held;

    AddressShares() = default;
    // Gives back one descriptor of the total and, when `address` is set, of that address's share.
    void release(const std::optional<uint32_t>& address);

    std::mutex mutex_;
    std::size_t heldByAll_ = 0;
    std::unordered_map<uint32_t, std::size_t> held_;  // only addresses that hold any
    std::unordered_set<uint32_t> exempt_;
};
