#include "Server/Network/ServerPacketReceiver.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/NetworkEvent.h"

namespace {

// How long accepting pauses while descriptors or memory are exhausted.
const long kAcceptPauseMs = 100;

bool outOfResources(const boost::system::error_code& error) {
    using namespace boost::asio::error;
    return error == no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
           error == no_buffer_space || error == no_memory;
}

}  // namespace

ServerPacketReceiver::ServerPacketReceiver(boost::asio::io_service* io_service, short /*udp_port*/,
                                           short tcp_port)
    : AbstractPacketReceiver(io_service), acceptor_(*io_service), qport_(0), acceptPause_(*io_service) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<uint16_t>(tcp_port)));
    acceptor_.listen(128);
    asyncAccept();
}

void ServerPacketReceiver::asyncAccept() {
    tcpConnectionPtr socket = TcpConnection::create(*io_service_);
    acceptor_.async_accept(socket->socket(), [this, socket](const boost::system::error_code& error) {
        handleTCPConnection(error, socket);
    });
}

bool ServerPacketReceiver::handleTCPConnection(const boost::system::error_code& error,
                                               const tcpConnectionPtr& socket) {
    if (error) {
        DebugPrint("Error in ServerPacketReceiver::handleTCPConnection: %s\n", error.message().c_str());
        handleTCPError(error, socket);
        acceptAgainAfter(error);
        return true;
    }
    socket->connected();
    socket->markUnbound(connectionClockMs());
    idleConnections_.watch(socket);
    networkEventPtr event = boost::make_shared<NetworkEvent>();
    event->qport = 0;
    event->eventType = EventTypes::NewConnection;
    event->setTcpSocket(socket);
    addTCPNetworkEvent(event);
    asyncReceive(socket);
    asyncAccept();
    return true;
}

void ServerPacketReceiver::acceptAgainAfter(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted)  // the acceptor was closed
        return;
    if (!outOfResources(error)) {
        asyncAccept();
        return;
    }
    acceptPause_.expires_from_now(boost::posix_time::milliseconds(kAcceptPauseMs));
    acceptPause_.async_wait([this](const boost::system::error_code& cancelled) {
        if (!cancelled)
            asyncAccept();
    });
}

void ServerPacketReceiver::closeIdleConnections(MessageDispatcher* dispatcher) {
    idleConnections_.closeExpired(connectionClockMs(), [dispatcher](const tcpConnectionPtr& connection) {
        return dispatcher->lookUpCommEndpointTcp(connection) != nullptr;
    });
}
