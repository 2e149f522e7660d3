#include "Server/Network/AddressShares.h"

// A claimed place of `address`'s share, or with `address` unset a claimed descriptor of the
// total, given back when the last holder lets go of it.
class AddressShares::Held {
public:
    Held(AddressShares& shares, std::optional<uint32_t> address) : shares_(shares), address_(address) {}
    ~Held() { shares_.release(address_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    AddressShares& shares_;
    std::optional<uint32_t> address_;
};

AddressShares& AddressShares::instance() {
    static AddressShares* shares = new AddressShares();
    return *shares;
}

bool AddressShares::claim(const boost::asio::ip::address& from, std::size_t share, Claim& descriptor,
                          Claim& place) {
    descriptor.reset();
    place.reset();
    std::optional<uint32_t> shared;  // the acceptor listens on IPv4 only: others count in the total only
    if (from.is_v4())
        shared = from.to_v4().to_uint();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shared) {
            auto held = held_.find(*shared);
            if ((held == held_.end() ? 0 : held->second) >= share)
                return false;
            ++held_[*shared];
        }
        ++heldByAll_;
    }
    descriptor = std::make_shared<Held>(*this, std::nullopt);
    if (shared)
        place = std::make_shared<Held>(*this, shared);
    return true;
}

void AddressShares::release(const std::optional<uint32_t>& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!address) {
        --heldByAll_;
        return;
    }
    auto held = held_.find(*address);
    if (held != held_.end() && --held->second == 0)
        held_.erase(held);
}

std::size_t AddressShares::heldBy(const boost::asio::ip::address& from) {
    if (!from.is_v4())
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(from.to_v4().to_uint());
    return held == held_.end() ? 0 : held->second;
}

std::size_t AddressShares::heldByAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldByAll_;
}
