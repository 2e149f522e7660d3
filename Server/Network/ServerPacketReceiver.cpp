#include "Server/Network/ServerPacketReceiver.h"

// The acceptor on tcp_port is not part of this receiver yet: until it is, whoever accepts a
// connection hands it over itself.
ServerPacketReceiver::ServerPacketReceiver(boost::asio::io_service* io_service, short /*udp_port*/,
                                           short /*tcp_port*/)
    : AbstractPacketReceiver(io_service) {}
