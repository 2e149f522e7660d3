#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

// How often one source address may do something: `perSecond` a second on average, with bursts of
// up to `burst` at once (a token bucket per address). Main thread only.
//
// The server gives each IPv4 address an allowance of First logins: the work a new player costs
// (one ObjectInfo for every player there is) grows with the players, and each player a client logs
// out of waits 15 seconds for its client, so one address logging in without end would make every
// later login, and then every frame, slower without bound. Additional logins have an allowance of
// their own, over which they wait instead of being refused (MessageDispatcher::loginFate).
class AddressRateLimit {
public:
    AddressRateLimit(double perSecond, double burst);

    // Takes one from the address's allowance at time nowMs (a steady clock in milliseconds);
    // false, taking nothing, when it is used up.
    bool take(uint32_t address, uint64_t nowMs);
    // Whether take would succeed at time nowMs; changes nothing.
    bool allows(uint32_t address, uint64_t nowMs) const;

private:
    struct Allowance {
        double left;    // what may still be taken
        uint64_t atMs;  // when `left` was last brought up to date
    };
    double leftNow(const Allowance& a, uint64_t nowMs) const;
    // Drops the addresses whose allowance is whole again: they are as good as new.
    void forgetIdleAddresses(uint64_t nowMs);

    double perSecond_;
    double burst_;
    std::unordered_map<uint32_t, Allowance> allowances_;
    size_t forgetAbove_;  // the number of addresses at which idle ones are dropped next
};
