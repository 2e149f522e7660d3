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

class UnknownFieldFilter;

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

    // The type byte that frames each message class.
    static MessageTypes::MessageType typeOf(const Vemtra::Welcome&) { return MessageTypes::Welcome; }
    static MessageTypes::MessageType typeOf(const Vemtra::ObjectInfo&) { return MessageTypes::ObjectInfo; }
    static MessageTypes::MessageType typeOf(const Vemtra::ObjectUpdate&) { return MessageTypes::ObjectUpdate; }
    static MessageTypes::MessageType typeOf(const Vemtra::ObjectDestroy&) { return MessageTypes::ObjectDestroy; }
    static MessageTypes::MessageType typeOf(const Vemtra::ClientUpdate&) { return MessageTypes::ClientUpdate; }
    static MessageTypes::MessageType typeOf(const Vemtra::Login&) { return MessageTypes::Login; }
    static MessageTypes::MessageType typeOf(const Vemtra::ServerWelcome&) { return MessageTypes::ServerWelcome; }
    static MessageTypes::MessageType typeOf(const Vemtra::ConnectToNearBy&) { return MessageTypes::ConnectToNearBy; }
    static MessageTypes::MessageType typeOf(const Vemtra::TransferControl&) { return MessageTypes::TransferControl; }
    static MessageTypes::MessageType typeOf(const Vemtra::CoordinatorWelcome&) {
        return MessageTypes::CoordinatorWelcome;
    }
    static MessageTypes::MessageType typeOf(const Vemtra::TransferPlayerTo&) { return MessageTypes::TransferPlayerTo; }
    static MessageTypes::MessageType typeOf(const Vemtra::Logout&) { return MessageTypes::Logout; }
    static MessageTypes::MessageType typeOf(const Vemtra::Ping&) { return MessageTypes::Ping; }
    static MessageTypes::MessageType typeOf(const Vemtra::Pong&) { return MessageTypes::Pong; }

    // The frame of one of the 14 framed message classes, typed by its class (see getSerializedMsg).
    template <typename M>
    static std::string serializeMessage(M& msg) {
        return getSerializedMsg(typeOf(msg), msg);
    }

    // The frame of `message` with the given type byte. Required fields are not checked: a message
    // lacking one is written as it is and refused by its receiver. A message too long to frame is
    // reported and gives an empty string, which senders skip.
    static std::string getSerializedMsg(MessageTypes::MessageType type, google::protobuf::Message& message);

    // Writing a frame into a buffer that the caller already holds (a packet's tail), in two steps:
    // measureFrame sizes the message once and gives the frame's length (2 + 1 + payload), or 0 after
    // reporting a payload too long to frame; appendMeasuredFrame then writes that frame at the end
    // of `out`, which grows by exactly that length and allocates nothing while its capacity
    // suffices. The write reuses the sizes protobuf cached while measuring, so the message must not
    // change in between. getSerializedMsg is these two steps into a string of its own.
    static std::size_t measureFrame(MessageTypes::MessageType type, const google::protobuf::Message& message);
    static void appendMeasuredFrame(MessageTypes::MessageType type, const google::protobuf::Message& message,
                                    std::size_t frameLength, std::string* out);

    // Cuts *leftovers followed by `length` bytes at `data` into frames and parses each into a Message
    // event, in frame order; a frame that does not parse is reported and dropped, and the frames
    // after it are still read. A parsed message keeps no field that its type does not have, at any
    // depth: those are dropped before parsing, without allocating. On return *leftovers holds the
    // bytes that do not form a complete frame: an incomplete one, or everything from a length of 0 on.
    //
    // The events are appended to *events, behind what it already holds. The packet receiver passes
    // a batch it reuses for every read, so cutting a read costs no allocation beyond the events.
    static void deserializeMessageArray(const char* data, size_t length, std::string* leftovers,
                                        std::vector<networkEventPtr>* events);
    // The same, returning the events in a list of their own.
    static std::list<networkEventPtr> deserializeMessageArray(const char* data, size_t length, std::string* leftovers);

    // The whole frames in `length` bytes, as deserializeMessageArray cuts them, counted by their
    // headers alone: nothing is parsed or allocated.
    static size_t countFrames(const char* data, size_t length);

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

    // Complains, with the protobuf library's own check and line, about every string field of
    // `message` (at any depth) whose text is not valid UTF-8; the message is kept all the same. The
    // reader calls it for every parsed message in builds whose generated parser does not check.
    static void checkText(const google::protobuf::Message& message);

private:
    // Parses the payload of a frame of that type into `message`, without the fields its type does
    // not have: false when it is malformed or lacks a required field (reported).
    static bool parsePayload(int type, const char* data, size_t size, google::protobuf::Message* message);
    // Whether a message of that frame type can hold text at any depth.
    static bool carriesText(int type);
    // The scan that drops unknown fields before a payload is parsed, for every frame type.
    static const UnknownFieldFilter& knownFields();
    static google::protobuf::Message* newMessageOfType(int type);
};
