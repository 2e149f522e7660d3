#pragma once

// One game client of the load generator: a TCP connection for the login and the server's reliable
// messages, and a UDP socket connected to the server for the datagrams, both from one address of its
// own (shared with a few hundred other clients, as if from a host of many clients).
//
// Once alive it flies out from the spawn point along its own axis (every client has another one)
// to a station 100 to 550 units out, then keeps going back and forth round it, so that it
// maneuvers all the time and stays well inside the region; it steers by its own player's position
// in the server's updates. It sends a ClientUpdate every frame (30 a second), fires about every two
// seconds once it is away from the crowd at the spawn point, and pings once a second.
//
// Like the bots it is never told that its player died: a living player is updated at least once a
// second, so two seconds without an update of its own player count as dead. Under load the server
// drops broadcast datagrams, so such a silence may also be updates that never came: the next update
// makes it alive again where it was, while the ObjectInfo that announces a (re)spawned player starts
// its flight over from the spawn point. A silence changes nothing of what it sends.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Object.pb.h"
#include "peers/ScriptedPeer.h"
#include "tools/loadgen/WireScan.h"

namespace loadgen {

// What all clients of one thread saw, kept by that thread alone.
struct Tally {
    uint64_t pingsSent = 0;
    uint64_t pongs = 0;
    uint64_t shots = 0;        // projectiles the server announced as fired by one of the clients
    uint64_t silences = 0;     // two seconds without an update of its own player: dead, or missed them
    uint64_t datagramsIn = 0;
    uint64_t bytesIn = 0;
    uint64_t datagramsDropped = 0;  // by the clients' own sockets, whose buffers were full
    uint64_t updatesSent = 0;
    uint64_t sendFailures = 0;  // datagrams the kernel refused
    std::vector<float> roundTrips;  // milliseconds, not yet taken by the main thread
};

// Adds `from` to `into` and empties `from`.
void moveInto(Tally& into, Tally& from);

// The messages a client sends, built once per thread and reused for every datagram.
struct Outbox {
    Vemtra::ClientUpdate update;
    Vemtra::Ping ping;
};

// Room for one batch of datagrams for recvmmsg, one per thread.
struct UdpBatch {
    static const int Size = 32;
    static const int Bytes = 2048;  // the server sends at most 1499
    uint8_t data[Size][Bytes];
    iovec vectors[Size];
    mmsghdr headers[Size];
    // Room for the socket's count of the datagrams it had to drop (SO_RXQ_OVFL).
    alignas(cmsghdr) char controls[Size][CMSG_SPACE(sizeof(uint32_t))];

    UdpBatch();
    // The kernel shortens the control lengths to what it wrote: gives each its whole room again.
    void prepare();
    // The drop count that came with datagram i; false when none came.
    bool dropCount(int i, uint32_t& count);
};

class LoadClient {
public:
    enum class Phase { Connecting, Dead, Alive, Gone };

    LoadClient(int index, int clientCount, std::string name, std::string from);
    ~LoadClient();
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    // Binds both sockets to its address, connects them to the server and sends the login; false
    // (and Gone) when it cannot.
    bool login(const sockaddr_in& server);

    // Reads what the TCP connection has; a closed connection makes the client Gone.
    void readTcp(double now, Tally& tally);
    // Reads every datagram waiting on the UDP socket.
    void readUdp(double now, UdpBatch* batch, Tally& tally);
    // Sends what is due at this time: the ClientUpdate of this frame and the ping of this second.
    void step(double now, Outbox& outbox, Tally& tally);
    // When step wants to be called next.
    double nextDue() const;

    int tcpFd() const { return tcp_; }
    int udpFd() const { return udp_; }
    Phase phase() const { return phase_; }
    bool loggedIn() const { return qport_ != 0; }
    bool hasLived() const { return hasLived_; }

private:
    void handleFrame(uint8_t type, const uint8_t* payload, size_t size, double now, Tally& tally);
    void handleWelcome(const uint8_t* payload, size_t size);
    void handleObjectInfo(const uint8_t* payload, size_t size, double now, Tally& tally);
    void handlePong(const uint8_t* payload, size_t size, double now, Tally& tally);
    void startLife(double now);
    void heardOwnPlayer(double now);
    void checkLife(double now, Tally& tally);
    void seenAt(const Field& position, double now);
    uint32_t boostersAt(double now);
    void decideThrust();
    void updateSpeed();
    void sendUpdate(double now, Outbox& outbox, Tally& tally);
    void sendPing(double now, Outbox& outbox, Tally& tally);
    void sendDatagram(const google::protobuf::Message& message, uint8_t type, Tally& tally);

    static const int PingSlots = 8;

    const std::string name_;
    const std::string from_;      // the address of its sockets
    // Where it is along its course, from its own player's updates, and the thrust it chose.
    struct Course {
        float along = 0;     // along its axis from the spawn point
        float distance = 0;  // from the spawn point
        double sampleTime = 0;   // of the last position seen
        float measuredAlong = 0;  // the position the last speed was measured up to
        double measuredTime = 0;
        float speed = 0;     // along its axis
        double nextDecision = 0;
        uint32_t thrust = 0;
    };

    const peers::Vec3 axis_;      // where its thrust and its shots go
    const peers::Quat heading_;
    const float station_;         // how far out along its axis it stays
    const double fireOffset_;     // its place in the two seconds between shots
    const double spread_;         // its place in the frame, so the clients do not all send at once
    const double pingSpread_;     // its place in the second for the pings
    int tcp_ = -1, udp_ = -1;
    Phase phase_ = Phase::Connecting;
    uint64_t id_ = 0;
    uint32_t qport_ = 0;
    bool hasLived_ = false;
    double lastOwnUpdate_ = 0;
    peers::Vec3 spawn_;           // the centre of the region
    Course course_;
    double nextUpdate_ = 0, nextPing_ = 0, nextShot_ = 0, fireUntil_ = 0;
    uint32_t updateSerial_ = 0, pingSerial_ = 0;
    double pingSentAt_[PingSlots] = {};  // by serial modulo PingSlots; 0 = answered or lost
    std::string tcpIn_;                   // bytes of an incomplete TCP frame
    uint32_t socketDrops_ = 0;            // the UDP socket's drop count when last read
};

}  // namespace loadgen
