#pragma once

// The test peers' own framing of the wire protocol. It deliberately does not use the server's
// MessageSerializer: the peers check the server's codec, so a fault shared by both would hide.
//
// A frame is [length: 2 bytes little-endian = 1 + payload size][type byte][protobuf payload]. A
// datagram to a region server starts with the sender's 4-byte little-endian qport; datagrams from
// a region server to a client carry bare frames.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "Object.pb.h"

namespace peers {

// Frame type bytes, counted here independently of the server's MessageTypes.
enum FrameType : uint8_t {
    LogoutFrame = 42,
    ObjectInfoFrame = 43,
    ObjectUpdateFrame = 44,
    ObjectDestroyFrame = 45,
    ClientUpdateFrame = 46,
    WelcomeFrame = 47,
    LoginFrame = 48,
    ServerWelcomeFrame = 49,
    ConnectToNearByFrame = 50,
    TransferControlFrame = 51,
    CoordinatorWelcomeFrame = 52,
    TransferPlayerToFrame = 53,
    PingFrame = 54,
    PongFrame = 55
};

// The frame type of a message class, found by its name; throws for the six nested-only classes.
uint8_t frameTypeOf(const google::protobuf::Message& message);

// The frame of a message, written with the partial serialiser so tests can also send messages
// that lack required fields. Throws when the payload is too long for the 16-bit length.
std::string frameOf(const google::protobuf::Message& message);
std::string frameOf(uint8_t type, const google::protobuf::Message& message);

// A datagram to a region server: the qport, then the frames.
std::string datagramOf(uint32_t qport, const std::string& frames);

// One frame as received, and its message once parsed.
struct Frame {
    uint8_t type = 0;
    std::string payload;
};

struct Received {
    uint8_t type = 0;
    std::shared_ptr<google::protobuf::Message> message;  // null when the frame did not parse

    template <typename M>
    const M& as() const { return dynamic_cast<const M&>(*message); }
};

// Parses a frame into a message of its type; the message is null for an unknown type or a payload
// that does not parse (missing required fields included).
Received parseFrame(const Frame& frame);

// Cuts a byte stream into frames however it arrives.
class FrameBuffer {
public:
    void append(const char* data, size_t size) { bytes_.append(data, size); }
    void append(const std::string& data) { bytes_ += data; }
    // Takes the next complete frame off the front; false when none is complete yet.
    bool next(Frame& frame);
    // True when the stream's next length is 0, which no frame can have.
    bool stalled() const;
    size_t pending() const { return bytes_.size(); }

private:
    std::string bytes_;
};

// The frames of one datagram; a trailing piece that is not a whole frame is dropped and counted
// in *droppedBytes when given.
std::vector<Frame> framesOf(const std::string& datagram, size_t* droppedBytes = nullptr);

uint16_t readLe16(const char* bytes);
uint32_t readLe32(const char* bytes);

}  // namespace peers
