#include "Server/Network/ServerPacketReceiver.h"

#include <sys/resource.h>

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "Common/Debug/LogLimiter.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/NetworkEvent.h"
#include "Server/Network/AddressShares.h"

namespace {

// How long accepting pauses while descriptors or memory are exhausted.
const long kAcceptPauseMs = 100;

// A failed accept other than for want of resources is retried at once, and peers choose how often
// their connections fail.
LogLimiter& acceptErrorLog = *new LogLimiter;

bool outOfResources(const boost::system::error_code& error) {
    using namespace boost::asio::error;
    return error == no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
           error == no_buffer_space || error == no_memory;
}

// The soft descriptor limit in force (start-up raises it to the hard limit); RLIM_INFINITY when the
// process has none or it cannot be read.
uint64_t descriptorLimit() {
    rlimit descriptors;
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        return RLIM_INFINITY;
    return descriptors.rlim_cur;
}

}  // namespace

ServerPacketReceiver::ServerPacketReceiver(boost::asio::io_service* io_service, short /*udp_port*/,
                                           short tcp_port)
    : ServerPacketReceiver(io_service, listeningAcceptor(*io_service, tcp_port)) {}

ServerPacketReceiver::ServerPacketReceiver(boost::asio::io_service* io_service,
                                           boost::asio::ip::tcp::acceptor listening)
    : AbstractPacketReceiver(io_service),
      acceptor_(std::move(listening)),
      qport_(0),
      acceptPause_(*io_service) {
    asyncAccept();
}

boost::asio::ip::tcp::acceptor ServerPacketReceiver::listeningAcceptor(boost::asio::io_service& io_service,
                                                                       short tcp_port) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io_service);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Accepted sockets inherit it: what a client that stops reading leaves in the kernel is bounded.
    acceptor.set_option(
        boost::asio::socket_base::send_buffer_size(static_cast<int>(connectionLimits().socketSendBufferBytes)));
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<uint16_t>(tcp_port)));
    // The longest queue the system allows: a burst of connects waits in it instead of being dropped
    // and retried by the client a second later.
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    acceptor.non_blocking(true);
    return acceptor;
}

void ServerPacketReceiver::asyncAccept() {
    acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read, [this](const boost::system::error_code& error) {
        if (!error)  // else the acceptor was closed
            acceptUntilItWouldBlock();
    });
}

// Each wake-up takes every connection waiting in the listen queue: one accept a wake-up would leave
// a burst of connects queued behind the reads, and the queue would overflow.
void ServerPacketReceiver::acceptUntilItWouldBlock() {
    for (;;) {
        if (acceptedConnectionsAtLimit()) {
            atLimitLog_.log(LogType::Error, "Accepted connections hold all descriptors but %d: accepting waits\n",
                            static_cast<int>(RESERVED_DESCRIPTORS));
            acceptAfterPause();
            return;
        }
        tcpConnectionPtr socket = TcpConnection::create(*io_service_);
        boost::system::error_code error;
        acceptor_.accept(socket->socket(), error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
            asyncAccept();
            return;
        }
        handleTCPConnection(error, socket);
        if (error) {
            acceptAgainAfter(error);
            return;
        }
    }
}

bool ServerPacketReceiver::handleTCPConnection(const boost::system::error_code& error,
                                               const tcpConnectionPtr& socket) {
    if (error) {
        acceptErrorLog.log(LogType::Error, "Error in ServerPacketReceiver::handleTCPConnection: %s\n",
                           error.message().c_str());
        handleTCPError(error, socket);
        return true;
    }
    socket->connected();
    if (takeShare(socket))
        adopt(socket);
    return true;
}

std::size_t ServerPacketReceiver::addressShare(uint64_t limit) {
    std::size_t share = connectionLimits().maxConnectionsPerAddress;
    if (limit != RLIM_INFINITY && limit / 4 < share)
        share = static_cast<std::size_t>(limit / 4);
    return share;
}

bool ServerPacketReceiver::takeShare(const tcpConnectionPtr& socket) {
    boost::asio::ip::address from = socket->peerAddress().address();
    const std::size_t share = addressShare(descriptorLimit());
    AddressShares::Claim descriptor, place;
    if (!AddressShares::instance().claim(from, share, descriptor, place)) {
        overShareLog_.log(LogType::Error, "Connection from %s closed: the address holds its share of %d connections\n",
                          from.to_string().c_str(), static_cast<int>(share));
        socket->closeDiscardingUnsent();
        return false;
    }
    socket->holdUntilClosed(std::move(descriptor));
    socket->holdPlace(std::move(place));
    return true;
}

void ServerPacketReceiver::adopt(const tcpConnectionPtr& socket) {
    socket->setMayBeShed(true);  // a client's, a watcher's or nobody's, until a neighbour logs in on it
    socket->markUnbound(connectionClockMs());
    idleConnections_.watch(socket);
    networkEventPtr event = boost::make_shared<NetworkEvent>();
    event->qport = 0;
    event->eventType = EventTypes::NewConnection;
    event->setTcpSocket(socket);
    addTCPNetworkEvent(event);
    asyncReceive(socket);
}

void ServerPacketReceiver::acceptAgainAfter(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted)  // the acceptor was closed
        return;
    if (!outOfResources(error)) {
        asyncAccept();
        return;
    }
    acceptAfterPause();
}

void ServerPacketReceiver::acceptAfterPause() {
    acceptPause_.expires_from_now(boost::posix_time::milliseconds(kAcceptPauseMs));
    acceptPause_.async_wait([this](const boost::system::error_code& cancelled) {
        if (!cancelled)
            asyncAccept();
    });
}

bool ServerPacketReceiver::acceptedConnectionsAtLimit() {
    const uint64_t descriptors = descriptorLimit();
    if (descriptors == RLIM_INFINITY)
        return false;
    const uint64_t limit = descriptors > RESERVED_DESCRIPTORS ? descriptors - RESERVED_DESCRIPTORS : 0;
    return AddressShares::instance().heldByAll() >= limit;
}

void ServerPacketReceiver::closeIdleConnections(MessageDispatcher* dispatcher) {
    // A connection whose login is not decided yet is not idle: its peer did log in. The login may
    // be held, or still queued behind its address's held logins, for longer than the idle limit.
    idleConnections_.closeExpired(connectionClockMs(), [this, dispatcher](const tcpConnectionPtr& connection) {
        return dispatcher->lookUpCommEndpointTcp(connection) != nullptr || hasUndecidedLogin(connection);
    });
}
