#pragma once

// A scripted neighbouring region server. It listens for TCP and receives datagrams on one port
// number, as a region server does on its configured port, and while pumped it
//  - answers a NearServer login (the region server with the lower id connecting to it) with a
//    ServerWelcome carrying its own qport;
//  - remembers the region server's qport from that login or from the ServerWelcome answering its
//    own login (peerQport);
//  - records every message; datagrams it receives start with the sender's qport.
// Its own datagrams start with its own qport, as between region servers.

#include <cstdint>
#include <string>

#include "peers/ScriptedPeer.h"

namespace peers {

class ScriptedNeighbour : public ScriptedPeer {
public:
    // On `port` for both TCP and UDP (throws if either is taken), or with 0 on any port free for both.
    ScriptedNeighbour(uint32_t serverId, uint32_t ownQport, int port = 0);

    int port() const { return listener_->port(); }

    // Connects to the region server on that port and sends Login{NearServer, serverId, qport,
    // timestamp} on what becomes its link. False if it cannot connect. A numeric `from` is the
    // connection's own loopback address (127.0.0.2: another host); empty: 127.0.0.1.
    bool connectTo(int port, double timeoutSeconds, const std::string& from = "");
    // Pumps until the link is bound: the other side's login answered, or its welcome received.
    bool waitForLink(double timeoutSeconds);

    // Any message over the link (throws before there is one), or as a datagram with the own qport
    // in front to that port.
    void send(const google::protobuf::Message& message);
    void sendDatagram(const google::protobuf::Message& message, int port);

    const uint32_t serverId;
    const uint32_t ownQport;
    uint32_t peerQport = 0;
    int peerLink = -1;    // the link to the region server, -1 before there is one
    bool linked = false;  // the other side's qport is known

protected:
    void handle(const Record& record) override;
};

}  // namespace peers
