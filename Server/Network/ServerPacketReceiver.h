#pragma once

#include <boost/asio/io_service.hpp>

#include "Common/Network/AbstractPacketReceiver.h"

// The region server's packet receiver. It replaces none of the receiver's handlers; what it adds is
// the TCP acceptor on the game port, which hands every accepted connection to the receiver as a
// NewConnection event and then starts reading it (addTCPNetworkEvent, asyncReceive).
class ServerPacketReceiver : public AbstractPacketReceiver {
public:
    // The UDP socket belongs to the network hub, so udp_port is not used; tcp_port is the port the
    // acceptor listens on.
    ServerPacketReceiver(boost::asio::io_service* io_service, short udp_port, short tcp_port);
};
