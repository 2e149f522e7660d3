#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "Common/Network/MessageTypes.h"
#include "Common/Network/NetworkEvent.h"
#include "Object.pb.h"

// Writes messages as frames and cuts runs of received bytes back into frames.
//
// A frame is a 16-bit little-endian length L (the type byte plus the payload, not itself), the type
// byte (a MessageTypes::MessageType) and the protobuf encoding of one message of that type. Frames
// follow each other directly on a TCP stream and inside a datagram. Everything here is static and
// stateless: the caller keeps the bytes left over between two reads.
class MessageSerializer {
public:
    // A payload longer than this cannot be described by L and is never framed.
    enum { MAX_PAYLOAD_SIZE = 65534 };

    static std::string serializeMessage(Vemtra::Welcome& msg);
    static std::string serializeMessage(Vemtra::ObjectInfo& msg);
    static std::string serializeMessage(Vemtra::ObjectUpdate& msg);
    static std::string serializeMessage(Vemtra::ObjectDestroy& msg);
    static std::string serializeMessage(Vemtra::ClientUpdate& msg);
    static std::string serializeMessage(Vemtra::Login& msg);
    static std::string serializeMessage(Vemtra::ServerWelcome& msg);
    static std::string serializeMessage(Vemtra::ConnectToNearBy& msg);
    static std::string serializeMessage(Vemtra::TransferControl& msg);
    static std::string serializeMessage(Vemtra::CoordinatorWelcome& msg);
    static std::string serializeMessage(Vemtra::TransferPlayerTo& msg);
    static std::string serializeMessage(Vemtra::Logout& msg);
    static std::string serializeMessage(Vemtra::Ping& msg);
    static std::string serializeMessage(Vemtra::Pong& msg);

    // The frame of `message` with the given type byte. Required fields are not checked: a message
    // lacking one is written as it is and refused by its receiver. A message too long to frame is
    // reported and gives an empty string, which senders skip.
    static std::string getSerializedMsg(MessageTypes::MessageType type, google::protobuf::Message& message);

    // Cuts *leftovers followed by `length` bytes at `data` into frames and parses each into a Message
    // event, in frame order; a frame that does not parse is reported and dropped, and the frames
    // after it are still read. On return *leftovers holds the bytes that do not form a complete
    // frame: an incomplete one, or everything from a length of 0 on.
    //
    // The events are appended to *events, behind what it already holds. The packet receiver passes
    // a batch it reuses for every read, so cutting a read costs no allocation beyond the events.
    static void deserializeMessageArray(const char* data, size_t length, std::string* leftovers,
                                        std::vector<networkEventPtr>* events);
    // The same, returning the events in a list of their own.
    static std::list<networkEventPtr> deserializeMessageArray(const char* data, size_t length, std::string* leftovers);

    // L when `dat` begins with a complete frame, else 0.
    static uint16_t messageIsLongEnough(const std::string& dat);

    // True when `leftovers` begin with a length of 0, which never starts a frame: a stream in that
    // state can never be read on and is to be closed.
    static bool startsWithZeroLength(const std::string& leftovers);

    // Parses one frame without its length (type byte and payload) into `event`.
    static bool deserializeMessage(const std::string& msg, const networkEventPtr& event);
    // The same from raw bytes; `info` is printed by the failure messages.
    static bool realParsePacket(const char* data, size_t bytes_recvd, const networkEventPtr& networkEvent,
                                const std::string& info);

    // The four bytes of a qport, least significant first.
    static std::string qportToString(unsigned int qport);

private:
    static google::protobuf::Message* newMessageOfType(int type);
};
