#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/shared_ptr.hpp>

// The look-ups of one region's host name, each on a thread of its own so that the game thread never
// waits for the name service: at most one in flight, its answer taken by the game thread once it is
// there. Look-ups that a neighbour's login asks for start at most once every LOGIN_INTERVAL_MS, so
// logins from a wrong address cannot keep the name service busy.
//
// Every member is called on the game thread; the look-up thread touches only what it shares with
// the one look-up it runs.
class NameLookup {
public:
    enum { LOGIN_INTERVAL_MS = 10000 };

    // Starts looking `name` up unless a look-up is in flight. False when none was started.
    bool start(const std::string& name);
    // The same for a login's sake, at `nowMs` on a monotonic millisecond clock: also false when the
    // last look-up started for a login is less than LOGIN_INTERVAL_MS old.
    bool startForLogin(const std::string& name, uint64_t nowMs);
    // From start() until the answer is taken.
    bool inFlight() const { return pending_ != nullptr; }
    // The answer of the look-up in flight once it has finished (empty when the name did not resolve),
    // handed out once; false, with `answer` untouched, while it runs or when none was started.
    bool takeAnswer(std::vector<boost::asio::ip::address_v4>* answer);

private:
    struct Pending;
    boost::shared_ptr<Pending> pending_;
    bool startedForLogin_ = false;
    uint64_t lastStartForLoginMs_ = 0;
};
