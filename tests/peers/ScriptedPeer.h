#pragma once

// What the scripted peers share: their TCP connections, an optional listener and UDP socket, and
// the log of every message they received. A peer does nothing on its own: the test drives it, and
// it reads and answers only inside pump() and waitFor(), each bounded by a time limit.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"

namespace peers {

struct Vec3 {
    float x = 0, y = 0, z = 0;
};

// A rotation quaternion, w first; the default is the identity.
struct Quat {
    float w = 1, x = 0, y = 0, z = 0;
};

void setPosition(Vemtra::Position* position, const Vec3& v);
void setOrientation(Vemtra::Orientation* orientation, const Quat& q);
// How far a received position lies from a point.
double distance(const Vemtra::Position& p, const Vec3& v);
// An object id as the server's lines print it: lowercase hexadecimal.
std::string hexId(uint64_t id);

// One received frame.
struct Record {
    static constexpr int Datagram = -1;

    int link = Datagram;  // the TCP connection it came on, or Datagram
    uint32_t qport = 0;   // a datagram's qport prefix, where the peer expects one
    uint8_t type = 0;
    std::shared_ptr<google::protobuf::Message> message;  // null when the frame did not parse
    bool seen = false;    // already returned by waitFor

    template <typename M>
    const M& as() const { return dynamic_cast<const M&>(*message); }
};

class ScriptedPeer {
public:
    typedef std::function<bool(const Record&)> Match;

    virtual ~ScriptedPeer();

    // Waits at most the given time for something to arrive, then accepts connections, reads what
    // came and lets the peer answer it.
    void pump(double timeoutSeconds);
    // Pumps until a message of that type (and accepted by `match`) arrives that no earlier waitFor
    // returned; null when the time ran out.
    const Record* waitFor(uint8_t type, double timeoutSeconds, const Match& match = nullptr);
    // Pumps until `done` holds; false when the time ran out first.
    bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds);
    // Pumps for the whole time.
    void pumpFor(double seconds);

    const std::deque<Record>& received() const { return received_; }
    // How many received messages are kept, the oldest dropped first; 0 keeps all. A long-running
    // peer (a bot) sets a limit so its memory stays bounded.
    size_t recordLimit = 0;
    size_t count(uint8_t type) const;
    bool linkClosed(int link) const { return links_.at(static_cast<size_t>(link))->closed(); }

protected:
    explicit ScriptedPeer(bool datagramsHaveQport) : datagramsHaveQport_(datagramsHaveQport) {}

    int addLink(std::unique_ptr<TcpLink> link);
    TcpLink& link(int index) { return *links_.at(static_cast<size_t>(index)); }
    int linkCount() const { return static_cast<int>(links_.size()); }

    // Hooks for the peers' own behaviour.
    virtual void accepted(int /*link*/) {}
    virtual void handle(const Record& /*record*/) {}

    std::unique_ptr<TcpListener> listener_;
    std::unique_ptr<UdpLink> udp_;

private:
    void readLink(int index);
    void readDatagrams();
    void record(int link, uint32_t qport, const Frame& frame);
    Record* findUnseen(uint8_t type, const Match& match);

    bool datagramsHaveQport_;
    std::vector<std::unique_ptr<TcpLink>> links_;
    std::deque<Record> received_;  // a deque keeps returned records in place as more arrive
};

}  // namespace peers
