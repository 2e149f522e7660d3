/*
 * Computes the key that identifies a datagram's source, and keeps each source's count of held
 * events: charge adds a datagram's events only when they all fit the source's share, and remove
 * takes one back, erasing a source whose count reaches zero.
 */
#include "Common/Network/ReceiveBudgets.h"

#include <functional>
#include <string>

std::size_t sourceKey(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return address.to_v4().to_uint();
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint();
    const boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    return std::hash<std::string>()(std::string(bytes.begin(), bytes.end()));
}

bool DatagramShares::charge(std::size_t source, std::size_t events, std::size_t share) {
    auto entry = held_.find(source);
    const std::size_t held = entry == held_.end() ? 0 : entry->second;
    // Testing held >= share first keeps share - held from wrapping; e.g. with share 8 and held 6,
    // 2 events fit and 3 are refused.
    if (held >= share || events > share - held)
        return false;
    if (events > 0)
        held_[source] = held + events;
    return true;
}

void DatagramShares::remove(std::size_t source) {
    auto entry = held_.find(source);
    if (entry != held_.end() && --entry->second == 0)
        held_.erase(entry);
}
