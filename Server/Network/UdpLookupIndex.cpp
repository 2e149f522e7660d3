#include "Server/Network/UdpLookupIndex.h"

#include <list>

#include "Common/GameObjects/Player.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

namespace {

// Spreads the bits of a 64-bit key over the whole word (the finaliser of splitmix64), so that the
// low bits that pick a slot depend on the address and the qport alike.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t hashOf(const boost::asio::ip::address& from, uint32_t qport) {
    if (from.is_v4())
        return mix(static_cast<uint64_t>(from.to_v4().to_uint()) << 32 | qport);
    const boost::asio::ip::address_v6 v6 = from.to_v6();
    uint64_t h = mix(static_cast<uint64_t>(v6.scope_id()) << 32 | qport);
    for (unsigned char byte : v6.to_bytes())
        h = mix(h ^ byte);
    return h;
}

}  // namespace

// A peer without a connection never matches in the scan, so it is left out. A region's qport is
// Region::qport (the neighbour's own), which hides the CommEndpoint one.
void UdpLookupIndex::rebuild() {
    ++rebuilds_;
    Network* network = Network::getInstance();
    std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
    RegionHandler* regions = RegionHandler::getInstance();
    resizeFor(network->getWatcherManager()->watchers.size() + (players ? players->size() : 0) +
              static_cast<size_t>(regions->totalRegions));

    for (CommEndpoint* w : network->getWatcherManager()->watchers)
        file(w, w->qport, WatcherKind);
    if (players)
        for (Transform* t : *players) {
            CommEndpoint* p = static_cast<Player*>(t);
            file(p, p->qport, PlayerKind);
        }
    for (int i = 0; i < regions->totalRegions; i++) {
        Region& region = regions->regions[i];
        file(&region, region.qport, RegionKind);
    }
}

void UdpLookupIndex::addWatcher(CommEndpoint* watcher) {
    reserve(filed_ + 1);
    file(watcher, watcher->qport, WatcherKind);
}

void UdpLookupIndex::file(CommEndpoint* peer, uint32_t qport, Kind kind) {
    const tcpConnectionPtr& connection = peer->getTcpSocket();
    if (!connection)
        return;
    const boost::asio::ip::address from = connection->peerAddress().address();
    Slot& slot = slotFor(from, qport, false);
    if (slot.peer && slot.kind <= kind)
        return;  // the scan passes that one first
    if (!slot.peer)
        ++filed_;
    slot.peer = peer;
    slot.qport = qport;
    slot.kind = kind;
    slot.from = from;
}

CommEndpoint* UdpLookupIndex::find(const boost::asio::ip::address& from, uint32_t qport) {
    return slots_.empty() ? nullptr : slotFor(from, qport, true).peer;
}

// Linear probing in a table at most half full: a few slots on average, however the peers' qports
// and addresses fall.
UdpLookupIndex::Slot& UdpLookupIndex::slotFor(const boost::asio::ip::address& from, uint32_t qport, bool counted) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hashOf(from, qport) & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (!slot.peer)
            return slot;
        if (counted)
            ++candidatesVisited_;
        if (slot.qport == qport && slot.from == from)
            return slot;
    }
}

// The table is sized to twice the peers, rounded up to a power of two, and reallocated only when
// that size changes: a rebuild clears no more slots than the peers need.
void UdpLookupIndex::resizeFor(size_t peers) {
    const size_t size = tableSizeFor(peers);
    if (size == slots_.size())
        for (Slot& slot : slots_)
            slot.peer = nullptr;
    else
        slots_.assign(size, Slot());
    filed_ = 0;
}

// Growing re-files what is filed: a table that a watcher's arrival outgrew between rebuilds keeps
// its answers.
void UdpLookupIndex::reserve(size_t peers) {
    const size_t size = tableSizeFor(peers);
    if (size <= slots_.size())
        return;
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const Slot& slot : old)
        if (slot.peer)
            slotFor(slot.from, slot.qport, false) = slot;
}

size_t UdpLookupIndex::tableSizeFor(size_t peers) {
    size_t size = 16;
    while (size < 2 * peers)
        size *= 2;
    return size;
}
