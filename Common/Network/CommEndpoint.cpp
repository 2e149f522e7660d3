/*
 * Keeps one peer's connection and UDP address, and which endpoint is the holder of a shared TCP
 * connection. Every change of `tcpSocket` goes through takeTcpSocket, so the holder always moves
 * with it.
 */
#include "Common/Network/CommEndpoint.h"

#include "Common/Debug/Debug.h"
#include "Common/Network/ConnectionLimits.h"

CommEndpoint::CommEndpoint(CommEndpointTypes::CommEndpoint type)
    : endpointType(type), qport(0), udpEndpointIsSet(false), udpEndpoint(boost::asio::ip::address_v4(), 0) {}

// Lets go of the connection without closing it, so a copy still sharing it keeps it open.
CommEndpoint::~CommEndpoint() { takeTcpSocket(tcpConnectionPtr()); }

void CommEndpoint::takeTcpSocket(const tcpConnectionPtr& socket) {
    // Only clears a holder that is still this endpoint: a newer copy that took the same connection
    // stays its holder while the older one lets go.
    if (tcpSocket && tcpSocket->holder == this)
        tcpSocket->holder = nullptr;
    tcpSocket = socket;
    if (tcpSocket)
        tcpSocket->holder = this;
}

void CommEndpoint::copyFromOther(CommEndpoint* ep) {
    endpointType = ep->endpointType;
    qport = ep->qport;
    takeTcpSocket(ep->tcpSocket);
    udpEndpoint = ep->udpEndpoint;
    udpEndpointIsSet = ep->udpEndpointIsSet;
}

void CommEndpoint::resetEndpoint(CommEndpointTypes::CommEndpoint type) {
    // Left open and perhaps held by nobody now: its idle time counts from here.
    if (tcpSocket)
        tcpSocket->markUnbound(connectionClockMs());
    takeTcpSocket(tcpConnectionPtr());
    udpEndpointIsSet = false;
    endpointType = type;
}

CommEndpoint* CommEndpoint::getEndpointCopy() {
    CommEndpoint* copy = new CommEndpoint(endpointType);
    // The copy becomes the connection's holder, taking it over from this endpoint.
    copy->copyFromOther(this);
    return copy;
}

void CommEndpoint::setTcpSocket(const tcpConnectionPtr& socket) {
    if (tcpSocket)
        DebugLog(LogType::Error, "Error tcp socket is getting set twice\n");
    takeTcpSocket(socket);
}

void CommEndpoint::deleteTcpSocket() {
    if (!tcpSocket)
        return;
    tcpSocket->close();
    takeTcpSocket(tcpConnectionPtr());
}

void CommEndpoint::setUdpEndpoint(const boost::asio::ip::udp::endpoint& endpoint) {
    udpEndpoint = endpoint;
    udpEndpointIsSet = true;
}

boost::asio::ip::udp::endpoint* CommEndpoint::getUdpEndpoint() { return udpEndpointIsSet ? &udpEndpoint : nullptr; }
