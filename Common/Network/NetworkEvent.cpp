#include "Common/Network/NetworkEvent.h"

#include <algorithm>

#include "Common/Debug/Debug.h"
#include "Object.pb.h"

namespace {

// The largest of the message classes that travel in frames of their own.
constexpr std::size_t largestMessage() {
    return std::max({sizeof(Vemtra::Logout), sizeof(Vemtra::ObjectInfo), sizeof(Vemtra::ObjectUpdate),
                     sizeof(Vemtra::ObjectDestroy), sizeof(Vemtra::ClientUpdate), sizeof(Vemtra::Welcome),
                     sizeof(Vemtra::Login), sizeof(Vemtra::ServerWelcome), sizeof(Vemtra::ConnectToNearBy),
                     sizeof(Vemtra::TransferControl), sizeof(Vemtra::CoordinatorWelcome),
                     sizeof(Vemtra::TransferPlayerTo), sizeof(Vemtra::Ping), sizeof(Vemtra::Pong)});
}

}  // namespace

// The event and its count share one block (boost::make_shared): the count's bookkeeping is a few
// words beside it, counted here as two pointers.
const std::size_t NetworkEvent::OBJECTS_SHARE = sizeof(NetworkEvent) + 2 * sizeof(void*) + largestMessage();

NetworkEvent::NetworkEvent()
    : qport(0),
      eventType(EventTypes::Message),
      messageType(0),
      wireBytes(0),
      udpEndpointIsSet(false),
      udpEndpoint(boost::asio::ip::address_v4(), 0) {}

void NetworkEvent::setTcpSocket(const tcpConnectionPtr& socket) {
    if (tcpSocket)
        DebugLog(LogType::Error, "Error socket is reset\n");
    tcpSocket = socket;
}

void NetworkEvent::setUdpEndpoint(const boost::asio::ip::udp::endpoint& endpoint) {
    udpEndpoint = endpoint;
    udpEndpointIsSet = true;
}

boost::asio::ip::udp::endpoint* NetworkEvent::getUdpEndpoint() { return udpEndpointIsSet ? &udpEndpoint : nullptr; }

const char* getEventTypeString(EventTypes::EventTypes type) {
    switch (type) {
        case EventTypes::Message: return "Message";
        case EventTypes::NewConnection: return "NewConnection";
        case EventTypes::ClosedConnection: return "ClosedConnection";
    }
    return "Unknown Event Type";
}

// Names cover Logout to TransferControl; every other value, the four later types included, reads
// as unknown.
const char* getMessageTypeString(MessageTypes::MessageType type) {
    static const char* const names[] = {"Logout",  "ObjectInfo", "ObjectUpdate",  "ObjectDestroy",   "ClientUpdate",
                                        "Welcome", "Login",      "ServerWelcome", "ConnectToNearBy", "TransferControl"};
    int index = static_cast<int>(type) - MessageTypes::Logout;
    if (index < 0 || index >= static_cast<int>(sizeof names / sizeof names[0]))
        return "Unknown Message Type";
    return names[index];
}
