/*
 * Implements the loop the peers share. pump polls the listener, the UDP socket and the open links
 * once. It accepts at most one connection per call and turns every complete frame into a Record
 * appended to received_, then handle lets the subclass answer it. pumpUntil, waitFor and pumpFor
 * repeat pump until a steady-clock deadline. waitFor marks the record it returns as seen, so the
 * next call finds the next one. Link indices are positions in links_, which only grows, so an
 * index stays valid after its connection closes.
 */
#include "peers/ScriptedPeer.h"

#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace peers {

double distance(const Vemtra::Position& p, const Vec3& v) {
    return std::sqrt((p.x() - v.x) * (p.x() - v.x) + (p.y() - v.y) * (p.y() - v.y) + (p.z() - v.z) * (p.z() - v.z));
}

// 24 bytes hold the 16 hex digits of any 64-bit id plus the terminator.
std::string hexId(uint64_t id) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
    return text;
}

void setPosition(Vemtra::Position* position, const Vec3& v) {
    position->set_x(v.x);
    position->set_y(v.y);
    position->set_z(v.z);
}

void setOrientation(Vemtra::Orientation* orientation, const Quat& q) {
    orientation->set_x(q.x);
    orientation->set_y(q.y);
    orientation->set_z(q.z);
    orientation->set_w(q.w);
}

ScriptedPeer::~ScriptedPeer() = default;

int ScriptedPeer::addLink(std::unique_ptr<TcpLink> link) {
    links_.push_back(std::move(link));
    // Returns the new link's index; links are never removed, so earlier indices stay stable.
    return static_cast<int>(links_.size()) - 1;
}

size_t ScriptedPeer::count(uint8_t type) const {
    size_t n = 0;
    for (const Record& r : received_)
        n += r.type == type;
    return n;
}

void ScriptedPeer::pump(double timeoutSeconds) {
    // Sockets to watch, in this order: listener, UDP socket, open links.
    std::vector<pollfd> fds;
    std::vector<int> linkOf;
    if (listener_)
        fds.push_back(pollfd{listener_->fd(), POLLIN, 0});
    if (udp_)
        fds.push_back(pollfd{udp_->fd(), POLLIN, 0});
    size_t firstLink = fds.size();
    for (int i = 0; i < linkCount(); ++i) {
        if (!links_[static_cast<size_t>(i)]->closed()) {
            fds.push_back(pollfd{links_[static_cast<size_t>(i)]->fd(), POLLIN, 0});
            linkOf.push_back(i);
        }
    }
    // One millisecond is added so that a short positive timeout, e.g. 0.0005 s, still waits 1 ms
    // instead of truncating to 0. A zero or negative timeout only checks what is ready.
    int milliseconds = timeoutSeconds <= 0 ? 0 : static_cast<int>(timeoutSeconds * 1000) + 1;
    // On a timeout or a poll error nothing is read.
    if (poll(fds.data(), fds.size(), milliseconds) <= 0)
        return;

    size_t next = 0;
    // next walks fds in the order they were pushed, so it advances only for the sockets that were
    // actually added.
    if (listener_ && fds[next++].revents) {
        // Only one accept per pump, even if several connections wait; the rest are accepted on
        // later pumps.
        std::unique_ptr<TcpLink> link = listener_->accept(0);
        if (link)
            accepted(addLink(std::move(link)));
    }
    if (udp_ && fds[next++].revents)
        readDatagrams();
    // linkOf maps each fds entry after firstLink back to its link index, since closed links were
    // skipped.
    for (size_t i = firstLink; i < fds.size(); ++i)
        if (fds[i].revents)
            readLink(linkOf[i - firstLink]);
}

void ScriptedPeer::readLink(int index) {
    // Reads what is there without waiting, then records every complete frame; a partial frame
    // stays in the link until more arrives.
    link(index).receiveSome(0);
    Frame frame;
    while (link(index).nextFrame(frame))
        record(index, 0, frame);
}

void ScriptedPeer::readDatagrams() {
    std::string datagram;
    while (udp_->receive(datagram, 0)) {
        uint32_t qport = 0;
        if (datagramsHaveQport_) {
            // A datagram too short to hold the 4-byte qport is dropped without a record.
            if (datagram.size() < 4)
                continue;
            // The little-endian qport prefix is stripped before the frames are split out.
            qport = readLe32(datagram.data());
            datagram.erase(0, 4);
        }
        for (const Frame& frame : framesOf(datagram))
            record(Record::Datagram, qport, frame);
    }
}

void ScriptedPeer::record(int link, uint32_t qport, const Frame& frame) {
    Record r;
    r.link = link;
    r.qport = qport;
    r.type = frame.type;
    r.message = parseFrame(frame).message;
    received_.push_back(r);
    // handle runs before trimming, so it always sees the new record. With recordLimit 100 and 101
    // records, the oldest is popped only after handle returns.
    handle(received_.back());
    while (recordLimit != 0 && received_.size() > recordLimit)
        received_.pop_front();
}

Record* ScriptedPeer::findUnseen(uint8_t type, const Match& match) {
    // Searches oldest first, so waitFor returns matching records in arrival order.
    for (Record& r : received_)
        if (!r.seen && r.type == type && (!match || match(r)))
            return &r;
    return nullptr;
}

bool ScriptedPeer::pumpUntil(const std::function<bool()>& done, double timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        // pump is given at most the time left, so the deadline is overshot only by one pump's
        // reading and handling.
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pump(left);
    }
    return true;
}

const Record* ScriptedPeer::waitFor(uint8_t type, double timeoutSeconds, const Match& match) {
    Record* found = nullptr;
    // done is checked before the first pump, so a record already received is returned without
    // waiting.
    pumpUntil([&] { return (found = findUnseen(type, match)) != nullptr; }, timeoutSeconds);
    if (found)
        found->seen = true;
    return found;
}

void ScriptedPeer::pumpFor(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    double left = seconds;
    // Keeps pumping after things arrive, until the whole time has passed.
    while (left > 0) {
        pump(left);
        left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    }
}

}  // namespace peers
