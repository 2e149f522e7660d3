#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Common/Debug/LogLimiter.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "Common/Network/AddressRateLimit.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/NetworkEvent.h"
#include "Common/Network/Sender.h"  // LoginType, LogoutType
#include "Object.pb.h"

class Player;
class Region;
class Transform;

// Turns each received event into a call of its handler, on the main thread, inside the receive
// drain. It finds the peer that sent the event (or makes a temporary Unknown endpoint for a sender
// that no look-up knows), keeps that peer's UDP address current, checks that the peer may send
// that kind of message, and calls the handler for the event's kind or message type.
//
// The base class handles the replica messages (ObjectInfo, ObjectUpdate, ObjectDestroy), the client
// update and the three logins; the region server's ServerMessageDispatcher supplies the peer
// look-ups and the other handlers. It also hands out qports and keeps the players that wait for
// their client's connection.
//
// Handlers return true, also for input they ignore; false would drop the rest of the queue being
// drained. They catch nothing: the drain logs what they throw and goes on.
//
// A First or Additional login costs the frame the ObjectInfo of every player, so before its handler
// runs, one function (loginFate) decides whether it is taken now, waits for a later drain, or is
// refused; only a taken login spends anything of the limits that pace them.
class MessageDispatcher {
public:
    explicit MessageDispatcher(boost::asio::io_service* io_service);
    virtual ~MessageDispatcher();

    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

    // What became of an event handed to deliverEvent.
    enum class Delivery {
        Handled,    // its handler ran (or the event was ignored or refused) and the queue goes on
        StopQueue,  // its handler returned false: the rest of the queue is dropped for this drain
        // A First or Additional login that may not be handled now (the frame's logins are used up,
        // its connection's previous login was too recent, or its address's Additional logins are).
        // Nothing was done with it: the drain keeps it, with every later event of its connection,
        // and hands it out again in a later drain.
        LoginWaits,
    };
    // The receive drain's call for each event: finds the sender, checks that it may send the event,
    // decides a login's fate and runs the handler.
    virtual Delivery deliverEvent(const networkEventPtr& netEvent);
    // deliverEvent for a caller that cannot keep an event for later: false when the rest of the queue
    // is to be dropped. A login that would wait is not handled.
    bool dispatchEvent(const networkEventPtr& netEvent);

    // The receive drain brackets the events it hands out in one go with these (see DrainScope).
    // Between the two nothing but deliverEvent runs on the main thread, so what the handlers do not
    // change stays as it was: a dispatcher may keep look-up state for that long. The base keeps none.
    virtual void beginDrain();
    virtual void endDrain();

    // Calls beginDrain on construction and endDrain on destruction. A drain is a frame's receive
    // step: the logins it takes count against the frame's allowance.
    class DrainScope {
    public:
        explicit DrainScope(MessageDispatcher& dispatcher) : dispatcher_(dispatcher) {
            dispatcher_.drainLogins_.clear();
            ++dispatcher_.drainsBegun_;
            dispatcher_.inDrain_ = true;
            dispatcher_.beginDrain();
        }
        ~DrainScope() {
            dispatcher_.inDrain_ = false;
            dispatcher_.endDrain();
        }
        DrainScope(const DrainScope&) = delete;
        DrainScope& operator=(const DrainScope&) = delete;

    private:
        MessageDispatcher& dispatcher_;
    };

    // The known peer that sent the event: by its datagram's source address and qport, else (no
    // datagram, or nobody found) by its connection; NULL for none.
    virtual CommEndpoint* lookUpCommEndpoint(const networkEventPtr& netEvent);
    virtual CommEndpoint* lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport);
    virtual CommEndpoint* lookUpCommEndpointTcp(const tcpConnectionPtr& tcpSocket);

    virtual bool dispatchLogout();
    virtual bool dispatchNewConnection(CommEndpoint* sender);
    virtual bool dispatchClosedConnection(CommEndpoint* sender);
    virtual bool dispatchWelcome(CommEndpoint* sender, Vemtra::Welcome* welcome);
    virtual bool dispatchObjectInfo(CommEndpoint* sender, Vemtra::ObjectInfo* info);
    virtual bool dispatchObjectUpdate(CommEndpoint* sender, Vemtra::ObjectUpdate* update);
    virtual bool dispatchObjectDestroy(CommEndpoint* sender, Vemtra::ObjectDestroy* destroy);
    virtual bool dispatchClientUpdate(CommEndpoint* sender, Vemtra::ClientUpdate* info, unsigned int qport);
    virtual bool dispatchClientLogin(CommEndpoint* sender, Vemtra::Login* login);
    virtual bool dispatchServerWelcome(CommEndpoint* sender, Vemtra::ServerWelcome* info);
    virtual bool dispatchConnectToNearBy(CommEndpoint* sender, Vemtra::ConnectToNearBy* info);
    virtual bool dispatchCoordinatorWelcome(CommEndpoint* sender, Vemtra::CoordinatorWelcome* info);
    virtual bool dispatchTransferPlayerTo(CommEndpoint* sender, Vemtra::TransferPlayerTo* transf);
    virtual bool dispatchTransferControl(CommEndpoint* sender, Vemtra::TransferControl* o);

    // The logins, by Login.loginType. The sender is the temporary Unknown endpoint of a TCP
    // connection that no peer holds yet; deliverEvent refuses every other login, and calls
    // dispatchClientLogin only for a login it has taken (loginFate).
    virtual bool newUserLogin(CommEndpoint* sender, Vemtra::Login* login);
    virtual bool additionalUserLogin(CommEndpoint* sender, Vemtra::Login* login);
    virtual bool nearServerUserLogin(CommEndpoint* sender, Vemtra::Login* login);

    virtual bool dispatchLogout(CommEndpoint* sender, Vemtra::Logout* logout);

    // (own region id << 16) | counter. The counter starts at 1 (the server's own qport is drawn
    // first) and skips every qport a peer still holds, also one a watcher named before the counter
    // got there; after its wrap it also skips 0 and 1. 0 when every qport is held.
    unsigned int getNextQport();
    // Forgets every waiting entry for that endpoint; called before the endpoint object goes.
    void wantToDeleteEndpoint(CommEndpoint* ep);
    // A datagram's source address and port become the sender's UDP address.
    void updateUdpEndpoint(CommEndpoint* commEndpoint, const networkEventPtr& netEvent);
    // Puts a player in the list of players waiting for their client's Additional login, once; a
    // player already waiting keeps its place and its time, and is filed under its qport as it is now.
    void addPlayerWhoLacksAClient(Player* p);
    bool isWaitingForItsClient(Player* p) const;
    // Once a frame: a waiting player whose client has not connected within Player::SILENCE_LIMIT
    // seconds is removed, and every client and watcher is told with an ObjectDestroy.
    void ageWaitingPlayers(float dt);

    // Replaces the allowance of First logins per address: for harnesses that log players in from
    // one address faster than any client should.
    void setFirstLoginAllowance(double perSecond, double burst) {
        firstLoginsPerAddress_ = AddressRateLimit(perSecond, burst);
    }
    // Replaces the allowance of Additional logins per address (ConnectionLimits gives it at start).
    void setAdditionalLoginAllowance(double perSecond, double burst) {
        additionalLoginsPerAddress_ = AddressRateLimit(perSecond, burst);
    }

    // This server's players whose client is from that IPv4 address (a number): those bound to a
    // client connection from it and those waiting for their client there. Replicas are not counted.
    std::size_t playersFrom(uint32_t address);

    // The longest name a player gets, in bytes.
    enum { MAX_NAME_BYTES = 64 };
    // First logins taken from one IPv4 address: this many a second on average, in bursts of up to
    // FIRST_LOGIN_BURST (the project's load generator logs 1,000 clients in at once).
    enum { FIRST_LOGINS_PER_SECOND = 100, FIRST_LOGIN_BURST = 1000 };
    // The longest prefix of at most MAX_NAME_BYTES bytes that does not end inside a UTF-8 sequence;
    // a byte that does not start a valid sequence counts as one character.
    static std::string cutName(const std::string& name);

    // Players whose client is expected to connect with an Additional login, in the order they began
    // to wait; not owned. Read only: addPlayerWhoLacksAClient and wantToDeleteEndpoint change it.
    std::list<Player*> playersWhoLackAClient;
    uint16_t lastQPort;
    boost::asio::io_service* ios;

protected:
    // Held by a handler around every change of what a peer look-up can see (a peer bound, unbound,
    // released or removed, a qport changed): look-up state kept for the drain is stale from its
    // construction on, and again after its end, also when the handler throws. A look-up made in
    // between sees the changes made so far. A change that binds, unbinds or removes no player (a
    // watcher's or a link's) says so, and leaves the players' count by address standing.
    class PeerChange {
    public:
        explicit PeerChange(MessageDispatcher& dispatcher, bool changes = true, bool changesPlayers = true)
            : dispatcher_(dispatcher), changes_(changes), changesPlayers_(changes && changesPlayers) {
            mark();
        }
        ~PeerChange() { mark(); }
        PeerChange(const PeerChange&) = delete;
        PeerChange& operator=(const PeerChange&) = delete;

    private:
        void mark() {
            if (changes_)
                ++dispatcher_.peerChanges_;
            if (changesPlayers_)
                ++dispatcher_.playerChanges_;
        }
        MessageDispatcher& dispatcher_;
        bool changes_;
        bool changesPlayers_;
    };
    // Counts the starts and ends of PeerChanges.
    uint64_t peerChanges() const { return peerChanges_; }
    // A qport the wire gave a peer: a later draw must not hand it out.
    void noteQportInUse(uint32_t qport);
    // A watcher has joined the end of the watcher list. Look-up state kept for the drain may take
    // it in; the base marks it stale as any other change of the peers.
    virtual void watcherAdded(CommEndpoint* watcher);

    // The sender's type allows this message (ObjectInfo, ObjectUpdate, ObjectDestroy,
    // TransferControl and TransferPlayerTo only from a linked neighbour or the coordinator,
    // CoordinatorWelcome only from the coordinator, logins only from a connection no peer holds).
    bool senderMayDeliver(const CommEndpoint* sender, const NetworkEvent& event);

    // Rejected input is reported at a bounded rate, one limit per kind.
    LogLimiter untrustedLog_;
    LogLimiter unhandledLog_;
    LogLimiter badFloatLog_;
    LogLimiter badLoginLog_;

private:
    struct Waiting {
        Player* player;
        std::list<Player*>::iterator entry;  // in playersWhoLackAClient
        uint32_t qport;                      // the qport it is filed under in waitingByQport_
        uint32_t address;                    // its temphost as a number, 0 when it is not one
        uint64_t order;                      // its place in playersWhoLackAClient
        double since;                        // waitClock_ when it began to wait
    };

    // What a login's fate is, decided before its handler runs.
    enum class LoginFate {
        Taken,    // handled now; it has spent its share of the limits
        Waits,    // not now, and nothing changed: it is decided again in a later drain
        Refused,  // binds nothing, and is not tried again (a refusal that a client caused is logged)
    };

    Delivery callHandler(CommEndpoint* sender, const networkEventPtr& netEvent);
    // The handler of a message other than a login.
    bool callMessageHandler(CommEndpoint* sender, const networkEventPtr& netEvent);
    // A login whose sender may send it: its handler runs only if it is taken.
    Delivery deliverLogin(CommEndpoint* sender, Vemtra::Login* login);
    Transform* createReplica(const Vemtra::ObjectInfo& info, const Vector3& position, const Quaternion& orientation);
    Region* regionForNearServerLogin(CommEndpoint* sender, uint32_t serverId);
    void removeWaitingPlayer(Player* p);
    Waiting* waitingEntry(Player* p);
    void fileWaitingPlayer(const Waiting& w);
    void unfileWaitingPlayer(const Waiting& w);
    // The first waiting player (in list order) with that qport whose recorded host is the address at
    // the other end of the sender's connection.
    Player* waitingPlayerFor(uint32_t qport, CommEndpoint* sender);
    // The one decision on a login from a connection no peer holds, in this order: a connection that
    // has closed binds nothing (every kind of login); a second First login on one connection, a
    // First login over its address's allowance or from an address with all the players it may
    // have, is refused; an Additional login naming a connected peer's qport binds nothing; an
    // Additional login that would make a watcher from an address with all the awake watchers it
    // may have is taken at once (a dormant watcher costs the frame nothing); a NearServer login is
    // taken; a First or Additional login waits
    // while the drain's logins are used up, its connection's previous login is less than the gap
    // ago or, for an Additional login, its address's allowance is used up; otherwise it is taken,
    // and only then spends one of the drain's logins, one of its address's allowance, and starts
    // its connection's gap. A login waits too while its address has taken its share of the drain's
    // logins. Refusals are logged (limited); a wait neither changes nor logs anything.
    LoginFate loginFate(CommEndpoint* sender, const Vemtra::Login& login);
    // Prints the line of a login whose connection has closed.
    void logLoginOnClosedConnection(const Vemtra::Login& login);
    // Whether a First or Additional login from that address is refused whatever the frame's logins
    // (a second First login on its connection, a First login over its address's allowance or from
    // an address with its players already, an Additional login naming a connected peer's qport from
    // its address); the refusal is logged.
    bool isRefused(CommEndpoint* sender, const Vemtra::Login& login, uint32_t address, uint64_t nowMs);
    // An Additional login that would make a watcher (no waiting player is its client's) from an
    // address whose awake watchers are all it may have.
    bool makesDormantWatcher(CommEndpoint* sender, const Vemtra::Login& login, uint32_t address);
    // Recounts playersByAddress_ from the scene's players and the waiting ones.
    void countPlayersByAddress();
    // For a First or Additional login that nothing refuses: whether it must wait (nothing spent).
    bool loginMustWait(const TcpConnection& connection, uint32_t loginType, uint32_t address, uint64_t nowMs) const;
    // The held-qport marks after a wrap of the counter: every qport a peer holds now.
    void markHeldQports();
    // A player or neighbour whose datagrams a watcher from the sender's address with that qport
    // would take; NULL for none.
    CommEndpoint* datagramPeerNamed(uint32_t qport, CommEndpoint* sender);

    // Keyed by the player's CommEndpoint part. Entries keep their address while they exist.
    std::unordered_map<const CommEndpoint*, Waiting> waiting_;
    // The waiting players by qport, each in list order: what an Additional login searches.
    std::unordered_map<uint32_t, std::vector<const Waiting*>> waitingByQport_;
    uint64_t nextWaitingOrder_ = 0;
    double waitClock_ = 0;  // seconds of ageWaitingPlayers so far
    uint64_t waitingChanges_ = 0;  // players filed or unfiled as waiting

    uint64_t peerChanges_ = 0;
    uint64_t playerChanges_ = 0;  // PeerChanges that may have changed a player
    uint64_t drainsBegun_ = 0;
    bool inDrain_ = false;  // between a DrainScope's construction and its end

    // The players by their client's address as playersFrom counts them, recounted when a login
    // asks after anything changed them: a player (PeerChange), the waiting players or, between
    // drains, anything at all. A drain's logins refused by the count then cost one look-up each,
    // however many players there are, and watchers coming and going cost no recount. Outside a
    // drain every call recounts.
    std::unordered_map<uint32_t, std::size_t> playersByAddress_;
    std::tuple<uint64_t, uint64_t, uint64_t> playersCountedAt_{~0ull, ~0ull, ~0ull};

    // Counters of this server's qports that may be held: all that peers held at the last wrap, and
    // every one handed out or taken from the wire since. A mark may outlive its holder until the
    // next wrap; an unmarked counter is certainly free.
    std::vector<bool> qportMaybeHeld_ = std::vector<bool>(65536, false);
    LogLimiter firstLoginLog_;
    AddressRateLimit firstLoginsPerAddress_{FIRST_LOGINS_PER_SECOND, FIRST_LOGIN_BURST};
    // Additional logins over it wait rather than being refused: a client's player may be waiting.
    AddressRateLimit additionalLoginsPerAddress_;

    // The logins taken in the current drain, in all and by source address: a drain takes at most
    // ConnectionLimits::maxLoginsPerFrame, and one address at most maxLoginsPerAddressPerFrame of
    // those, so that one host's crowd of logins cannot hold every other host's back for many frames.
    class DrainLogins {
    public:
        void clear();
        // Whether a login from that address must wait: the drain's logins or the address's share of
        // them are used up.
        bool usedUp(uint32_t address) const;
        void take(uint32_t address);

    private:
        struct FromAddress {
            uint32_t address;
            std::size_t taken;
        };
        // One entry per address that took a login in this drain, so no more than the drain's logins:
        // a walk finds an address sooner than a hash would, and clearing keeps the storage.
        std::size_t takenFrom(uint32_t address) const;
        std::vector<FromAddress> byAddress_;
        std::size_t taken_ = 0;
    };
    DrainLogins drainLogins_;
};
