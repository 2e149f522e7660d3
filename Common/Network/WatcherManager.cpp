/*
 * Keeps the watchers of each client IPv4 address in two groups: awake ones, capped per address,
 * and dormant ones waiting in arrival order. Each watcher's place is filed in places_ with
 * iterators into watchers and into its group list, so removal needs no search. Removing an awake
 * watcher wakes the oldest dormant one from the same address. Players asked to become watchers are
 * queued by playerToWatcher and converted later in one batch by convertPlayersToWatchers, which
 * turns a copy of each player's endpoint into a watcher and resets the player's own endpoint.
 */
#include "Common/Network/WatcherManager.h"

#include <string>

#include "Common/Debug/LogLimiter.h"
#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"

namespace {

// One line per conversion, and a conversion follows every move order from a server peer.
LogLimiter& noHostLog = *new LogLimiter;
LogLimiter& activeRegionLog = *new LogLimiter;

}  // namespace

WatcherManager::WatcherManager() = default;

namespace {

// The IPv4 address of the watcher's client as a number; 0 without a connection.
uint32_t clientAddress(const CommEndpoint* watcher) {
    const tcpConnectionPtr& connection = watcher->getTcpSocket();
    if (!connection)
        return 0;
    const boost::asio::ip::address peer = connection->peerAddress().address();
    return peer.is_v4() ? peer.to_v4().to_uint() : 0;
}

}  // namespace

bool WatcherManager::addNewWatcher(CommEndpoint* ep) {
    const uint32_t address = clientAddress(ep);
    Filed filed;
    // A watcher is dormant when its address already has maxWatchersPerAddress awake. Non-IPv4 and
    // connectionless watchers all map to address 0 and so share one cap.
    filed.dormant = isFull(address);
    filed.address = address;
    filed.inWatchers = watchers.insert(watchers.end(), ep);
    // operator[] creates the address's entry with its first watcher.
    FromAddress& from = byAddress_[address];
    if (filed.dormant) {
        filed.inGroup = from.dormant.insert(from.dormant.end(), ep);
    } else {
        filed.inGroup = awake.insert(awake.end(), ep);
        ++from.awake;
    }
    places_[ep] = filed;
    return !filed.dormant;
}

void WatcherManager::removeWatcher(CommEndpoint* epIt) {
    auto place = places_.find(epIt);
    if (place == places_.end()) {
        DebugLog(LogType::Error, "Error could not find watcher to remove\n");
        return;
    }
    // Copied before the erase because its iterators are still used once the map entry is gone.
    const Filed filed = place->second;
    places_.erase(place);
    Network::getInstance()->wantToDeleteEndpoint(epIt);
    watchers.erase(filed.inWatchers);
    auto from = byAddress_.find(filed.address);
    if (filed.dormant) {
        from->second.dormant.erase(filed.inGroup);
    } else {
        awake.erase(filed.inGroup);
        --from->second.awake;
        // Only an awake watcher's removal frees a slot. The oldest dormant watcher of that address
        // takes it, so the awake count stays at the cap while any wait.
        if (!from->second.dormant.empty())
            wakeOldest(from->second);
    }
    // The entry is dropped once the address has neither kind, so byAddress_ holds only addresses
    // that have watchers.
    if (from->second.awake == 0 && from->second.dormant.empty())
        byAddress_.erase(from);
    delete epIt;
}

void WatcherManager::wakeOldest(FromAddress& from) {
    CommEndpoint* woken = from.dormant.front();
    from.dormant.pop_front();
    // The entry already exists. Its address and its place in watchers stay as they are; only its
    // group iterator moves to awake.
    Filed& filed = places_[woken];
    filed.dormant = false;
    filed.inGroup = awake.insert(awake.end(), woken);
    ++from.awake;
    // The woken watcher is brought up to date on the players, but only when a sender exists.
    if (Sender* sender = Network::getInstance()->getSender())
        sender->sendPlayerUpdateAboutExistingPlayers(woken);
}

// With a cap of 2 and two awake watchers from one address, a third is filed dormant.
bool WatcherManager::isFull(uint32_t address) const { return awakeFrom(address) >= connectionLimits().maxWatchersPerAddress; }

bool WatcherManager::isDormant(const CommEndpoint* watcher) const {
    auto place = places_.find(watcher);
    return place != places_.end() && place->second.dormant;
}

std::size_t WatcherManager::awakeFrom(uint32_t address) const {
    auto from = byAddress_.find(address);
    return from == byAddress_.end() ? 0 : from->second.awake;
}

std::size_t WatcherManager::dormantFrom(uint32_t address) const {
    auto from = byAddress_.find(address);
    return from == byAddress_.end() ? 0 : from->second.dormant.size();
}

// A watcher's connection is its own (nobody shares it), so its holder is the watcher.
CommEndpoint* WatcherManager::findByTcpSocket(const tcpConnectionPtr& tcpSocket) {
    // A holder that is not filed here as a watcher yields null.
    if (!tcpSocket || !tcpSocket->holder || places_.count(tcpSocket->holder) == 0)
        return nullptr;
    return tcpSocket->holder;
}

// A client's datagrams come from another port than its connection, so only the IP addresses are
// compared. The connection's peer address is the one remembered when it was made, so asking for it
// cannot fail on a connection that has just closed.
CommEndpoint* WatcherManager::findByUdpEndpoint(boost::asio::ip::udp::endpoint* udpEndpoint, unsigned int qport) {
    if (!udpEndpoint)
        return nullptr;
    for (CommEndpoint* w : watchers) {
        const tcpConnectionPtr& connection = w->getTcpSocket();
        // qport must match as well, which tells apart clients that share one IP address.
        if (!connection || w->qport != qport)
            continue;
        if (connection->peerAddress().address() == udpEndpoint->address())
            return w;
    }
    return nullptr;
}

void WatcherManager::playerToWatcher(Player* p, Region* regionToWatch) {
    // A player asked for twice before the next batch is converted once, toward the region of the
    // first request.
    if (!playersToConvert_.insert(p).second)
        return;
    convert_to_watchers.push_back(convert_to_watcher{regionToWatch, p});
}

void WatcherManager::convertPlayersToWatchers() {
    // Swapping out the pending list and clearing the set means requests made while this batch runs
    // go to the next batch.
    std::list<convert_to_watcher> requests;
    requests.swap(convert_to_watchers);
    playersToConvert_.clear();
    SceneGraph* scene = Game::getInstance()->getCurrentScenegraph();
    for (const convert_to_watcher& request : requests) {
        Player* p = request.p;
        CommEndpoint* ep = p;
        p->setIsReplica(true);
        // A watcher lives on its client's connection: without one there is nothing to watch with.
        if (!ep->getTcpSocket() || !Sender::clientHostText(ep, ep->temphost)) {
            scene->addToRemoveList(p);
            noHostLog.log(LogType::Error,
                          "Error Could not set host string for (id:%llx) when convert to watcher "
                          "!!!!!!!!!!!!!!!!!! ARGH FEHLER !!!!!!!!\n",
                          static_cast<unsigned long long>(p->id));
            continue;
        }
        // The return of addNewWatcher is ignored, so a watcher filed dormant is still sent the
        // region change.
        CommEndpoint* w = ep->getEndpointCopy();
        w->endpointType = CommEndpointTypes::WatcherEndpoint;
        addNewWatcher(w);
        activeRegionLog.log(LogType::Info, "Chaning active region for player (id:%llx)\n",
                            static_cast<unsigned long long>(p->id));
        Network::getInstance()->networkSender->sendChangeActiveRegionTo(request.to_region, w);
        Network::getInstance()->wantToDeleteEndpoint(ep);  // its queues and its wait for a client
        // The player keeps existing with a reset endpoint unless it is marked for deletion.
        ep->resetEndpoint(CommEndpointTypes::Unknown);
        if (p->shouldBeDeletedWhenBecommingWatcher)
            scene->addToRemoveList(p);
    }
}

void WatcherManager::printWatchers() {
    for (CommEndpoint* w : watchers) {
        const tcpConnectionPtr& connection = w->getTcpSocket();
        if (connection)
            DebugPrint("EP qport:%x host:%s\n", w->qport, connection->peerAddress().address().to_string().c_str());
    }
}
