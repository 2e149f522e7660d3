#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

// The small budgets the packet receiver asks while it queues and drains what one host sends. Each
// knows one limit and the count it is kept against; none takes a lock: the receiver calls each
// under the mutex of the queue it guards.

// The key of a source address in the receiver's tables: an IPv4 address (also one mapped into
// IPv6) as its 32 bits, any other IPv6 address hashed.
std::size_t sourceKey(const boost::asio::ip::address& address);

// What one drain may take from the client connections of one source address: at most maxEvents
// events and maxBytes bytes (as the receiver counts an event's bytes). The first event always fits,
// so a drain always makes progress.
class DrainAllowance {
public:
    DrainAllowance(std::size_t maxEvents, std::size_t maxBytes) : maxEvents_(maxEvents), maxBytes_(maxBytes) {}
    // The allowance of the links, which a drain takes whole.
    static DrainAllowance unlimited() { return DrainAllowance(SIZE_MAX, SIZE_MAX); }
    // One of `parts` equal turns of what this allowance started with (rounded up, at least one event),
    // so that many connections sharing it each get some of it in one drain.
    DrainAllowance turnOf(std::size_t parts) const {
        return DrainAllowance(ceilDiv(maxEvents_, parts), ceilDiv(maxBytes_, parts));
    }

    bool allows(std::size_t bytes) const {
        return events_ < maxEvents_ && (events_ == 0 || bytes_ + bytes <= maxBytes_);
    }
    bool exhausted() const { return events_ >= maxEvents_ || bytes_ >= maxBytes_; }
    void spend(std::size_t bytes) {
        ++events_;
        bytes_ += bytes;
    }

private:
    static std::size_t ceilDiv(std::size_t a, std::size_t b) { return b == 0 ? a : a / b + (a % b != 0); }

    std::size_t maxEvents_, maxBytes_;
    std::size_t events_ = 0, bytes_ = 0;
};

// The bytes of the events one source address's client connections have waiting, queued or held:
// over its cap those connections pause before their next read.
class AddressBacklog {
public:
    void add(std::size_t bytes) { bytes_ += bytes; }
    void remove(std::size_t bytes) { bytes_ -= bytes; }
    bool full(std::size_t cap) const { return bytes_ >= cap; }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_ = 0;
};

// How many events of each source address the ring of datagram events holds or has answered since
// the last drain, so that one source fills at most its share of it and the others' datagrams still
// find room. A datagram is charged for every frame it holds, those answered or read at once and
// never queued (Ping, Pong) too, before it is parsed; a datagram that does not fit whole is dropped
// unparsed, and counted by the receiver.
class DatagramShares {
public:
    // Charges `events` to that source if they all fit in its share; false, charging nothing, when
    // the source already holds its share or they would pass it.
    bool charge(std::size_t source, std::size_t events, std::size_t share);
    // One event of that source left the ring (overwritten by a newer one).
    void remove(std::size_t source);
    // The ring was emptied by a drain.
    void clear() { held_.clear(); }

private:
    std::unordered_map<std::size_t, std::size_t> held_;  // only sources with events charged
};
