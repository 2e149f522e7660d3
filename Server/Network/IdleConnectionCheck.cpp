#include "Server/Network/IdleConnectionCheck.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/weak_ptr.hpp>

#include "Common/Network/ConnectionLimits.h"

// The watched connections whose descriptors are open, by the number each was watched under, and
// the numbers the main thread has not taken yet. Shared with the places, so that a connection
// closing after the check has gone finds it still there.
struct IdleConnectionCheck::Open {
    std::mutex mutex;
    uint64_t lastNumber = 0;
    std::unordered_map<uint64_t, boost::weak_ptr<TcpConnection>> byNumber;
    std::vector<uint64_t> arrivals;

    // The connection watched under `number`, if it is still open and alive. The caller lets go of
    // it outside the lock: it may be the last reference, whose end takes the lock to forget it.
    tcpConnectionPtr find(uint64_t number) {
        std::lock_guard<std::mutex> lock(mutex);
        auto entry = byNumber.find(number);
        return entry == byNumber.end() ? tcpConnectionPtr() : entry->second.lock();
    }
};

// A connection's place in the check, held by the connection until its descriptor closes.
class IdleConnectionCheck::Place {
public:
    Place(std::shared_ptr<Open> open, uint64_t number) : open_(std::move(open)), number_(number) {}
    ~Place() {
        std::lock_guard<std::mutex> lock(open_->mutex);
        open_->byNumber.erase(number_);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    std::shared_ptr<Open> open_;
    uint64_t number_;
};

IdleConnectionCheck::IdleConnectionCheck() : open_(std::make_shared<Open>()) {}

void IdleConnectionCheck::watch(const tcpConnectionPtr& connection) {
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(open_->mutex);
        number = ++open_->lastNumber;
        open_->byNumber.emplace(number, connection);
        open_->arrivals.push_back(number);
    }
    connection->holdUntilClosed(std::make_shared<Place>(open_, number));
}

void IdleConnectionCheck::takeArrivals() {
    {
        std::lock_guard<std::mutex> lock(open_->mutex);
        taken_.swap(open_->arrivals);
    }
    const uint64_t limit = connectionLimits().idleCloseMs;
    for (uint64_t number : taken_)
        if (tcpConnectionPtr connection = open_->find(number))
            due_.push(Due{connection->unboundSinceMs() + limit, number});
    taken_.clear();
}

namespace {
const uint64_t kStallCheckPeriodMs = 1000;
}

void IdleConnectionCheck::closeStalled(uint64_t nowMs) {
    if (nowMs < nextStallCheckMs_)
        return;
    nextStallCheckMs_ = nowMs + std::min(kStallCheckPeriodMs, connectionLimits().stalledSendMs);
    TcpConnection::shutDownStalled(nowMs, stalled_);
}

void IdleConnectionCheck::closeExpired(uint64_t nowMs, const IsBound& isBound) {
    closeStalled(nowMs);
    takeArrivals();
    const uint64_t limit = connectionLimits().idleCloseMs;
    while (!due_.empty() && due_.top().atMs <= nowMs) {
        const uint64_t number = due_.top().number;
        due_.pop();
        tcpConnectionPtr connection = open_->find(number);
        if (!connection || !connection->is_open())  // closed meanwhile: forgotten already
            continue;
        if (isBound(connection)) {
            due_.push(Due{nowMs + limit, number});
            continue;
        }
        uint64_t unboundSince = connection->unboundSinceMs();
        if (unboundSince > nowMs || nowMs - unboundSince < limit) {  // let go of since it was last looked at
            due_.push(Due{unboundSince + limit, number});
            continue;
        }
        closedLog_.log(LogType::Info, "Closing the connection from %s: nobody logged in on it for %llu ms\n",
                       connection->peerAddress().address().to_string().c_str(),
                       static_cast<unsigned long long>(nowMs - unboundSince));
        connection->shutdownDiscardingUnsent();
    }
}

std::size_t IdleConnectionCheck::watched() {
    takeArrivals();
    return due_.size();
}
