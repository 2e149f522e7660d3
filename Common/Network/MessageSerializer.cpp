#include "Common/Network/MessageSerializer.h"

#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Debug/LogLimiter.h"

namespace {

enum { LENGTH_BYTES = 2, FRAME_HEADER_BYTES = LENGTH_BYTES + 1 };

// The lines about rejected frames, each kind limited, so that a flood of bad frames cannot stall the
// server on its own output. On the heap and never freed: the I/O thread may read while the process ends.
struct RejectedFrameLogs {
    LogLimiter unknownType, notParsed, dropped;
};

RejectedFrameLogs& rejected() {
    static RejectedFrameLogs* logs = new RejectedFrameLogs();
    return *logs;
}

// A peer can make the server build a message too long to frame (an answer to its login that lists
// long names) as often as it logs in.
LogLimiter& tooLongLog() {
    static LogLimiter* limiter = new LogLimiter;
    return *limiter;
}

}  // namespace

std::string MessageSerializer::getSerializedMsg(MessageTypes::MessageType type, google::protobuf::Message& message) {
    std::string frame;
    if (std::size_t length = measureFrame(type, message)) {
        frame.reserve(length);
        appendMeasuredFrame(type, message, length, &frame);
    }
    return frame;
}

std::size_t MessageSerializer::measureFrame(MessageTypes::MessageType type, const google::protobuf::Message& message) {
    std::size_t payload = message.ByteSizeLong();
    if (payload > MAX_PAYLOAD_SIZE) {
        tooLongLog().log(LogType::Error, "Message type %d too long to frame (%zu bytes)\n", static_cast<int>(type), payload);
        return 0;
    }
    return FRAME_HEADER_BYTES + payload;
}

// The partial write: nothing checks required fields here (the checking serialisers throw on a
// missing one in this protobuf build). A length that is not the one measured for this message would
// make the write run past the room made for it, so that misuse is refused before anything is written.
void MessageSerializer::appendMeasuredFrame(MessageTypes::MessageType type, const google::protobuf::Message& message,
                                            std::size_t frameLength, std::string* out) {
    if (static_cast<std::size_t>(message.GetCachedSize()) + FRAME_HEADER_BYTES != frameLength)
        throw std::logic_error("frame length not measured for this message");
    std::size_t at = out->size();
    out->resize(at + frameLength);
    char* frame = &(*out)[at];
    put_le16(frame, static_cast<uint16_t>(frameLength - LENGTH_BYTES));
    frame[LENGTH_BYTES] = static_cast<char>(type);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame + FRAME_HEADER_BYTES));
}

uint16_t MessageSerializer::messageIsLongEnough(const std::string& dat) {
    if (dat.size() < LENGTH_BYTES)
        return 0;
    uint16_t length = get_le16(dat.data());
    if (length == 0 || length > dat.size() - LENGTH_BYTES)
        return 0;
    return length;
}

bool MessageSerializer::startsWithZeroLength(const std::string& leftovers) {
    return leftovers.size() >= LENGTH_BYTES && get_le16(leftovers.data()) == 0;
}

namespace {

// Walks the bytes with an offset and cuts the leftovers once at the end, so a run of many frames
// costs no repeated erasing. Without leftovers the caller's bytes are read in place. Each parsed
// event goes to `keep`, in frame order.
template <typename Keep>
void readFrames(const char* data, size_t length, std::string* leftovers, Keep keep) {
    const char* buffer = data;
    size_t size = length;
    if (!leftovers->empty()) {
        leftovers->append(data, length);
        buffer = leftovers->data();
        size = leftovers->size();
    }

    size_t offset = 0;
    while (size - offset >= LENGTH_BYTES) {
        uint16_t frameLength = get_le16(buffer + offset);
        if (frameLength == 0 || frameLength > size - offset - LENGTH_BYTES)
            break;
        // One allocation holds the event and its reference count.
        networkEventPtr event = boost::make_shared<NetworkEvent>();
        if (MessageSerializer::realParsePacket(buffer + offset + LENGTH_BYTES, frameLength, event, ""))
            keep(std::move(event));
        else
            rejected().dropped.log(LogType::Error, "Error in deserializing of message\n");
        offset += LENGTH_BYTES + frameLength;
    }

    if (buffer == data)
        leftovers->assign(data + offset, size - offset);
    else
        leftovers->erase(0, offset);
}

}  // namespace

void MessageSerializer::deserializeMessageArray(const char* data, size_t length, std::string* leftovers,
                                                std::vector<networkEventPtr>* events) {
    readFrames(data, length, leftovers, [events](networkEventPtr&& event) { events->push_back(std::move(event)); });
}

std::list<networkEventPtr> MessageSerializer::deserializeMessageArray(const char* data, size_t length,
                                                                     std::string* leftovers) {
    std::list<networkEventPtr> events;
    readFrames(data, length, leftovers, [&events](networkEventPtr&& event) { events.push_back(std::move(event)); });
    return events;
}

bool MessageSerializer::deserializeMessage(const std::string& msg, const networkEventPtr& event) {
    return realParsePacket(msg.data(), msg.size(), event, "");
}

bool MessageSerializer::realParsePacket(const char* data, size_t bytes_recvd, const networkEventPtr& networkEvent,
                                        const std::string& info) {
    if (bytes_recvd == 0) {
        rejected().notParsed.log(LogType::Error, "Error in parseing message %s\n", info.c_str());
        return false;
    }
    int type = static_cast<unsigned char>(data[0]);
    google::protobuf::Message* message = newMessageOfType(type);
    if (!message) {
        // The byte is shown sign-extended, as the diagnostics have always printed it (0x80 -> ffffff80).
        rejected().unknownType.log(LogType::Error, "Unknown message type received (type byte: 0x%x) info %s\n",
                                   static_cast<unsigned>(static_cast<int>(static_cast<signed char>(data[0]))), info.c_str());
        return false;
    }
    networkEvent->eventType = EventTypes::Message;
    networkEvent->messageType = type;
    // Required fields are checked here rather than by the library's parse, which would print a line
    // of its own, without limit, for every frame that lacks one.
    if (!message->ParsePartialFromArray(data + 1, static_cast<int>(bytes_recvd - 1)) || !message->IsInitialized()) {
        rejected().notParsed.log(LogType::Error, "Error in parseing message %s\n", info.c_str());
        delete message;
        return false;
    }
    networkEvent->message.reset(message);
    return true;
}

google::protobuf::Message* MessageSerializer::newMessageOfType(int type) {
    switch (type) {
        case MessageTypes::Logout: return new Vemtra::Logout;
        case MessageTypes::ObjectInfo: return new Vemtra::ObjectInfo;
        case MessageTypes::ObjectUpdate: return new Vemtra::ObjectUpdate;
        case MessageTypes::ObjectDestroy: return new Vemtra::ObjectDestroy;
        case MessageTypes::ClientUpdate: return new Vemtra::ClientUpdate;
        case MessageTypes::Welcome: return new Vemtra::Welcome;
        case MessageTypes::Login: return new Vemtra::Login;
        case MessageTypes::ServerWelcome: return new Vemtra::ServerWelcome;
        case MessageTypes::ConnectToNearBy: return new Vemtra::ConnectToNearBy;
        case MessageTypes::TransferControl: return new Vemtra::TransferControl;
        case MessageTypes::CoordinatorWelcome: return new Vemtra::CoordinatorWelcome;
        case MessageTypes::TransferPlayerTo: return new Vemtra::TransferPlayerTo;
        case MessageTypes::Ping: return new Vemtra::Ping;
        case MessageTypes::Pong: return new Vemtra::Pong;
    }
    return nullptr;
}

std::string MessageSerializer::qportToString(unsigned int qport) {
    std::string bytes(4, '\0');
    put_le32(&bytes[0], qport);
    return bytes;
}
