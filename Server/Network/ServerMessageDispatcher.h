#pragma once

#include <cstdint>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Common/Network/MessageDispatcher.h"
#include "Server/Network/UdpLookupIndex.h"

class NetworkObject;

// The region server's message dispatcher: the server's own peer look-ups, which find the sender of
// an event among the watchers, the players, the linked neighbour regions and the coordinator, and
// its own handlers of the messages that steer the game: control of objects arriving from other
// servers and from the coordinator, orders to move a player to another region, closed connections,
// the neighbours' and the coordinator's welcomes and a client's logout as a watcher.
//
// Every handler returns true, also for input it ignores, so none of them stops the drain.
class ServerMessageDispatcher : public MessageDispatcher {
public:
    explicit ServerMessageDispatcher(boost::asio::io_service* ios);

    // Inside a drain the datagram look-up searches an index by address and qport instead of
    // scanning; it is rebuilt at its first use after a handler changed the peers (see the .cpp).
    void beginDrain() override;
    void endDrain() override;
    // What the index has cost so far: its rebuilds, and the peers its searches compared.
    const UdpLookupIndex& udpIndex() const { return udpIndex_; }

    // The sender of a datagram, first match wins: a watcher, then a player, then a linked neighbour,
    // each by its qport and the IP address of its connection's peer. The source port is never
    // compared, so a peer is found whatever port it sends from.
    CommEndpoint* lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport) override;
    // The watcher, player, neighbour region or coordinator that holds that connection.
    CommEndpoint* lookUpCommEndpointTcp(const tcpConnectionPtr& tcpSocket) override;
    // A new watcher is filed in an index that is up to date, without a rebuild.
    void watcherAdded(CommEndpoint* watcher) override;

    // Releases the sender's connection, then: a watcher is removed; a player is removed at the end
    // of the frame and every client told; a neighbour's link is left to the neighbour check; the
    // coordinator's loss drops what was queued for it and lets the dead players that it had not
    // returned yet be handed over again once it is back (Network::keepCoordinatorConnected).
    bool dispatchClosedConnection(CommEndpoint* sender) override;
    // A player's client steers: the orientation (normalised) and the booster bits for its next
    // update. An orientation that is not finite or has no length changes nothing.
    bool dispatchClientUpdate(CommEndpoint* sender, Vemtra::ClientUpdate* info, unsigned int qport) override;
    // A neighbour we connected to answers our login with its qport: the link is complete.
    bool dispatchServerWelcome(CommEndpoint* sender, Vemtra::ServerWelcome* info) override;
    // Meant for clients: nothing to do.
    bool dispatchConnectToNearBy(CommEndpoint* sender, Vemtra::ConnectToNearBy* info) override;
    // The coordinator's clock becomes the synchronised clock (the dispatch takes this message only
    // from the coordinator's connection).
    bool dispatchCoordinatorWelcome(CommEndpoint* sender, Vemtra::CoordinatorWelcome* info) override;
    // Moves one of this server's players to another region: its client is told the new master and
    // its connection becomes a watcher here at the end of the frame, the player object goes. An
    // unknown region, or this server's own, is reported and the order ignored.
    bool dispatchTransferPlayerTo(CommEndpoint* sender, Vemtra::TransferPlayerTo* transf) override;
    // Control of a player or projectile arrives from a neighbour or the coordinator. A player's
    // client is found by its qport and host among this server's peers: its watcher connection
    // becomes the player's (a dormant watcher's client is then sent every player, as a newly logged-in
    // player is), or the player waits for the client's Additional login. A player whose
    // client is connected here already keeps that connection, whatever is found. Messages with
    // values that are not finite, for id 0 or for another kind of object are ignored.
    bool dispatchTransferControl(CommEndpoint* sender, Vemtra::TransferControl* o) override;
    // A player's client logs out as if it only watched: the player stays and waits for the client's
    // Additional login, from the host it is known by.
    using MessageDispatcher::dispatchLogout;
    bool dispatchLogout(CommEndpoint* sender, Vemtra::Logout* logout) override;

private:
    // Watchers, then players, then neighbours: the look-up's definition, and its answer outside a
    // drain.
    CommEndpoint* scanForUdpSender(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport);
    bool udpIndexCurrent() const { return indexBuiltAt_ == peerChanges(); }
    Player* findPlayer(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport);
    // The checks of a TransferControl before anything is taken from it.
    bool acceptableTransfer(const Vemtra::TransferControl& o);
    // The object named by a TransferControl, once it may be taken over; NULL otherwise.
    NetworkObject* transferredObject(uint64_t id);
    // The player's client becomes its peer here, found by the playerInfo's qport and host.
    void takeOverPlayer(Player* player, const Vemtra::PlayerConnectInfo& info);
    void attachClient(Player* player, CommEndpoint* client);
    // A lost coordinator connection: dead players it had not returned are handed over again.
    void coordinatorLost();

    UdpLookupIndex udpIndex_;
    bool draining_ = false;      // between beginDrain and endDrain
    uint64_t indexBuiltAt_ = 0;  // peerChanges() when udpIndex_ was last rebuilt

    LogLimiter notServerLog_;
    LogLimiter badTransferLog_;
    LogLimiter badRegionLog_;
    LogLimiter badHostLog_;
};
