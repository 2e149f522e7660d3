#include "Server/Network/AddressShares.h"

// A claimed descriptor, given back when the last holder lets go of it.
class AddressShares::Held {
public:
    Held(AddressShares& shares, uint32_t address) : shares_(shares), address_(address) {}
    ~Held() { shares_.release(address_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    AddressShares& shares_;
    uint32_t address_;
};

AddressShares& AddressShares::instance() {
    static AddressShares* shares = new AddressShares();
    return *shares;
}

bool AddressShares::claim(const boost::asio::ip::address& from, std::size_t share, Claim& claim) {
    claim.reset();
    if (!from.is_v4())  // the acceptor listens on IPv4 only
        return true;
    uint32_t address = from.to_v4().to_uint();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exempt_.count(address))
            return true;
        auto held = held_.find(address);
        if ((held == held_.end() ? 0 : held->second) >= share)
            return false;
        ++held_[address];
    }
    claim = std::make_shared<Held>(*this, address);
    return true;
}

void AddressShares::release(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(address);
    if (held != held_.end() && --held->second == 0)
        held_.erase(held);
}

void AddressShares::exempt(const std::vector<boost::asio::ip::address_v4>& addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const boost::asio::ip::address_v4& address : addresses)
        exempt_.insert(address.to_uint());
}

std::size_t AddressShares::heldBy(const boost::asio::ip::address& from) {
    if (!from.is_v4())
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(from.to_v4().to_uint());
    return held == held_.end() ? 0 : held->second;
}
