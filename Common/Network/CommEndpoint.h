#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "Common/Network/TcpConnection.h"

namespace CommEndpointTypes {
enum CommEndpoint {
    Unknown = -1,
    ServerEndpoint = 0,
    ClientEndpoint = 1,
    WatcherEndpoint = 2,
    CoordinatorEndpoint = 3
};
}

// One peer as the networking code knows it: a player's game client, a watcher connection, a
// neighbouring region server or the coordinator, with the TCP connection and the UDP address it is
// reached by. A base of `Player` and `Region`; not polymorphic, so convert between them only with
// static_cast after checking `endpointType`.
//
// The endpoint refers to its connection through a shared pointer: copies made with copyFromOther
// or getEndpointCopy share it, and forgetting or destroying an endpoint never closes it. Only
// deleteTcpSocket closes it.
//
// The endpoint that took a connection last (by any of the operations below) is its holder (TcpConnection::holder) until it lets go of it, so a TCP event finds its peer at once.
// Of two endpoints sharing a connection the older one is always about to be discarded or reset, so
// change `tcpSocket` only through these operations.
class CommEndpoint {
public:
    explicit CommEndpoint(CommEndpointTypes::CommEndpoint type);
    // A peer is one object: copies are made with copyFromOther or getEndpointCopy, which say who
    // takes the connection.
    CommEndpoint(const CommEndpoint&) = delete;
    CommEndpoint& operator=(const CommEndpoint&) = delete;
    ~CommEndpoint();

    // Takes over the other endpoint's type, qport, connection and UDP address; temphost stays.
    // The caller then discards or resets the other endpoint.
    void copyFromOther(CommEndpoint* ep);
    // Forgets the connection without closing it (a copy owns it now) and the UDP address; qport and
    // temphost stay. The connection's idle time starts again (TcpConnection::markUnbound).
    void resetEndpoint(CommEndpointTypes::CommEndpoint type);
    // A heap copy that the caller owns, sharing the connection, with an empty temphost.
    CommEndpoint* getEndpointCopy();

    // Stores the connection; a second one is reported and replaces the first, which stays open.
    void setTcpSocket(const tcpConnectionPtr& socket);
    const tcpConnectionPtr& getTcpSocket() const { return tcpSocket; }
    // Closes the connection and lets go of it; nothing without one.
    void deleteTcpSocket();

    void setUdpEndpoint(const boost::asio::ip::udp::endpoint& endpoint);
    // The stored UDP address, or NULL while none is set.
    boost::asio::ip::udp::endpoint* getUdpEndpoint();

    CommEndpointTypes::CommEndpoint endpointType;
    uint32_t qport;
    std::string temphost;  // dotted IPv4 text of a client waiting to be matched, else empty
    tcpConnectionPtr tcpSocket;
    bool udpEndpointIsSet;
    boost::asio::ip::udp::endpoint udpEndpoint;

private:
    // Lets go of the connection held so far and takes `socket`, becoming its holder.
    void takeTcpSocket(const tcpConnectionPtr& socket);
};
