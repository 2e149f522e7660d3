#include "Common/Network/ConnectAttempt.h"

#include <chrono>

#include <boost/thread/mutex.hpp>

// What the game thread and the connect's completion share. The completion may run after the owner
// gave the attempt up or went away, so it holds the attempt by a shared pointer of its own.
struct ConnectAttempt::Attempt {
    enum State { Running, Succeeded, Refused, GivenUp };

    Attempt(boost::asio::io_service& io, int timeLimitMs)
        : connection(TcpConnection::create(io)),
          deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs)) {}

    // On the I/O thread: records the outcome unless the game thread has given the attempt up.
    void complete(const boost::system::error_code& result) {
        boost::mutex::scoped_lock lock(mutex);
        if (state != Running)
            return;
        state = result ? Refused : Succeeded;
        error = result;
    }

    // On the game thread: the state, with an attempt still running past its deadline given up.
    // Deciding under the mutex means a completion racing the deadline either wins or is dropped.
    void giveUp() {
        boost::mutex::scoped_lock lock(mutex);
        state = GivenUp;
    }

    State settle() {
        boost::mutex::scoped_lock lock(mutex);
        if (state == Running && std::chrono::steady_clock::now() >= deadline) {
            state = GivenUp;
            error = boost::asio::error::timed_out;
        }
        return state;
    }

    const tcpConnectionPtr connection;
    const std::chrono::steady_clock::time_point deadline;
    boost::mutex mutex;
    State state = Running;
    boost::system::error_code error;
};

bool ConnectAttempt::start(boost::asio::io_service& io, const boost::asio::ip::tcp::endpoint& peer,
                           int timeLimitMs) {
    if (attempt_)
        return false;
    boost::shared_ptr<Attempt> attempt(new Attempt(io, timeLimitMs));
    attempt->connection->asyncConnect(peer,
                                      [attempt](const boost::system::error_code& error) { attempt->complete(error); });
    attempt_ = attempt;
    return true;
}

ConnectAttempt::Outcome ConnectAttempt::finish() {
    if (!attempt_)
        return Outcome{Idle, tcpConnectionPtr(), boost::system::error_code()};
    Attempt::State state = attempt_->settle();
    if (state == Attempt::Running)
        return Outcome{Connecting, tcpConnectionPtr(), boost::system::error_code()};

    boost::shared_ptr<Attempt> done;
    done.swap(attempt_);
    if (state == Attempt::Succeeded) {
        done->connection->connected();
        return Outcome{Connected, done->connection, boost::system::error_code()};
    }
    // Closing aborts a connect still under way; its completion then finds the attempt given up.
    done->connection->close();
    return Outcome{Failed, tcpConnectionPtr(), done->error};
}

void ConnectAttempt::abandon() {
    if (!attempt_)
        return;
    attempt_->giveUp();
    attempt_->connection->close();
    attempt_.reset();
}
