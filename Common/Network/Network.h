#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/mutex.hpp>

#include "Common/Network/CommEndpoint.h"
#include "Common/Network/ConnectAttempt.h"

class Sender;
class MessageSender;
class AbstractPacketReceiver;
class MessageDispatcher;
class WatcherManager;
class SceneGraph;

// The networking hub: a process-wide singleton that owns the UDP socket, the coordinator's peer, the
// server's own qport and id, the message senders, the receiver, the dispatcher and the watchers.
// Other parts reach these members directly through getInstance(). The objects behind the pointers
// are created once at start-up and live as long as the process.
class Network {
public:
    static Network* getInstance();

    // The server's only UDP socket. The main thread sends on it and the I/O thread receives and
    // answers pings on it: every call on the socket object (starting a receive or an asynchronous
    // send, a blocking send_to) holds udpSocketMutex. A datagram the send step sends at once, and
    // every Pong, skip the object and the lock: a non-blocking sendto on the socket's descriptor,
    // which stays open for the life of the process (MessageSender::sendWithoutWaiting).
    boost::asio::ip::udp::socket* udp_socket = nullptr;
    boost::mutex udpSocketMutex;

    CommEndpoint coordinator{CommEndpointTypes::CoordinatorEndpoint};
    uint32_t myQport = 0xFFFFFFFF;  // the server's own qport, drawn by init
    uint64_t ownId = 0;             // the server id, printed in every diagnostic line

    Sender* networkSender = nullptr;
    MessageSender* clientMessageSender = nullptr;  // queues for game clients and watchers
    MessageSender* serverMessageSender = nullptr;  // queues for neighbouring servers and the coordinator
    AbstractPacketReceiver* packetReceiver = nullptr;
    MessageDispatcher* messageDispatcher = nullptr;
    WatcherManager* watcherManager = nullptr;

    // Binds the UDP socket to the game port (its 16 bits are the port number), asks for a large
    // receive buffer on it (what the kernel allows; less is not an error) and creates, in this
    // order, the server sender, the watcher manager, the dispatcher, the receiver (whose acceptor
    // listens on the same port), the own qport, the client sender and the Sender. A bind failure
    // raises the network library's system error.
    void init(short port, boost::asio::io_service* io_service);
    void init(boost::asio::io_service* io_service) { init(12345, io_service); }
    // At start-up, before frames run: one attempt to connect the coordinator, blocking for at most
    // a second (the host name resolved here too, IPv4 only, and its address kept), and start
    // reading from it; false after any failure, leaving the coordinator without a connection.
    bool connectToCoordinator(const std::string& host, const std::string& port, boost::asio::io_service* io_service);
    // Once a second, on the main thread, without blocking: while the coordinator is without a
    // connection (its loss releases it), finishes the attempt in flight (connected: adopted and
    // the server login queued again; failed or over its second: reported) and starts the next one
    // to the address connectToCoordinator resolved. Nothing before that address is known.
    void keepCoordinatorConnected();
    // Hands the queued UDP events, then the queued TCP events, to their handlers. Main thread.
    void dispatchReceivedMessages(SceneGraph* scene);
    // Called before an endpoint object is freed or loses its connection: the dispatcher and both
    // senders forget it (their queues are keyed by its address).
    void wantToDeleteEndpoint(CommEndpoint* endpoint);

    Sender* getSender() { return networkSender; }
    AbstractPacketReceiver* getReceiver() { return packetReceiver; }
    WatcherManager* getWatcherManager() { return watcherManager; }

private:
    Network() = default;

    // Makes a connected socket the coordinator's: "Connected!", then reading starts.
    void adoptCoordinatorConnection(const tcpConnectionPtr& connection);

    // Where the coordinator was last connected from connectToCoordinator, for reconnecting.
    std::string coordinatorHost_;
    std::string coordinatorPort_;
    boost::asio::io_service* coordinatorService_ = nullptr;
    bool coordinatorResolved_ = false;
    boost::asio::ip::tcp::endpoint coordinatorAddress_;
    ConnectAttempt coordinatorConnect_;  // the reconnect in flight, if any
};
