#include "Server/Network/IdleConnectionCheck.h"

#include <algorithm>

#include "Common/Network/ConnectionLimits.h"

void IdleConnectionCheck::watch(const tcpConnectionPtr& connection) {
    std::lock_guard<std::mutex> lock(arrivalsMutex_);
    arrivals_.push_back(connection);
}

void IdleConnectionCheck::takeArrivals() {
    {
        std::lock_guard<std::mutex> lock(arrivalsMutex_);
        taken_.swap(arrivals_);
    }
    const uint64_t limit = connectionLimits().idleCloseMs;
    for (const boost::weak_ptr<TcpConnection>& weak : taken_)
        if (tcpConnectionPtr connection = weak.lock())
            due_.push(Due{connection->unboundSinceMs() + limit, weak});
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
        tcpConnectionPtr connection = due_.top().connection.lock();
        due_.pop();
        if (!connection || !connection->is_open())
            continue;
        if (isBound(connection)) {
            due_.push(Due{nowMs + limit, connection});
            continue;
        }
        uint64_t unboundSince = connection->unboundSinceMs();
        if (unboundSince > nowMs || nowMs - unboundSince < limit) {  // let go of since it was last looked at
            due_.push(Due{unboundSince + limit, connection});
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
