#include "Common/Network/MessageSerializer.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "Common/Debug/Debug.h"

namespace {

enum { LENGTH_BYTES = 2 };

}  // namespace

std::string MessageSerializer::serializeMessage(Vemtra::Welcome& msg) {
    return getSerializedMsg(MessageTypes::Welcome, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::ObjectInfo& msg) {
    return getSerializedMsg(MessageTypes::ObjectInfo, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::ObjectUpdate& msg) {
    return getSerializedMsg(MessageTypes::ObjectUpdate, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::ObjectDestroy& msg) {
    return getSerializedMsg(MessageTypes::ObjectDestroy, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::ClientUpdate& msg) {
    return getSerializedMsg(MessageTypes::ClientUpdate, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::Login& msg) {
    return getSerializedMsg(MessageTypes::Login, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::ServerWelcome& msg) {
    return getSerializedMsg(MessageTypes::ServerWelcome, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::ConnectToNearBy& msg) {
    return getSerializedMsg(MessageTypes::ConnectToNearBy, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::TransferControl& msg) {
    return getSerializedMsg(MessageTypes::TransferControl, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::CoordinatorWelcome& msg) {
    return getSerializedMsg(MessageTypes::CoordinatorWelcome, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::TransferPlayerTo& msg) {
    return getSerializedMsg(MessageTypes::TransferPlayerTo, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::Logout& msg) {
    return getSerializedMsg(MessageTypes::Logout, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::Ping& msg) {
    return getSerializedMsg(MessageTypes::Ping, msg);
}
std::string MessageSerializer::serializeMessage(Vemtra::Pong& msg) {
    return getSerializedMsg(MessageTypes::Pong, msg);
}

// The size is taken once and the message written right after it: the serialiser reuses the sizes
// cached by ByteSizeLong for the lengths of sub-messages. The partial serialiser is used because the
// checking one throws on a missing required field.
std::string MessageSerializer::getSerializedMsg(MessageTypes::MessageType type, google::protobuf::Message& message) {
    size_t payload = message.ByteSizeLong();
    if (payload > MAX_PAYLOAD_SIZE) {
        DebugLog(LogType::Error, "Message type %d too long to frame (%zu bytes)\n", static_cast<int>(type), payload);
        return std::string();
    }
    std::string frame(LENGTH_BYTES + 1, '\0');
    frame.reserve(LENGTH_BYTES + 1 + payload);
    put_le16(&frame[0], static_cast<uint16_t>(payload + 1));
    frame[LENGTH_BYTES] = static_cast<char>(type);
    message.AppendPartialToString(&frame);
    return frame;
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
            DebugPrint("Error in deserializing of message\n");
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
        DebugPrint("Error in parseing message %s\n", info.c_str());
        return false;
    }
    int type = static_cast<unsigned char>(data[0]);
    google::protobuf::Message* message = newMessageOfType(type);
    if (!message) {
        // The byte is shown sign-extended, as the diagnostics have always printed it (0x80 -> ffffff80).
        DebugPrint("Unknown message type received (type byte: 0x%x) info %s\n",
                   static_cast<unsigned>(static_cast<int>(static_cast<signed char>(data[0]))), info.c_str());
        return false;
    }
    networkEvent->eventType = EventTypes::Message;
    networkEvent->messageType = type;
    if (!message->ParseFromArray(data + 1, static_cast<int>(bytes_recvd - 1))) {
        DebugPrint("Error in parseing message %s\n", info.c_str());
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
