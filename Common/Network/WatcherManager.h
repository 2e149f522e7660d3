#pragma once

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
class WatcherManager {
public:
    WatcherManager();

    // Takes ownership of ep (a fresh WatcherEndpoint copy) and appends it; never looks for it first.
    void addNewWatcher(CommEndpoint* ep);
    // Forgets the watcher everywhere (Network::wantToDeleteEndpoint) and deletes the endpoint object;
    // its connection is neither closed nor freed here. An endpoint not in the list is reported.
    void removeWatcher(CommEndpoint* epIt);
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
    // Owned, in registration order. Read only: addNewWatcher and removeWatcher change it.
    std::list<CommEndpoint*> watchers;

private:
    // Each watcher's place in `watchers`, so that finding and removing one costs the same however
    // many watch.
    std::unordered_map<const CommEndpoint*, std::list<CommEndpoint*>::iterator> places_;
    // The players in convert_to_watchers.
    std::unordered_set<const Player*> playersToConvert_;
};
