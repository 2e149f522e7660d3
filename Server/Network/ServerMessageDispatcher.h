#pragma once

#include <cstdint>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Common/Network/MessageDispatcher.h"

// The region server's message dispatcher: the server's own peer look-ups, which find the sender of
// an event among the watchers, the players, the linked neighbour regions and the coordinator, and
// its own handlers of the messages that steer the game.
class ServerMessageDispatcher : public MessageDispatcher {
public:
    explicit ServerMessageDispatcher(boost::asio::io_service* ios);

    // The sender of a datagram, first match wins: a watcher, then a player, then a linked neighbour,
    // each by its qport and the IP address of its connection's peer. The source port is never
    // compared, so a peer is found whatever port it sends from.
    CommEndpoint* lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport) override;
    // The holder of that connection, first match wins: a watcher, a player, a neighbour region, the
    // coordinator.
    CommEndpoint* lookUpCommEndpointTcp(const tcpConnectionPtr& tcpSocket) override;

    // A player's client steers: the orientation (normalised) and the booster bits for its next
    // update. An orientation that is not finite or has no length changes nothing.
    bool dispatchClientUpdate(CommEndpoint* sender, Vemtra::ClientUpdate* info, unsigned int qport) override;

private:
    Player* findPlayer(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport);
    Player* findPlayer(const tcpConnectionPtr& tcpSocket);
};
