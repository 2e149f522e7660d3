/*
 * Builds one process-wide server world for the benchmarks and the helpers that act on it. World's
 * constructor follows the server's start-up: the four-region table, region 0 as the own region,
 * the factory, the game and the network on a free port. It also opens a loopback acceptor that
 * pairs each server-side connection with a client socket held in farEnds_. populate grows or
 * shrinks the players, watchers and projectiles to the asked counts and clears the send buffers.
 * IoThread runs the shared io_service on a thread, and UdpSinks gives loopback UDP sockets whose
 * received datagrams can be counted.
 */
#include "BenchWorld.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Server/Gamelogic/VemtraEntryPoint.h"
#include "Server/RegionHandler.h"
#include "support/TestSupport.h"

namespace bench {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// Region 0 of the four-region table serves as the server id, the network's ownId and the factory's
// id at once.
enum { OWN_REGION = 0 };

// The scene's list of that kind; an empty list stands in while the scene never had one.
std::list<Transform*>& sceneList(SceneGraphType::SceneGraphType type) {
    // Created on the first call and kept for the process's life, so the reference returned stays
    // valid and reads as size 0.
    static std::list<Transform*>* none = new std::list<Transform*>();
    std::list<Transform*>* list = SceneGraph::getInstance()->getListOfType(type);
    return list ? *list : *none;
}

// A new distribution is made per call, and each draw lies in [low, high) of that distribution.
float uniform(std::mt19937& random, float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(random);
}

}  // namespace

World& World::get() {
    // Made on the heap and never destroyed, so no destructor of the world runs at exit; the first
    // call runs the whole start-up.
    static World* world = new World();
    return *world;
}

// The order of the server's start-up: table, own id, factory, own region, mother ships, hub.
World::World()
    : io(*new boost::asio::io_service()),
      random(20240601),
      acceptor_(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    // The start-up's diagnostic lines would only come between the benchmarks' result lines.
    testsupport::StdoutCapture quiet;
    RegionHandler* regions = RegionHandler::getInstance();
    regions->loadRegions(VEMTRA_SOURCE_DIR "/config/four-regions.cfg");
    regions->service = &io;
    Network* network = Network::getInstance();
    network->ownId = OWN_REGION;
    SceneObjectFactory::getInstance()->init(OWN_REGION);
    // getRegion gives NULL for a slot the table does not define, which stops the world before the
    // game starts.
    regions->myself = regions->getRegion(OWN_REGION);
    if (!regions->myself)
        throw std::runtime_error("the region table has no own region");
    VemtraEntryPoint game;
    game.init();
    // The server listens on a port that testsupport::freePort reports.
    network->init(static_cast<short>(testsupport::freePort()), &io);
}

void World::populate(const Population& population) {
    SceneGraph* scene = SceneGraph::getInstance();
    // Each loop compares against the list's current size, so for each kind only the growing or the
    // shrinking loop does any work.
    while (static_cast<int>(players().size()) < population.players)
        addPlayer();
    while (static_cast<int>(watchers().size()) < population.watchers)
        addWatcher();
    while (static_cast<int>(projectiles().size()) < population.projectiles)
        addProjectile();
    // Removal goes through the scene's remove step, one object per step: a queued object is still
    // in its list until the step runs.
    while (static_cast<int>(players().size()) > population.players) {
        removeNewest(players());
        scene->applyRemoveList();
    }
    while (static_cast<int>(watchers().size()) > population.watchers)
        removeNewestWatcher();
    while (static_cast<int>(projectiles().size()) > population.projectiles) {
        removeNewest(projectiles());
        scene->applyRemoveList();
    }
    // Creating and removing objects can queue messages, and these are dropped so that each
    // benchmark starts with empty send buffers.
    dropQueued();
}

std::list<Transform*>& World::players() { return sceneList(SceneGraphType::Player); }
std::list<Transform*>& World::projectiles() { return sceneList(SceneGraphType::Projectile); }
std::list<Transform*>& World::motherShips() { return sceneList(SceneGraphType::MotherShip); }
std::list<CommEndpoint*>& World::watchers() { return Network::getInstance()->watcherManager->watchers; }

void World::dropQueued() {
    Network* network = Network::getInstance();
    // Both the client and the server sender are cleared, with all four of their buffers.
    for (MessageSender* sender : {network->clientMessageSender, network->serverMessageSender}) {
        sender->udpBuffer_.clear();
        sender->tcpBuffer_.clear();
        sender->udpBroadcastBuffer_.clear();
        sender->tcpBroadcastBuffer_.clear();
    }
}

Vector3 World::randomPointInOwnRegion() {
    const Region* own = RegionHandler::getInstance()->myself;
    return Vector3(uniform(random, own->min.x, own->max.x), uniform(random, own->min.y, own->max.y),
                   uniform(random, own->min.z, own->max.z));
}

Quaternion World::randomOrientation() {
    // Four uniform components are normalised into a unit quaternion.
    Quaternion q(uniform(random, -1, 1), uniform(random, -1, 1), uniform(random, -1, 1), uniform(random, -1, 1));
    q.normalise();
    return q;
}

void World::addPlayer() {
    Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer(
        "pilot", randomPointInOwnRegion(), randomOrientation(), Player::FULL_HEALTH, Team::None, 0);
    // The qport is drawn from the dispatcher, as for a player of this server.
    player->qport = Network::getInstance()->messageDispatcher->getNextQport();
    tcpConnectionPtr connection = connect();
    player->setTcpSocket(connection);
    // The UDP peer is the TCP peer, that is the far end's loopback address and port.
    player->setUdpEndpoint(udp::endpoint(connection->peerAddress().address(), connection->peerAddress().port()));
}

// A watcher is the connection of a client whose player another server controls: its qport was
// drawn by that server (region 1 here).
void World::addWatcher() {
    CommEndpoint* watcher = new CommEndpoint(CommEndpointTypes::WatcherEndpoint);
    // The region id sits in the 16 high bits and a count in the low ones: the first watcher gets
    // (1 << 16) | 2 = 65538.
    watcher->qport = (1u << 16) | static_cast<uint32_t>(watchers().size() + 2);
    tcpConnectionPtr connection = connect();
    watcher->setTcpSocket(connection);
    watcher->setUdpEndpoint(udp::endpoint(connection->peerAddress().address(), connection->peerAddress().port()));
    Network::getInstance()->watcherManager->addNewWatcher(watcher);
}

void World::addProjectile() {
    Quaternion orientation = randomOrientation();
    Vector3 velocity = orientation.rotate(Vector3(0, 0, 1)) * Player::SHOT_SPEED;
    // Teams alternate by the current count: at 0 projectiles the new one is Blue, at 1 it is Red.
    Team::Team team = projectiles().size() % 2 ? Team::Red : Team::Blue;
    SceneObjectFactory::getInstance()->createAndAttachProjectile(randomPointInOwnRegion(), orientation, velocity,
                                                                 team, 0, 0);
}

void World::removeNewest(std::list<Transform*>& list) {
    // The list must not be empty; the last element is taken.
    Transform* newest = list.back();
    if (newest->type == SceneGraphType::Player)
        disconnect(static_cast<Player*>(newest)->getTcpSocket());
    SceneGraph::getInstance()->addToRemoveList(newest);
}

void World::removeNewestWatcher() {
    CommEndpoint* newest = watchers().back();
    disconnect(newest->getTcpSocket());
    // Unlike a scene object, the watcher leaves the watcher list at once.
    Network::getInstance()->watcherManager->removeWatcher(newest);
}

tcpConnectionPtr World::connect() {
    tcpConnectionPtr connection = TcpConnection::create(io);
    std::unique_ptr<tcp::socket> farEnd(new tcp::socket(io));
    // The server's end is the accepted one, as at the server's acceptor: its peer is the client's
    // address and port.
    farEnd->connect(acceptor_.local_endpoint());
    acceptor_.accept(connection->socket());
    connection->connected();
    // The client socket is kept, keyed by the connection, so that the server's end stays open.
    farEnds_[connection.get()] = std::move(farEnd);
    return connection;
}

void World::disconnect(const tcpConnectionPtr& connection) {
    if (!connection)
        return;
    connection->close();
    // Erasing the entry destroys the unique_ptr and with it the client socket.
    farEnds_.erase(connection.get());
}

// ---------------------------------------------------------------------------------------------

IoThread::IoThread()
    : work_(new boost::asio::io_service::work(World::get().io)), thread_([] { World::get().io.run(); }) {}

IoThread::~IoThread() {
    work_.reset();
    World::get().io.stop();
    thread_.join();
    // A stopped io_service returns at once from run until it is restarted, so restart lets later
    // io.run_one_for calls do work again.
    World::get().io.restart();
}

// ---------------------------------------------------------------------------------------------

UdpSinks::UdpSinks(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Non-blocking, so the recv in drain returns -1 on an empty socket instead of waiting.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding with port 0 lets the kernel pick the port, and getsockname reads that port back
        // for the endpoint.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot open a UDP sink");
        fds_.push_back(fd);
        endpoints_.emplace_back(boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port));
    }
}

UdpSinks::~UdpSinks() {
    for (int fd : fds_)
        ::close(fd);
}

std::size_t UdpSinks::drain() {
    // A datagram longer than the buffer is cut short but still counted once.
    char buffer[2048];
    std::size_t datagrams = 0;
    for (int fd : fds_)
        while (::recv(fd, buffer, sizeof buffer, 0) >= 0)
            ++datagrams;
    return datagrams;
}

}  // namespace bench
