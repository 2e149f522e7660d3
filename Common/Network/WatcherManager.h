#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/udp.hpp>

#include "Common/Network/CommEndpoint.h"

class Player;
class Region;

// One pending conversion of a player into a watcher.
struct convert_to_watcher {
    Region* to_region;  // the region whose server becomes the client's master
    Player* p;
};

// The watchers: connections of game clients whose player another server controls but which get
// this server's broadcasts, and the players to be turned into watchers at the end of the frame
// (after the send step). Main thread only.
//
// One source address has at most ConnectionLimits::maxWatchersPerAddress watchers that are sent the
// game (awake); its further watchers are dormant: bound to their connection and holding their qport
// like any watcher, but sent nothing, and left out of the send step altogether. When one of the
// address's awake watchers goes, its oldest dormant watcher wakes and is sent what a new watcher
// is sent. The counts by address are kept where the list changes (addNewWatcher, removeWatcher).
class WatcherManager {
public:
    WatcherManager();

    // Takes ownership of ep (a fresh WatcherEndpoint copy with its connection) and appends it; never
    // looks for it first. It is dormant when its address has its awake watchers already. Returns
    // whether it is awake.
    bool addNewWatcher(CommEndpoint* ep);
    // Forgets the watcher everywhere (Network::wantToDeleteEndpoint) and deletes the endpoint object;
    // its connection is neither closed nor freed here. An endpoint not in the list is reported. An
    // awake watcher's place goes to its address's oldest dormant one, which is sent every player.
    void removeWatcher(CommEndpoint* epIt);
    // Whether a watcher added now from that IPv4 address (a number) would be dormant.
    bool isFull(uint32_t address) const;
    bool isDormant(const CommEndpoint* watcher) const;
    // The address's awake and dormant watchers.
    std::size_t awakeFrom(uint32_t address) const;
    std::size_t dormantFrom(uint32_t address) const;
    // The addresses that hold any watcher.
    std::size_t addressesHeld() const { return byAddress_.size(); }
    // The watcher on exactly that connection, else NULL.
    CommEndpoint* findByTcpSocket(const tcpConnectionPtr& tcpSocket);
    // The first watcher with a connection, that qport and a connection peer of the same IP address
    // as udpEndpoint (ports not compared); NULL for a NULL udpEndpoint or no match.
    CommEndpoint* findByUdpEndpoint(boost::asio::ip::udp::endpoint* udpEndpoint, unsigned int qport);
    // Requests p's conversion at the end of the frame; a second request for p changes nothing.
    void playerToWatcher(Player* p, Region* regionToWatch);
    // Carries out and clears every pending request: p becomes a replica, its client's connection a
    // watcher told to make the request's region its master, and p is removed if it was marked so.
    void convertPlayersToWatchers();
    // One line per watcher with a connection: its qport and peer address.
    void printWatchers();

    std::list<convert_to_watcher> convert_to_watchers;  // in request order, one per player
    // Owned, in registration order, dormant ones included: what the look-ups search. Read only:
    // addNewWatcher and removeWatcher change it.
    std::list<CommEndpoint*> watchers;
    // The awake watchers, in the order they were added or woke: the send step's recipients. Read
    // only, as `watchers`.
    std::list<CommEndpoint*> awake;

private:
    typedef std::list<CommEndpoint*>::iterator Place;
    // Where a watcher is filed, so that finding and removing one costs the same however many
    // watch: its place in `watchers`, its place in `awake` or in its address's dormant list, and
    // that address (its connection's peer when it was added).
    struct Filed {
        Place inWatchers;
        Place inGroup;
        uint32_t address;
        bool dormant;
    };
    struct FromAddress {
        std::size_t awake = 0;
        std::list<CommEndpoint*> dormant;  // oldest first
    };
    // The address's oldest dormant watcher joins the awake ones and is sent every player.
    void wakeOldest(FromAddress& from);

    std::unordered_map<const CommEndpoint*, Filed> places_;
    // Only addresses that hold a watcher have an entry.
    std::unordered_map<uint32_t, FromAddress> byAddress_;
    // The players in convert_to_watchers.
    std::unordered_set<const Player*> playersToConvert_;
};
