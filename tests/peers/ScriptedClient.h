#pragma once

// A scripted game client. While pumped it
//  - reads TCP frames from every server it is connected to and datagrams on its one UDP socket
//    (datagrams from servers carry bare frames);
//  - takes its id, qport and region box from the Welcome (ObjectInfo frames may come first);
//  - tracks the objects it is told about: ObjectInfo adds or replaces, ObjectUpdate moves,
//    ObjectDestroy removes;
//  - follows ConnectToNearBy (followConnectToNearBy): connects to a server it is not yet connected
//    to, logs in there as Additional with its qport and sends it one ClientUpdate datagram so that
//    server learns its UDP address; isYourNewMaster moves its UDP target there. Duplicates change
//    nothing.
// It keeps every connection open unless told to drop one. Its datagrams start with its qport.
// Its sockets, TCP and UDP, are bound to one loopback address, 127.0.0.1 unless it is given another,
// as a client on a host of its own.

#include <cstdint>
#include <map>
#include <string>

#include "peers/ScriptedPeer.h"

namespace peers {

class ScriptedClient : public ScriptedPeer {
public:
    explicit ScriptedClient(std::string name = "alice", std::string from = "127.0.0.1");

    // Connects to the server on that port and sends Login{First, name}. False if it cannot connect.
    bool loginFirst(int port, double timeoutSeconds);
    // The same in two steps, so that many clients can connect first and then log in together:
    // connects to the server on that port, making it the master, and then sends Login{First, name}.
    bool connectToMaster(int port, double timeoutSeconds);
    void sendFirstLogin();
    // Connects and sends Login{Additional, qport} with the client's qport.
    bool loginAdditional(int port, double timeoutSeconds, const std::string& host = "127.0.0.1");
    // Pumps until a Welcome has arrived.
    bool waitForWelcome(double timeoutSeconds);

    // A ClientUpdate datagram to the master: the orientation, the booster bits and, when serial is
    // not negative, a latency_serial_num.
    void sendClientUpdate(uint32_t boosters = 0, const Quat& orientation = Quat(), int64_t serial = -1);
    void sendPing(uint32_t serial);
    // Any frames in one datagram with the client's qport in front, to the master or another port.
    void sendDatagram(const std::string& frames, int port = 0);
    // Any message over the TCP connection to that server's port (0: the master).
    void sendTcp(const google::protobuf::Message& message, int port = 0);
    // Closes the connection to that server's port.
    void disconnect(int port);

    bool isConnectedTo(int port) const;
    int udpPort() const { return udp_->port(); }

    bool followConnectToNearBy = true;
    // False: ObjectInfo, ObjectUpdate and ObjectDestroy are recorded only, `objects` stays empty (a
    // test with a thousand clients that need not know the scene saves their memory).
    bool trackObjects = true;

    const std::string name;
    const std::string from;  // the address of its sockets
    uint64_t id = 0;
    uint32_t qport = 0;
    Vec3 boxMin, boxMax;
    int masterPort = 0;  // the server its datagrams go to
    std::map<uint64_t, Vemtra::ObjectInfo> objects;

protected:
    void handle(const Record& record) override;

private:
    bool connect(const std::string& host, int port, double timeoutSeconds);
    static std::string clientUpdateFrame(uint32_t boosters, const Quat& orientation, int64_t serial);
    int linkTo(int port) const;
    void follow(const Vemtra::ConnectToNearBy& order);

    std::map<int, int> linkOfPort_;
};

}  // namespace peers
