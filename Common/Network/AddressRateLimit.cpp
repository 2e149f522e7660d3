#include "Common/Network/AddressRateLimit.h"

#include <algorithm>

namespace {

// Idle addresses are dropped once this many are known, and then whenever their number has doubled
// since, so the map stays about as large as the addresses active in the last burst/perSecond
// seconds and dropping costs, averaged, the same per call however many there are.
const size_t kFirstForget = 1024;

}  // namespace

AddressRateLimit::AddressRateLimit(double perSecond, double burst)
    : perSecond_(perSecond), burst_(burst), forgetAbove_(kFirstForget) {}

double AddressRateLimit::leftNow(const Allowance& a, uint64_t nowMs) const {
    double elapsed = nowMs > a.atMs ? static_cast<double>(nowMs - a.atMs) / 1000.0 : 0.0;
    return std::min(burst_, a.left + elapsed * perSecond_);
}

bool AddressRateLimit::take(uint32_t address, uint64_t nowMs) {
    if (allowances_.size() >= forgetAbove_)
        forgetIdleAddresses(nowMs);
    auto found = allowances_.find(address);
    Allowance current = found == allowances_.end() ? Allowance{burst_, nowMs} : found->second;
    current.left = leftNow(current, nowMs);
    current.atMs = nowMs;
    if (current.left < 1.0) {
        allowances_[address] = current;
        return false;
    }
    current.left -= 1.0;
    allowances_[address] = current;
    return true;
}

bool AddressRateLimit::allows(uint32_t address, uint64_t nowMs) const {
    auto found = allowances_.find(address);
    return (found == allowances_.end() ? burst_ : leftNow(found->second, nowMs)) >= 1.0;
}

void AddressRateLimit::forgetIdleAddresses(uint64_t nowMs) {
    for (auto it = allowances_.begin(); it != allowances_.end();) {
        if (leftNow(it->second, nowMs) >= burst_)
            it = allowances_.erase(it);
        else
            ++it;
    }
    forgetAbove_ = std::max(kFirstForget, 2 * allowances_.size());
}
