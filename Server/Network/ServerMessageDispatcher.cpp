#include "Server/Network/ServerMessageDispatcher.h"

#include <cmath>
#include <list>

#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

namespace {

// Calls f with every player of the scene, in list order, until it returns true; that player is
// the result.
template <typename Predicate>
Player* firstPlayer(Predicate f) {
    std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
    if (!players)
        return nullptr;
    for (Transform* t : *players) {
        Player* p = static_cast<Player*>(t);
        if (f(p))
            return p;
    }
    return nullptr;
}

}  // namespace

ServerMessageDispatcher::ServerMessageDispatcher(boost::asio::io_service* ios) : MessageDispatcher(ios) {}

CommEndpoint* ServerMessageDispatcher::lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint* udpEndpoint,
                                                              uint32_t qport) {
    if (!udpEndpoint)
        return nullptr;
    if (CommEndpoint* watcher = Network::getInstance()->getWatcherManager()->findByUdpEndpoint(udpEndpoint, qport))
        return watcher;
    if (Player* player = findPlayer(udpEndpoint, qport))
        return player;
    return RegionHandler::getInstance()->getRegion(udpEndpoint, qport);
}

CommEndpoint* ServerMessageDispatcher::lookUpCommEndpointTcp(const tcpConnectionPtr& tcpSocket) {
    if (!tcpSocket)
        return nullptr;
    Network* network = Network::getInstance();
    if (CommEndpoint* watcher = network->getWatcherManager()->findByTcpSocket(tcpSocket))
        return watcher;
    if (Player* player = findPlayer(tcpSocket))
        return player;
    if (Region* region = RegionHandler::getInstance()->getRegion(tcpSocket))
        return region;
    if (network->coordinator.getTcpSocket() == tcpSocket)
        return &network->coordinator;
    return nullptr;
}

// The address of a player's client is its connection's peer: the connection remembers it, so a
// connection that another thread is closing still answers.
Player* ServerMessageDispatcher::findPlayer(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport) {
    const boost::asio::ip::address& from = udpEndpoint->address();
    return firstPlayer([&](Player* p) {
        return p->qport == qport && p->getTcpSocket() && p->getTcpSocket()->peerAddress().address() == from;
    });
}

Player* ServerMessageDispatcher::findPlayer(const tcpConnectionPtr& tcpSocket) {
    return firstPlayer([&](Player* p) { return p->getTcpSocket() == tcpSocket; });
}

bool ServerMessageDispatcher::dispatchClientUpdate(CommEndpoint* sender, Vemtra::ClientUpdate* info,
                                                   unsigned int qport) {
    if (sender->endpointType == CommEndpointTypes::ClientEndpoint) {
        Player* player = static_cast<Player*>(sender);
        if (info->has_orientation()) {
            Quaternion orientation;
            ProtobufConversion::orientation(&orientation, &info->orientation());
            float length = orientation.normalise();
            if (!std::isfinite(length) || !(length > 1e-8f)) {
                badFloatLog_.log(LogType::Warnings, "Ignoring ClientUpdate with an unusable orientation (id:%llx)\n",
                                 static_cast<unsigned long long>(player->id));
                return true;
            }
            player->orientation = orientation;
        }
        player->boostersOn = info->boosterson();
    }
    return MessageDispatcher::dispatchClientUpdate(sender, info, qport);
}
