#include "tools/loadgen/LoadClient.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"
#include "tools/bots/Course.h"
#include "tools/loadgen/WireScan.h"

namespace loadgen {

namespace {

const double FrameInterval = 1.0 / 30;
const double PingInterval = 1.0;
const double ShotInterval = 2.0;
const double FireHold = 0.1;          // FIRE stays set this long so that one frame surely sees it
const float FireDistance = 120;       // no shots nearer the spawn point: the clients' paths still lie close
const float FirstStation = 100;       // where the clients stop, from the spawn point out
const float StationStep = 30;
const float Approach = 40;            // this much before its station a client starts to hold
const float Moving = 10;              // units a second along its axis
const float Cruise = 25;
const float ThrustPerSecond = 30;     // one unit a second more in each of 30 frames
const float MaxSpeed = 50;
const double SilenceOfTheDead = 2.0;  // a living player is updated at least once a second
const double Never = 1e300;

const uint32_t ThrustForward = 0x1;
const uint32_t ThrustBack = 0x2;
const uint32_t Fire = 1u << 30;

const uint64_t PlayerObject = 0;  // the objectType of an ObjectInfo
const uint64_t ProjectileObject = 1;

// Spreads the clients' axes evenly over the sphere (a golden-angle spiral), so that no client flies
// or shoots along another one's path.
float floatOf(const Field& field) {
    uint32_t bits = static_cast<uint32_t>(field.value);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

peers::Vec3 axisOf(int index, int count) {
    double z = 1 - (2.0 * index + 1) / count;
    double r = std::sqrt(1 - z * z);
    double angle = 2.399963229728653 * index;
    return peers::Vec3{static_cast<float>(r * std::cos(angle)), static_cast<float>(r * std::sin(angle)),
                       static_cast<float>(z)};
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void moveInto(Tally& into, Tally& from) {
    into.pingsSent += from.pingsSent;
    into.pongs += from.pongs;
    into.shots += from.shots;
    into.silences += from.silences;
    into.datagramsIn += from.datagramsIn;
    into.bytesIn += from.bytesIn;
    into.datagramsDropped += from.datagramsDropped;
    into.updatesSent += from.updatesSent;
    into.sendFailures += from.sendFailures;
    into.roundTrips.insert(into.roundTrips.end(), from.roundTrips.begin(), from.roundTrips.end());
    std::vector<float> trips;
    trips.swap(from.roundTrips);
    trips.clear();
    from = Tally();
    from.roundTrips.swap(trips);  // keeps the room it had
}

UdpBatch::UdpBatch() {
    for (int i = 0; i < Size; ++i) {
        vectors[i] = iovec{data[i], Bytes};
        std::memset(&headers[i], 0, sizeof headers[i]);
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
}

void UdpBatch::prepare() {
    for (int i = 0; i < Size; ++i) {
        headers[i].msg_hdr.msg_control = controls[i];
        headers[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
}

bool UdpBatch::dropCount(int i, uint32_t& count) {
    msghdr& header = headers[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&count, CMSG_DATA(c), sizeof count);
            return true;
        }
    return false;
}

LoadClient::LoadClient(int index, int clientCount, std::string name, std::string from)
    : name_(std::move(name)),
      from_(std::move(from)),
      axis_(axisOf(index, clientCount)),
      heading_(tools::lookAlong(axis_)),
      station_(FirstStation + StationStep * static_cast<float>(index % 16)),
      fireOffset_((index % 60) / 30.0),
      spread_((index % 30) * FrameInterval / 30),
      pingSpread_((index % 100) / 100.0) {}

LoadClient::~LoadClient() {
    if (tcp_ >= 0)
        ::close(tcp_);
    if (udp_ >= 0)
        ::close(udp_);
}

bool LoadClient::login(const sockaddr_in& server) {
    phase_ = Phase::Gone;
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (tcp_ < 0 || udp_ < 0 || !peers::bindToAddress(tcp_, from_) || !peers::bindToAddress(udp_, from_))
        return false;
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&server);
    if (::connect(tcp_, to, sizeof server) != 0 || ::connect(udp_, to, sizeof server) != 0)
        return false;
    int one = 1;
    setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Vemtra::Login login;
    login.set_logintype(0);  // First
    login.set_name(name_);
    if (!sendAll(tcp_, peers::frameOf(login)))
        return false;
    setsockopt(udp_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    setNonBlocking(tcp_);
    setNonBlocking(udp_);
    phase_ = Phase::Connecting;
    return true;
}

void LoadClient::readTcp(double now, Tally& tally) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(tcp_, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            phase_ = Phase::Gone;
            return;
        }
        tcpIn_.append(buffer, static_cast<size_t>(n));
        bool bad = false;
        size_t used = forEachFrame(
            reinterpret_cast<const uint8_t*>(tcpIn_.data()), tcpIn_.size(),
            [&](uint8_t type, const uint8_t* payload, size_t size) { handleFrame(type, payload, size, now, tally); },
            &bad);
        tcpIn_.erase(0, used);
        if (bad) {
            phase_ = Phase::Gone;  // a stream that cannot be cut into frames is lost
            return;
        }
    }
}

void LoadClient::readUdp(double now, UdpBatch* batch, Tally& tally) {
    for (;;) {
        batch->prepare();
        int count = ::recvmmsg(udp_, batch->headers, UdpBatch::Size, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            return;
        for (int i = 0; i < count; ++i) {
            size_t size = batch->headers[i].msg_len;
            tally.datagramsIn += 1;
            tally.bytesIn += size;
            forEachFrame(batch->data[i], size, [&](uint8_t type, const uint8_t* payload, size_t length) {
                handleFrame(type, payload, length, now, tally);
            });
        }
        uint32_t dropped = 0;
        if (batch->dropCount(count - 1, dropped)) {
            tally.datagramsDropped += dropped - socketDrops_;  // the socket's count only grows (and wraps)
            socketDrops_ = dropped;
        }
        if (count < UdpBatch::Size)
            return;
    }
}

void LoadClient::handleFrame(uint8_t type, const uint8_t* payload, size_t size, double now, Tally& tally) {
    const uint8_t* end = payload + size;
    Field id;
    switch (type) {
        case peers::ObjectUpdateFrame:
            if (id_ != 0 && findField(payload, end, 1, 0, id) && id.value == id_) {
                heardOwnPlayer(now);
                Field position;
                if (findField(payload, end, 3, 2, position))
                    seenAt(position, now);
            }
            break;
        case peers::ObjectInfoFrame:
            handleObjectInfo(payload, size, now, tally);
            break;
        case peers::PongFrame:
            handlePong(payload, size, now, tally);
            break;
        case peers::WelcomeFrame:
            handleWelcome(payload, size);
            break;
        default:
            break;  // one region: no ConnectToNearBy; destroys need no bookkeeping here
    }
}

void LoadClient::handleWelcome(const uint8_t* payload, size_t size) {
    Vemtra::Welcome welcome;
    if (!welcome.ParseFromArray(payload, static_cast<int>(size)) || phase_ != Phase::Connecting)
        return;
    id_ = welcome.id();
    qport_ = welcome.qport();
    spawn_ = peers::Vec3{(welcome.min().x() + welcome.max().x()) / 2, (welcome.min().y() + welcome.max().y()) / 2,
                         (welcome.min().z() + welcome.max().z()) / 2};
    phase_ = Phase::Dead;  // a new player starts dead; its first datagram gets it to the coordinator
}

// A player announced alive with health (after a spawn), or a projectile one of ours fired.
void LoadClient::handleObjectInfo(const uint8_t* payload, size_t size, double now, Tally& tally) {
    const uint8_t* end = payload + size;
    Field id, objectType, extra, value;
    if (id_ == 0 || !findField(payload, end, 1, 0, id) || !findField(payload, end, 2, 0, objectType))
        return;
    if (objectType.value == PlayerObject && id.value == id_) {
        float health = 0;
        if (findField(payload, end, 6, 2, extra) && findField(extra.begin, extra.end, 1, 5, value))
            health = floatOf(value);
        Field position;
        if (health > 0) {
            startLife(now);
            if (findField(payload, end, 4, 2, position))
                seenAt(position, now);
        }
    } else if (objectType.value == ProjectileObject && findField(payload, end, 7, 2, extra) &&
               findField(extra.begin, extra.end, 3, 0, value) && value.value == id_) {
        tally.shots += 1;
    }
}

void LoadClient::handlePong(const uint8_t* payload, size_t size, double now, Tally& tally) {
    Field serial;
    if (!findField(payload, payload + size, 1, 0, serial))
        return;
    double& sentAt = pingSentAt_[serial.value % PingSlots];
    if (sentAt == 0 || serial.value >= pingSerial_ || pingSerial_ - serial.value > PingSlots)
        return;  // not one of the pings still awaited
    tally.pongs += 1;
    tally.roundTrips.push_back(static_cast<float>((now - sentAt) * 1000));
    sentAt = 0;
}

// The server announces a player with an ObjectInfo each time it comes (back) to life, at the
// centre of the region: the flight starts over from there.
void LoadClient::startLife(double now) {
    lastOwnUpdate_ = now;
    phase_ = Phase::Alive;
    course_ = Course();
    course_.sampleTime = now;
    course_.nextDecision = now;
    nextShot_ = now + fireOffset_;
    fireUntil_ = 0;
    hasLived_ = true;
}

// An update of its own player: alive. After a silence the flight goes on where it was, since only
// the datagrams were missing (a real respawn comes with an ObjectInfo).
void LoadClient::heardOwnPlayer(double now) {
    lastOwnUpdate_ = now;
    if (phase_ != Phase::Dead)
        return;
    if (hasLived_)
        phase_ = Phase::Alive;
    else
        startLife(now);
}

// Where its own player is, from an update or an announcement.
void LoadClient::seenAt(const Field& position, double now) {
    Field x, y, z;
    if (!findField(position.begin, position.end, 1, 5, x) || !findField(position.begin, position.end, 2, 5, y) ||
        !findField(position.begin, position.end, 3, 5, z))
        return;
    peers::Vec3 offset{floatOf(x) - spawn_.x, floatOf(y) - spawn_.y, floatOf(z) - spawn_.z};
    course_.along = tools::dot(offset, axis_);
    course_.distance = tools::length(offset);
    course_.sampleTime = now;
}

void LoadClient::checkLife(double now, Tally& tally) {
    if (phase_ == Phase::Alive && now - lastOwnUpdate_ > SilenceOfTheDead) {
        phase_ = Phase::Dead;
        tally.silences += 1;
    }
}

uint32_t LoadClient::boostersAt(double now) {
    // A silent client still follows its course: it cannot tell a death from updates that did not
    // reach it, and a dead player's boosters change nothing on the server. Coasting instead of
    // stopping would carry a living player out to the border.
    if (!hasLived_)
        return 0;
    if (now >= course_.nextDecision) {
        course_.nextDecision = now + 1;
        decideThrust();
    }
    if (now >= nextShot_) {
        nextShot_ = now - nextShot_ > ShotInterval ? now + ShotInterval : nextShot_ + ShotInterval;
        if (course_.distance >= FireDistance)
            fireUntil_ = now + FireHold;
    }
    return now < fireUntil_ ? course_.thrust | Fire : course_.thrust;
}

// The thrust of the next second: out along its axis to its station, then back and forth round it.
void LoadClient::decideThrust() {
    updateSpeed();
    Course& c = course_;
    if (c.along < station_ - Approach)
        c.thrust = c.speed < Cruise ? ThrustForward : 0;
    else if (c.speed > Moving)
        c.thrust = ThrustBack;
    else if (c.speed < -Moving)
        c.thrust = ThrustForward;
    else
        c.thrust = c.along < station_ ? ThrustForward : ThrustBack;
}

// Its speed along the axis at the end of the second gone. Its own positions give the average speed
// between two of them, to which the thrust of the second adds half its change, so the course holds
// whatever frame rate the server keeps. When none came (the server drops broadcast datagrams under
// load) it reckons where the thrust took it.
void LoadClient::updateSpeed() {
    Course& c = course_;
    float change = c.thrust == ThrustForward ? ThrustPerSecond : c.thrust == ThrustBack ? -ThrustPerSecond : 0;
    if (c.sampleTime > c.measuredTime) {
        if (c.measuredTime > 0)
            c.speed = (c.along - c.measuredAlong) / static_cast<float>(c.sampleTime - c.measuredTime) + change / 2;
        c.measuredAlong = c.along;
        c.measuredTime = c.sampleTime;
        return;
    }
    float before = c.speed;
    c.speed = std::max(-MaxSpeed, std::min(MaxSpeed, before + change));
    c.along += (before + c.speed) / 2;
    c.distance = std::fabs(c.along);
}

void LoadClient::step(double now, Outbox& outbox, Tally& tally) {
    if (phase_ == Phase::Connecting || phase_ == Phase::Gone)
        return;
    if (nextUpdate_ == 0) {  // just logged in
        nextUpdate_ = now + spread_;
        nextPing_ = now + pingSpread_;
    }
    checkLife(now, tally);
    if (now >= nextUpdate_)
        sendUpdate(now, outbox, tally);
    if (now >= nextPing_)
        sendPing(now, outbox, tally);
}

double LoadClient::nextDue() const {
    if (phase_ == Phase::Connecting || phase_ == Phase::Gone)
        return Never;
    return std::min(nextUpdate_, nextPing_);
}

void LoadClient::sendUpdate(double now, Outbox& outbox, Tally& tally) {
    // Keeps the frame rhythm; after a stall it starts again from now instead of catching up.
    nextUpdate_ = now - nextUpdate_ > FrameInterval ? now + FrameInterval : nextUpdate_ + FrameInterval;
    outbox.update.set_boosterson(boostersAt(now));
    outbox.update.set_latency_serial_num(updateSerial_++);
    peers::setOrientation(outbox.update.mutable_orientation(), heading_);
    sendDatagram(outbox.update, peers::ClientUpdateFrame, tally);
    tally.updatesSent += 1;
}

void LoadClient::sendPing(double now, Outbox& outbox, Tally& tally) {
    nextPing_ = now - nextPing_ > PingInterval ? now + PingInterval : nextPing_ + PingInterval;
    pingSentAt_[pingSerial_ % PingSlots] = now;  // an unanswered ping this old counts as lost
    outbox.ping.set_ping_serial_num(pingSerial_++);
    sendDatagram(outbox.ping, peers::PingFrame, tally);
    tally.pingsSent += 1;
}

void LoadClient::sendDatagram(const google::protobuf::Message& message, uint8_t type, Tally& tally) {
    uint8_t datagram[128];
    size_t payload = message.ByteSizeLong();
    if (payload + 7 > sizeof datagram)
        return;  // the client's own small messages never come near this
    size_t length = payload + 1;
    for (int i = 0; i < 4; ++i)
        datagram[i] = static_cast<uint8_t>(qport_ >> (8 * i));
    datagram[4] = static_cast<uint8_t>(length);
    datagram[5] = static_cast<uint8_t>(length >> 8);
    datagram[6] = type;
    message.SerializePartialToArray(datagram + 7, static_cast<int>(payload));
    if (::send(udp_, datagram, 7 + payload, MSG_DONTWAIT) < 0)
        tally.sendFailures += 1;
}

}  // namespace loadgen
