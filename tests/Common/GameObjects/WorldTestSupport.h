#pragma once

// Shared by the tests of the world's objects: the networking hub set up with real send queues and no
// sockets, so what the objects send can be read back from the queues, frame by frame, with the test
// peers' own framing code.

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Common/Network/CommEndpoint.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Network/TcpConnection.h"
#include "Common/Network/WatcherManager.h"
#include "peers/PeerFraming.h"

namespace worldtest {

// One I/O service for the process; nothing runs it, so nothing queued is ever sent.
inline boost::asio::io_service& ioService() {
    static boost::asio::io_service* io = new boost::asio::io_service();
    return *io;
}

// Gives the hub both message senders, the Sender and the watcher manager, as start-up would.
inline void installSendQueues() {
    Network* net = Network::getInstance();
    net->clientMessageSender = new MessageSender(&ioService());
    net->serverMessageSender = new MessageSender(&ioService());
    net->networkSender = new Sender(net->clientMessageSender, net->serverMessageSender);
    net->watcherManager = new WatcherManager();
}

inline MessageSender& clientQueues() { return *Network::getInstance()->clientMessageSender; }
inline MessageSender& serverQueues() { return *Network::getInstance()->serverMessageSender; }

// A connection that was never opened: enough for "has a TCP socket".
inline tcpConnectionPtr unopenedConnection() { return TcpConnection::create(ioService()); }

inline boost::asio::ip::udp::endpoint clientAddress(unsigned short port = 40000) {
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), port);
}

// The messages of a list of packets, in queue order; `prefixed` packets start with a 4-byte qport.
inline std::vector<peers::Received> messagesIn(const MessageSender::bufferList& packets, bool prefixed = false) {
    std::vector<peers::Received> messages;
    for (const MessageSender::packetPtr& packet : packets) {
        std::string bytes = prefixed ? packet->substr(4) : *packet;
        for (const peers::Frame& frame : peers::framesOf(bytes))
            messages.push_back(peers::parseFrame(frame));
    }
    return messages;
}

// The messages queued for one peer in one map (none when the peer has no entry).
inline std::vector<peers::Received> messagesFor(MessageSender::bufferMap& map, CommEndpoint* peer,
                                               bool prefixed = false) {
    auto it = map.find(peer);
    return it == map.end() ? std::vector<peers::Received>() : messagesIn(it->second, prefixed);
}

// The frame types of a sequence of messages, for comparing whole sequences at once.
inline std::vector<int> typesOf(const std::vector<peers::Received>& messages) {
    std::vector<int> types;
    for (const peers::Received& m : messages)
        types.push_back(m.type);
    return types;
}

// Empties every queue of both senders, as the send step would, without sending.
inline void dropQueued() {
    for (MessageSender* s : {&clientQueues(), &serverQueues()}) {
        s->udpBuffer_.clear();
        s->tcpBuffer_.clear();
        s->udpBroadcastBuffer_.clear();
        s->tcpBroadcastBuffer_.clear();
    }
}

// Diagnostic lines without their "id:..:[clock] " prefix.
inline std::string withoutPrefixes(const std::string& text) {
    return std::regex_replace(text, std::regex("id:[0-9a-f]+:\\[[0-9]+\\] "), "");
}

}  // namespace worldtest
