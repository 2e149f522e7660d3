#pragma once

// The region server's objects for the benchmarks, set up the way start-up sets them up: the region
// table of config/four-regions.cfg with region 0 as the own region, the object factory, the two
// mother ships and the network hub bound to a free port. Nothing runs the I/O service unless a
// benchmark starts an IoThread.
//
// Players and watchers get real loopback TCP connections: the peer look-ups read the address that a
// connection remembered when it was made.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/thread.hpp>

#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/TcpConnection.h"

class Player;
class Transform;

namespace bench {

// How many objects of each kind the world is to hold.
struct Population {
    int players = 0;
    int watchers = 0;
    int projectiles = 0;
};

class World {
public:
    // The one world of the process, set up on first use.
    static World& get();

    // Creates or removes players, watchers and projectiles (newest first) until the world holds
    // exactly that many, then empties every send queue. New players are owned, alive and connected,
    // with a qport drawn by the dispatcher, a UDP address, and a random pose inside the own region;
    // new projectiles fly in a random direction from a random point of it.
    void populate(const Population& population);

    // The scene's lists (empty ones while the scene never had an object of that kind).
    std::list<Transform*>& players();
    std::list<Transform*>& projectiles();
    std::list<Transform*>& motherShips();
    std::list<CommEndpoint*>& watchers();

    // Empties every queue of both message senders without sending anything, as if the send step
    // had run.
    void dropQueued();

    Vector3 randomPointInOwnRegion();
    Quaternion randomOrientation();

    boost::asio::io_service& io;
    std::mt19937 random;

private:
    World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    void addPlayer();
    void addWatcher();
    void addProjectile();
    // Queues the removal of the newest object of that list; applyRemoveList deletes it.
    void removeNewest(std::list<Transform*>& list);
    void removeNewestWatcher();

    // A connected loopback connection; the world holds the far end open until disconnect.
    tcpConnectionPtr connect();
    void disconnect(const tcpConnectionPtr& connection);

    boost::asio::ip::tcp::acceptor acceptor_;
    std::unordered_map<TcpConnection*, std::unique_ptr<boost::asio::ip::tcp::socket>> farEnds_;
};

// Runs the world's I/O service on a thread of its own while it lives, as the server's I/O thread
// does: the completions of sends run there.
class IoThread {
public:
    IoThread();
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

private:
    std::unique_ptr<boost::asio::io_service::work> work_;
    boost::thread thread_;
};

// UDP sockets on 127.0.0.1 that stand for the clients' receiving ends. Nothing reads them while a
// benchmark runs; drain() empties their receive queues between two measured frames, so every
// datagram meets a queue with room, as it would at a client that keeps up.
class UdpSinks {
public:
    explicit UdpSinks(std::size_t count);
    ~UdpSinks();
    UdpSinks(const UdpSinks&) = delete;
    UdpSinks& operator=(const UdpSinks&) = delete;

    boost::asio::ip::udp::endpoint endpoint(std::size_t i) const { return endpoints_[i]; }
    std::size_t size() const { return fds_.size(); }
    // Reads and discards everything queued; returns the number of datagrams.
    std::size_t drain();

private:
    std::vector<int> fds_;
    std::vector<boost::asio::ip::udp::endpoint> endpoints_;
};

}  // namespace bench
