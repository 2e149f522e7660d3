#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <google/protobuf/message.h>

#include "Common/Network/MessageTypes.h"
#include "Common/Network/TcpConnection.h"

namespace EventTypes {
enum EventTypes { Message = 0, NewConnection = 1, ClosedConnection = 2 };
}

// One thing received from the network: a parsed message, an accepted connection or a closed one.
// Filled on the I/O thread, then read on the main thread once it has left its queue. It owns its
// message; the connection it came on is shared, so the event keeps it alive but never closes it.
class NetworkEvent {
public:
    NetworkEvent();

    void setTcpSocket(const tcpConnectionPtr& socket);
    const tcpConnectionPtr& getTcpSocket() const { return tcpSocket; }
    void setUdpEndpoint(const boost::asio::ip::udp::endpoint& endpoint);
    boost::asio::ip::udp::endpoint* getUdpEndpoint();

    uint32_t qport;      // the qport a datagram began with; 0 otherwise
    int32_t eventType;   // an EventTypes::EventTypes
    int32_t messageType; // a MessageTypes::MessageType, for Message events
    std::unique_ptr<google::protobuf::Message> message;
    uint32_t wireBytes;  // the frame's length as received, header included; 0 for other events
    // What the event counts against the receiver's limits while it waits: its wire bytes and a
    // fixed share for the objects that carry them (OBJECTS_SHARE), so events of tiny frames cost
    // what they hold.
    std::size_t heldBytes() const { return wireBytes + OBJECTS_SHARE; }
    // The event with its reference count (one allocation) and the largest message class a frame
    // may carry, both empty.
    static const std::size_t OBJECTS_SHARE;
    bool udpEndpointIsSet;
    boost::asio::ip::udp::endpoint udpEndpoint;
    tcpConnectionPtr tcpSocket;
};

// Events pass between the threads through this pointer; its count changes atomically and the last
// release frees the event with its message. The receive path creates events with
// boost::make_shared, which puts the event and its count in one allocation.
typedef boost::shared_ptr<NetworkEvent> networkEventPtr;

const char* getEventTypeString(EventTypes::EventTypes type);
const char* getMessageTypeString(MessageTypes::MessageType type);

// The wire's byte order is little-endian whatever the host's: the frame length and the qport are
// split and joined here.
inline void put_le16(char* out, uint16_t value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
}

inline void put_le32(char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline uint16_t get_le16(const char* in) {
    return static_cast<uint16_t>(static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8);
}

inline uint32_t get_le32(const char* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(in[i]);
    return value;
}
