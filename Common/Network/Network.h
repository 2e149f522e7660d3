#pragma once

#include <cstdint>

#include <boost/asio/ip/udp.hpp>
#include <boost/thread/mutex.hpp>

#include "Common/Network/CommEndpoint.h"

class Sender;
class MessageSender;
class AbstractPacketReceiver;
class MessageDispatcher;
class WatcherManager;

// The networking hub: a process-wide singleton that owns the UDP socket, the coordinator's peer, the
// server's own qport and id, the message senders, the receiver, the dispatcher and the watchers.
// Other parts reach these members directly through getInstance(). The objects behind the pointers
// are created once at start-up and live as long as the process.
class Network {
public:
    static Network* getInstance();

    // The server's only UDP socket. The main thread sends on it and the I/O thread receives and
    // answers pings on it: every call that starts an operation on it holds udpSocketMutex.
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

    Sender* getSender() { return networkSender; }
    AbstractPacketReceiver* getReceiver() { return packetReceiver; }
    WatcherManager* getWatcherManager() { return watcherManager; }

private:
    Network() = default;
};
