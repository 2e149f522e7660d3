#include "Common/Network/UnsentBudget.h"

#include "Common/Network/TcpConnection.h"

UnsentBudget& UnsentBudget::overAllConnections() {
    static UnsentBudget* budget = new UnsentBudget;
    return *budget;
}

UnsentBudget& UnsentBudget::perAddress() {
    static UnsentBudget* budget = new UnsentBudget;
    return *budget;
}

void UnsentBudget::set(TcpConnection* connection, uint32_t group, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto share = shares_.find(connection);
    if (share != shares_.end()) {
        auto held = groups_.find(share->second.group);
        held->second -= share->second.bytes;
        if (held->second == 0)
            groups_.erase(held);
        if (bytes == 0) {
            shares_.erase(share);
            return;
        }
        share->second = Share{group, bytes};
    } else if (bytes == 0) {
        return;
    } else {
        shares_.emplace(connection, Share{group, bytes});
    }
    groups_[group] += bytes;
}

std::size_t UnsentBudget::heldBy(uint32_t group) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = groups_.find(group);
    return held == groups_.end() ? 0 : held->second;
}

boost::shared_ptr<TcpConnection> UnsentBudget::largestOver(uint32_t group, std::size_t cap, std::size_t adding,
                                                           std::size_t& held) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto total = groups_.find(group);
    held = total == groups_.end() ? 0 : total->second;
    if (held + adding <= cap)
        return nullptr;
    // Only the one returned is taken a reference to: a reference let go of under this lock could be
    // a connection's last, whose end takes this lock to leave the budget. One that begins to end
    // between the look and the taking has expired by then, so the next look passes over it.
    for (;;) {
        TcpConnection* largest = largestLocked(group);
        if (!largest)
            return nullptr;
        if (boost::shared_ptr<TcpConnection> alive = largest->weak_from_this().lock())
            return alive;
    }
}

TcpConnection* UnsentBudget::largestLocked(uint32_t group) const {
    TcpConnection* largest = nullptr;
    std::size_t most = 0;
    for (const auto& entry : shares_) {
        if (entry.second.group != group || entry.second.bytes <= most || !entry.first->mayBeShed())
            continue;
        // A connection whose last owner lets go of it this moment is gone already: its destructor
        // waits for this lock to take it out.
        if (entry.first->weak_from_this().expired())
            continue;
        largest = entry.first;
        most = entry.second.bytes;
    }
    return largest;
}

void UnsentBudget::collect(std::vector<boost::shared_ptr<TcpConnection>>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : shares_)
        if (boost::shared_ptr<TcpConnection> alive = entry.first->weak_from_this().lock())
            out.push_back(alive);
}
