#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Math/Quaternion.h"
#include "Common/Network/CommEndpoint.h"
#include "Object.pb.h"

class MessageSender;
class Player;
class Region;
class Transform;

// The values of Login.loginType.
namespace LoginType {
enum LoginType { First = 0, Additional = 1, NearServer = 2 };
}

// The values of Logout.logoutAsType.
namespace LogoutType {
enum LogoutType { Primary = 0, Watcher = 1 };
}

// The game-level send operations: each builds one message from the game state, with every required
// field set, and queues it. A send... operation queues for one recipient on the message sender that
// serves the recipient's type (the server sender for neighbouring servers and the coordinator, the
// client sender for everyone else); a broadcast... operation queues on the client sender's
// broadcast lists for every player and watcher. Nothing leaves before sendMessages, once a frame.
//
// Main thread only. The server's one instance is Network::networkSender.
class Sender {
public:
    Sender(MessageSender* clientSender, MessageSender* serverSender);

    // The server sender for ServerEndpoint and CoordinatorEndpoint, the client sender otherwise
    // (reporting an Unknown type first).
    MessageSender* getCorrectSender(CommEndpoint* ep);

    // --- used by the server ---

    // ServerWelcome with that qport (the server's own, answering a neighbour's login).
    void sendServerWelcome(unsigned int qport, CommEndpoint* receiver);
    // Login of type NearServer with the server id and the own qport, no name.
    void sendServerLogin(uint32_t myServerId, CommEndpoint* receiver);
    // Welcome to p's own client: its id and qport, its player data and the own region's box.
    void sendWelcome(Player* p);
    // One ObjectInfo per player of the scene (replicas and p's own player included) to p.
    void sendPlayerUpdateAboutExistingPlayers(CommEndpoint* p);
    void sendCreateObject(Transform* obj, CommEndpoint* receiver);
    void broadcastCreateObject(Transform* obj);
    void sendUpdateObject(Transform* obj, CommEndpoint* receiver);
    void broadcastUpdateObject(Transform* obj);
    void sendObjectDestroy(Transform* obj, CommEndpoint* receiver);
    // By UDP for a projectile, by TCP for anything else.
    void broadcastObjectDestroy(Transform* obj);
    // ConnectToNearBy telling the client to make that region's server its master. A NULL region is
    // reported and nothing is queued.
    void sendChangeActiveRegionTo(Region* regionWhichIsNewMaster, CommEndpoint* receiver);
    // ConnectToNearBy telling the client to connect to that region's server as a watcher. A NULL
    // region is reported and nothing is queued.
    void sendConnectToAsWatcher(Region* serverToConnectTo, CommEndpoint* receiver);
    // TransferControl of obj: its pose and velocity, for a player its client's qport and host
    // address, and with shouldSendObjectInfo its full ObjectInfo. A player whose client has neither
    // a UDP address nor a connection has no host to send: that is reported, nothing is queued and
    // false is returned (the caller tries again later); true once queued.
    bool sendTransferControl(Transform* obj, CommEndpoint* receiver, bool shouldSendObjectInfo);
    void fillInObjectInfo(Vemtra::ObjectInfo* info, Transform* obj);
    // Sends nothing.
    void sendIWasKilled(Player* deadPlayer, CommEndpoint* receiver);
    // Both message senders forget the endpoint's queues.
    void wantToDeleteEndpoint(CommEndpoint* endpoint);
    // The frame's send step: the broadcast lists to every player and awake watcher, then the server
    // sender's per-peer queues, then the client sender's.
    void sendMessages();

    // The dotted IPv4 text by which a client is known to the other servers: its UDP address if set,
    // else its TCP connection's peer address; false when it has neither.
    static bool clientHostText(CommEndpoint* ep, std::string& host);

    // --- for client programs; the server does not use them ---

    void sendLogin(std::string playerName, CommEndpoint* receiver);
    void sendAdditionalLogin(std::string playerName, unsigned int qport, CommEndpoint* receiver);
    void sendClientData(Quaternion* orientation, unsigned int boosters, CommEndpoint* receiver);
    void sendCoordinatorWelcome(CommEndpoint* receiver);
    void sendTransferControl(Vemtra::TransferControl ctl, CommEndpoint* receiver);
    // Sends nothing.
    void sendIKilledPlayer(Player* killed, CommEndpoint* killer);
    // Writes a Logout through the receiver's connection at once and waits until it is written;
    // a write error is thrown as boost::system::system_error.
    void sendLogoutImmidiately(LogoutType::LogoutType t, CommEndpoint* receiver);
    // Sends a Ping datagram (with the own qport in front) to the receiver's UDP address at once;
    // a send error is thrown as boost::system::system_error.
    void sendPing(CommEndpoint* receiver);

    MessageSender* clientSender;  // not owned
    MessageSender* serverSender;  // not owned
    uint32_t latency_serial_counter;

private:
    // The kept ObjectUpdate or ObjectInfo, emptied and filled with obj's state, ready to be queued.
    Vemtra::ObjectUpdate& objectUpdateOf(Transform* obj);
    Vemtra::ObjectInfo& objectInfoOf(Transform* obj);

    // The messages of the per-frame updates and of new objects, kept from one use to the next:
    // Clear() keeps their sub-messages (and the capacity of their texts), so refilling them
    // allocates nothing. Queueing frames a message at once, so one object of each kind serves.
    Vemtra::ObjectUpdate objectUpdate_;
    Vemtra::ObjectInfo objectInfo_;

    // The broadcast recipients of the current frame, rebuilt by every sendMessages; kept so that
    // its storage is reused from frame to frame.
    std::vector<CommEndpoint*> broadcastRecipients_;
};
