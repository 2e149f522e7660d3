#include "Common/Network/Network.h"

#include <boost/asio/ip/tcp.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Server/Network/ServerMessageDispatcher.h"
#include "Server/Network/ServerPacketReceiver.h"

namespace {

// The UDP socket's receive buffer asked for. The kernel caps it at net.core.rmem_max (208 KiB unless
// raised; our machines allow 4 MiB).
const int kUdpReceiveBufferBytes = 4 * 1024 * 1024;

}  // namespace

Network* Network::getInstance() {
    // Created on first use, thread-safely, and never destroyed: the I/O thread may still print a
    // diagnostic line while the process ends.
    static Network* instance = new Network();
    return instance;
}

void Network::init(short port, boost::asio::io_service* io_service) {
    using boost::asio::ip::udp;
    udp_socket = new udp::socket(*io_service);
    udp_socket->open(udp::v4());
    udp_socket->bind(udp::endpoint(boost::asio::ip::address_v4::any(), static_cast<uint16_t>(port)));
    // Every client's datagrams arrive on this one socket while the single I/O thread may be busy with
    // other work: a larger buffer lets a burst wait instead of being dropped. The kernel may cap or
    // refuse the size; the default buffer then stays, which is not an error.
    boost::system::error_code ignored;
    udp_socket->set_option(udp::socket::receive_buffer_size(kUdpReceiveBufferBytes), ignored);
    serverMessageSender = new MessageSender(io_service);
    watcherManager = new WatcherManager();
    messageDispatcher = new ServerMessageDispatcher(io_service);
    packetReceiver = new ServerPacketReceiver(io_service, port, port);
    myQport = messageDispatcher->getNextQport();
    clientMessageSender = new MessageSender(io_service);
    networkSender = new Sender(clientMessageSender, serverMessageSender);
}

bool Network::connectToCoordinator(const std::string& host, const std::string& port,
                                   boost::asio::io_service* io_service) {
    using boost::asio::ip::tcp;
    if (host != coordinatorHost_ || port != coordinatorPort_)
        coordinatorResolved_ = false;
    coordinatorHost_ = host;
    coordinatorPort_ = port;
    coordinatorService_ = io_service;
    try {
        if (!coordinatorResolved_) {
            // Start-up only, so the resolver may block here; the answer is kept for every later
            // attempt, which the frame loop must not hold up with a resolution.
            tcp::resolver resolver(*io_service);
            coordinatorAddress_ = resolver.resolve(tcp::v4(), host, port).begin()->endpoint();
            coordinatorResolved_ = true;
        }
        tcpConnectionPtr connection = TcpConnection::create(*io_service);
        DebugPrint("Attempting to connect the coordinator at %s:%s\n", host.c_str(), port.c_str());
        connection->connectWithin(coordinatorAddress_, ConnectAttempt::TIME_LIMIT_MS);
        adoptCoordinatorConnection(connection);
        return true;
    } catch (...) {
        coordinator.deleteTcpSocket();
        DebugLog(LogType::Error, "Error in connecting to coordinator\n");
        return false;
    }
}

void Network::adoptCoordinatorConnection(const tcpConnectionPtr& connection) {
    DebugPrint("Connected!\n");
    coordinator.setTcpSocket(connection);
    packetReceiver->asyncReceive(connection);
}

void Network::keepCoordinatorConnected() {
    if (!coordinatorResolved_ || coordinator.getTcpSocket())
        return;
    ConnectAttempt::Outcome attempt = coordinatorConnect_.finish();
    if (attempt.status == ConnectAttempt::Connecting)
        return;
    if (attempt.status == ConnectAttempt::Connected) {
        try {
            adoptCoordinatorConnection(attempt.connection);
            // Nothing was queued for the coordinator while it had no connection: the login leads.
            networkSender->sendServerLogin(static_cast<uint32_t>(ownId), &coordinator);
            return;
        } catch (...) {
            coordinator.deleteTcpSocket();
            attempt.status = ConnectAttempt::Failed;
        }
    }
    if (attempt.status == ConnectAttempt::Failed)
        DebugLog(LogType::Error, "Error in connecting to coordinator\n");
    DebugPrint("Attempting to connect the coordinator at %s:%s\n", coordinatorHost_.c_str(), coordinatorPort_.c_str());
    coordinatorConnect_.start(*coordinatorService_, coordinatorAddress_);
}

void Network::dispatchReceivedMessages(SceneGraph*) { packetReceiver->dispatch(messageDispatcher); }

void Network::wantToDeleteEndpoint(CommEndpoint* endpoint) {
    if (messageDispatcher)
        messageDispatcher->wantToDeleteEndpoint(endpoint);
    if (networkSender)
        networkSender->wantToDeleteEndpoint(endpoint);
}
