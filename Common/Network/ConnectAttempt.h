#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "Common/Network/TcpConnection.h"

// The connect of one outgoing link (a neighbour's, the coordinator's) that never blocks the game
// thread: at most one attempt at a time, each given up when it has not connected within its limit.
//
// start() opens a socket and starts connecting it on the I/O service, then returns at once. The
// owner's next once-a-second check calls finish(), which hands the connected socket over, reports
// the failure, or says the attempt is still under way. Until finish() hands it over the owner holds
// no socket, so nothing is queued or handed over to a peer that may yet fail to connect. An attempt
// still under way when its limit has passed is given up: its socket is closed, and a connect that
// completes all the same finds it given up and is dropped, never adopted.
//
// start() and finish() belong to one thread (the game thread); the connect's completion runs on the
// I/O thread and only records the outcome.
class ConnectAttempt {
public:
    // Under a second: the once-a-second check that comes after the one that started an attempt
    // (1001 ms or more after that check began, a little less after the start itself) must find it
    // over, so that attempts repeat every second rather than every other.
    enum { TIME_LIMIT_MS = 950 };
    enum Status {
        Idle,        // no attempt was started, or its outcome was handed out
        Connecting,  // under way, its limit not yet reached
        Connected,   // connected: `connection` is the caller's now
        Failed       // failed or given up: `error` says why (timed_out for the limit)
    };
    struct Outcome {
        Status status;
        tcpConnectionPtr connection;
        boost::system::error_code error;
    };

    // Starts connecting to `peer`, to be given up `timeLimitMs` from now. False, and nothing
    // started, while an attempt is in flight.
    bool start(boost::asio::io_service& io, const boost::asio::ip::tcp::endpoint& peer,
               int timeLimitMs = TIME_LIMIT_MS);
    // True from start() until finish() has handed out the outcome.
    bool inFlight() const { return attempt_ != nullptr; }
    // The outcome of the attempt once it is over or its limit has passed, handed out once (the
    // attempt is then no longer in flight); Connecting while it is still under way; Idle with none.
    // A connected socket is handed over with its peer's address remembered; any other is closed.
    Outcome finish();
    // Gives the attempt in flight up at once, whatever its state: its socket is closed and nothing
    // is handed out (for a peer that got a link another way meanwhile).
    void abandon();

private:
    struct Attempt;
    boost::shared_ptr<Attempt> attempt_;
};
