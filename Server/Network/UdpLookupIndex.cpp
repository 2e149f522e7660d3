#include "Server/Network/UdpLookupIndex.h"

#include <algorithm>
#include <list>
#include <tuple>

#include "Common/GameObjects/Player.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

// A peer without a connection never matches in the scan, so it is left out. A region's qport is
// Region::qport (the neighbour's own), which hides the CommEndpoint one.
void UdpLookupIndex::rebuild() {
    ++rebuilds_;
    candidates_.clear();
    for (CommEndpoint* w : Network::getInstance()->getWatcherManager()->watchers)
        if (w->getTcpSocket())
            add(w->qport, w);
    if (std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player)) {
        for (Transform* t : *players) {
            CommEndpoint* p = static_cast<Player*>(t);
            if (p->getTcpSocket())
                add(p->qport, p);
        }
    }
    RegionHandler* regions = RegionHandler::getInstance();
    for (int i = 0; i < regions->totalRegions; i++) {
        Region& region = regions->regions[i];
        if (region.getTcpSocket())
            add(region.qport, &region);
    }
    std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.qport, a.rank) < std::tie(b.qport, b.rank);
    });
}

void UdpLookupIndex::add(uint32_t qport, CommEndpoint* peer) {
    candidates_.push_back(Candidate{qport, static_cast<uint32_t>(candidates_.size()), peer});
}

CommEndpoint* UdpLookupIndex::find(const boost::asio::ip::address& from, uint32_t qport) const {
    auto it = std::lower_bound(candidates_.begin(), candidates_.end(), qport,
                               [](const Candidate& c, uint32_t q) { return c.qport < q; });
    for (; it != candidates_.end() && it->qport == qport; ++it)
        if (it->peer->getTcpSocket()->peerAddress().address() == from)
            return it->peer;
    return nullptr;
}
