#include "Common/Network/CommEndpoint.h"

#include "Common/Debug/Debug.h"
#include "Common/Network/ConnectionLimits.h"

CommEndpoint::CommEndpoint(CommEndpointTypes::CommEndpoint type)
    : endpointType(type), qport(0), udpEndpointIsSet(false), udpEndpoint(boost::asio::ip::address_v4(), 0) {}

void CommEndpoint::copyFromOther(CommEndpoint* ep) {
    endpointType = ep->endpointType;
    qport = ep->qport;
    tcpSocket = ep->tcpSocket;
    udpEndpoint = ep->udpEndpoint;
    udpEndpointIsSet = ep->udpEndpointIsSet;
}

void CommEndpoint::resetEndpoint(CommEndpointTypes::CommEndpoint type) {
    // Left open and perhaps held by nobody now: its idle time counts from here.
    if (tcpSocket)
        tcpSocket->markUnbound(connectionClockMs());
    tcpSocket.reset();
    udpEndpointIsSet = false;
    endpointType = type;
}

CommEndpoint* CommEndpoint::getEndpointCopy() {
    CommEndpoint* copy = new CommEndpoint(endpointType);
    copy->copyFromOther(this);
    return copy;
}

void CommEndpoint::setTcpSocket(const tcpConnectionPtr& socket) {
    if (tcpSocket)
        DebugLog(LogType::Error, "Error tcp socket is getting set twice\n");
    tcpSocket = socket;
}

void CommEndpoint::deleteTcpSocket() {
    if (!tcpSocket)
        return;
    tcpSocket->close();
    tcpSocket.reset();
}

void CommEndpoint::setUdpEndpoint(const boost::asio::ip::udp::endpoint& endpoint) {
    udpEndpoint = endpoint;
    udpEndpointIsSet = true;
}

boost::asio::ip::udp::endpoint* CommEndpoint::getUdpEndpoint() { return udpEndpointIsSet ? &udpEndpoint : nullptr; }
