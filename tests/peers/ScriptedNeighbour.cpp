/*
 * Implements the scripted neighbour. The constructor finds one port number that both TCP and UDP
 * can use. connectTo dials the region server and sends a NearServer login. handle binds the link
 * once either side's login has been answered. handle sets peerLink, peerQport and linked
 * (connectTo sets peerLink too), and send and waitForLink read them, so send throws until a link
 * exists.
 */
#include "peers/ScriptedNeighbour.h"

#include <stdexcept>

namespace peers {

namespace {

// The only loginType that handle answers and connectTo sends; handle ignores logins of any other
// type.
const uint32_t NearServerLogin = 2;

}  // namespace

// The TCP and UDP sockets need the same port number: take a free TCP port and try UDP on it.
ScriptedNeighbour::ScriptedNeighbour(uint32_t id, uint32_t qport, int port)
    : ScriptedPeer(true), serverId(id), ownQport(qport) {
    // An explicit port is taken as given, with no retry on another number.
    if (port != 0) {
        listener_.reset(new TcpListener(port));
        udp_.reset(new UdpLink(port));
        return;
    }
    // Each attempt takes a fresh free TCP port and tries UDP on that number. The loop stops once
    // UDP binds, and the listener of the last attempt is the one kept, since reset releases the
    // earlier ones.
    for (int attempt = 0; attempt < 20 && !udp_; ++attempt) {
        listener_.reset(new TcpListener());
        try {
            udp_.reset(new UdpLink(listener_->port()));
        } catch (const std::runtime_error&) {
        }
    }
    if (!udp_)
        throw std::runtime_error("no port free for both TCP and UDP");
}

bool ScriptedNeighbour::connectTo(int port, double timeoutSeconds, const std::string& from) {
    std::unique_ptr<TcpLink> link = TcpLink::connect("127.0.0.1", port, timeoutSeconds, from);
    if (!link)
        return false;
    // peerLink is set to the new link now; handle overwrites it later with whichever link the
    // answer arrives on.
    peerLink = addLink(std::move(link));
    Vemtra::Login login;
    login.set_logintype(NearServerLogin);
    login.set_serverid(serverId);
    login.set_qport(ownQport);
    // Only the low 32 bits of the millisecond wall clock fit the timestamp.
    login.set_timestamp(static_cast<uint32_t>(wallClockMs()));
    send(login);
    return true;
}

bool ScriptedNeighbour::waitForLink(double timeoutSeconds) {
    return pumpUntil([this] { return linked; }, timeoutSeconds);
}

void ScriptedNeighbour::send(const google::protobuf::Message& message) {
    if (peerLink < 0)
        throw std::logic_error("no link to a region server yet");
    link(peerLink).sendMessage(message);
}

void ScriptedNeighbour::sendDatagram(const google::protobuf::Message& message, int port) {
    // datagramOf puts ownQport in front of the frame.
    udp_->sendTo(port, datagramOf(ownQport, frameOf(message)));
}

void ScriptedNeighbour::handle(const Record& record) {
    // Frames that did not parse and anything that came by datagram never bind the link; only
    // logins and welcomes over TCP do.
    if (!record.message || record.link == Record::Datagram)
        return;
    if (record.type == LoginFrame) {
        const auto& login = record.as<Vemtra::Login>();
        if (login.logintype() != NearServerLogin)
            return;
        peerQport = login.qport();
        // The link binds to the connection the login came on, so an incoming login replaces a link
        // set by connectTo.
        peerLink = record.link;
        linked = true;
        Vemtra::ServerWelcome welcome;
        welcome.set_qport(ownQport);
        link(record.link).sendMessage(welcome);
    } else if (record.type == ServerWelcomeFrame) {
        peerQport = record.as<Vemtra::ServerWelcome>().qport();
        peerLink = record.link;
        linked = true;
    }
}

}  // namespace peers
