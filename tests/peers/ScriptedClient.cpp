/*
 * Builds and sends the client's logins, ClientUpdate and Ping messages, and turns received records
 * into its state: id, qport, region box, known objects and master. linkOfPort_ maps a server port
 * to the link index that addLink returned. Port 0 stands for masterPort in linkTo, sendDatagram,
 * sendTcp and disconnect. masterPort changes only in connectToMaster and, on isyournewmaster, in
 * follow. Both the TCP links and the UDP socket start from the `from` address, so a server sees
 * one client address on both.
 */
#include "peers/ScriptedClient.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace peers {

namespace {

// Values for Login.logintype. The Additional login carries the qport that handle takes from the
// Welcome, so it is 0 if sent before one arrives.
const uint32_t FirstLogin = 0;
const uint32_t AdditionalLogin = 1;

Vec3 vecOf(const Vemtra::Position& p) { return Vec3{p.x(), p.y(), p.z()}; }

}  // namespace

ScriptedClient::ScriptedClient(std::string clientName, std::string fromAddress)
    : ScriptedPeer(false), name(std::move(clientName)), from(std::move(fromAddress)) {
    // The UDP socket is bound once, at construction, to `from` on any free port; every datagram to
    // every server leaves from it.
    udp_.reset(new UdpLink(0, from));
}

bool ScriptedClient::connect(const std::string& host, int port, double timeoutSeconds) {
    std::unique_ptr<TcpLink> link = TcpLink::connect(host, port, timeoutSeconds, from);
    if (!link)
        return false;
    // A second connect to the same port points the map at the newer link.
    linkOfPort_[port] = addLink(std::move(link));
    return true;
}

int ScriptedClient::linkTo(int port) const {
    // Throws before any master is set, because masterPort is then 0 and no link is mapped at port
    // 0.
    auto found = linkOfPort_.find(port == 0 ? masterPort : port);
    if (found == linkOfPort_.end())
        throw std::invalid_argument("not connected to port " + std::to_string(port));
    return found->second;
}

bool ScriptedClient::isConnectedTo(int port) const {
    auto found = linkOfPort_.find(port);
    // Unlike linkTo, port 0 is looked up as itself. A link the server closed counts as not
    // connected, while its entry stays in the map.
    return found != linkOfPort_.end() && !linkClosed(found->second);
}

bool ScriptedClient::loginFirst(int port, double timeoutSeconds) {
    if (!connectToMaster(port, timeoutSeconds))
        return false;
    sendFirstLogin();
    return true;
}

bool ScriptedClient::connectToMaster(int port, double timeoutSeconds) {
    if (!connect("127.0.0.1", port, timeoutSeconds))
        return false;
    // Set only after the connect succeeds, so a failed attempt keeps the previous master.
    masterPort = port;
    return true;
}

void ScriptedClient::sendFirstLogin() {
    Vemtra::Login login;
    login.set_logintype(FirstLogin);
    login.set_name(name);
    sendTcp(login, masterPort);
}

bool ScriptedClient::loginAdditional(int port, double timeoutSeconds, const std::string& host) {
    if (!connect(host, port, timeoutSeconds))
        return false;
    Vemtra::Login login;
    login.set_logintype(AdditionalLogin);
    login.set_qport(qport);
    sendTcp(login, port);
    return true;
}

bool ScriptedClient::waitForWelcome(double timeoutSeconds) { return waitFor(WelcomeFrame, timeoutSeconds) != nullptr; }

std::string ScriptedClient::clientUpdateFrame(uint32_t boosters, const Quat& orientation, int64_t serial) {
    Vemtra::ClientUpdate update;
    setOrientation(update.mutable_orientation(), orientation);
    update.set_boosterson(boosters);
    // A negative serial leaves the field unset. Otherwise only the low 32 bits are kept.
    if (serial >= 0)
        update.set_latency_serial_num(static_cast<uint32_t>(serial));
    return frameOf(update);
}

void ScriptedClient::sendClientUpdate(uint32_t boosters, const Quat& orientation, int64_t serial) {
    sendDatagram(clientUpdateFrame(boosters, orientation, serial));
}

void ScriptedClient::sendPing(uint32_t serial) {
    Vemtra::Ping ping;
    ping.set_ping_serial_num(serial);
    sendDatagram(frameOf(ping));
}

void ScriptedClient::sendDatagram(const std::string& frames, int port) {
    // datagramOf puts the client's qport in front, which is 0 until a Welcome arrives.
    udp_->sendTo(port == 0 ? masterPort : port, datagramOf(qport, frames));
}

void ScriptedClient::sendTcp(const google::protobuf::Message& message, int port) {
    link(linkTo(port)).sendMessage(message);
}

void ScriptedClient::disconnect(int port) {
    int index = linkTo(port);
    // The index is resolved first, so a throw leaves the map untouched. The link is then closed,
    // and later sends to that port throw in linkTo.
    linkOfPort_.erase(port == 0 ? masterPort : port);
    link(index).close();
}

void ScriptedClient::handle(const Record& record) {
    if (!record.message)
        return;
    switch (record.type) {
        case WelcomeFrame: {
            const auto& welcome = record.as<Vemtra::Welcome>();
            // Each Welcome overwrites id, qport and the box.
            id = welcome.id();
            qport = welcome.qport();
            boxMin = vecOf(welcome.min());
            boxMax = vecOf(welcome.max());
            break;
        }
        case ObjectInfoFrame: {
            if (!trackObjects)
                break;
            const auto& info = record.as<Vemtra::ObjectInfo>();
            // Replaces any earlier entry for the id as a whole.
            objects[info.id()] = info;
            break;
        }
        case ObjectUpdateFrame: {
            const auto& update = record.as<Vemtra::ObjectUpdate>();
            auto found = objects.find(update.id());
            // Updates for ids never seen are ignored; with trackObjects false, that covers all of
            // them.
            if (found == objects.end())
                break;
            if (update.has_position())
                *found->second.mutable_position() = update.position();
            if (update.has_orientation())
                *found->second.mutable_orientation() = update.orientation();
            break;
        }
        case ObjectDestroyFrame:
            objects.erase(record.as<Vemtra::ObjectDestroy>().id());
            break;
        case ConnectToNearByFrame:
            if (followConnectToNearBy)
                follow(record.as<Vemtra::ConnectToNearBy>());
            break;
        default:
            break;
    }
}

void ScriptedClient::follow(const Vemtra::ConnectToNearBy& order) {
    char* end = nullptr;
    // The port arrives as text. "7001x" leaves end at 'x', and "0" or "70000" are out of range;
    // all of these are ignored.
    long port = std::strtol(order.port().c_str(), &end, 10);
    if (order.port().empty() || *end != '\0' || port < 1 || port > 65535)
        return;
    int p = static_cast<int>(port);
    // Waits up to two seconds. A port already connected gets no new login. After a login, an
    // update with zero boosters, the default Quat and no serial tells that server the client's UDP
    // address.
    if (!isConnectedTo(p) && loginAdditional(p, 2.0, order.host()))
        sendDatagram(clientUpdateFrame(0, Quat(), -1), p);
    // The master moves even when the port was already connected or the login failed.
    if (order.isyournewmaster())
        masterPort = p;
}

}  // namespace peers
