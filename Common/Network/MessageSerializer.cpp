#include "Common/Network/MessageSerializer.h"

#include <bitset>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include "Common/Debug/Debug.h"
#include "Common/Debug/LogLimiter.h"
#include "Common/Network/UnknownFieldFilter.h"

namespace {

enum { LENGTH_BYTES = 2, FRAME_HEADER_BYTES = LENGTH_BYTES + 1 };

// The generated parser checks text only in builds where the library enables UTF-8 validation (debug
// builds); in the others, the shipped one among them, the reader checks it itself.
#ifdef GOOGLE_PROTOBUF_UTF8_VALIDATION_ENABLED
constexpr bool kParserChecksText = true;
#else
constexpr bool kParserChecksText = false;
#endif

// The lines about rejected frames, each kind limited, so that a flood of bad frames cannot stall the
// server on its own output. On the heap and never freed: the I/O thread may read while the process ends.
struct RejectedFrameLogs {
    LogLimiter unknownType, notParsed, missingFields, dropped;
};

RejectedFrameLogs& rejected() {
    static RejectedFrameLogs* logs = new RejectedFrameLogs();
    return *logs;
}

LogType::LogType logTypeOf(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO: return LogType::Info;
        case google::protobuf::LOGLEVEL_WARNING: return LogType::Warnings;
        default: return LogType::Error;
    }
}

// The protobuf library's own lines join the server's diagnostics instead of going to standard error
// unlimited: above all its complaint about a string field that is not UTF-8, which any peer can
// trigger at will. A fatal line is always printed, as the library stops the process after it.
void libraryLine(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/, const std::string& message) {
    static LogLimiter* limiter = new LogLimiter();
    if (level >= google::protobuf::LOGLEVEL_FATAL)
        DebugLog(LogType::Error, "%s\n", message.c_str());
    else
        limiter->log(logTypeOf(level), "%s\n", message.c_str());
}

// Installed before main, while the process has a single thread: the library keeps its handler in a
// plain pointer that it reads without a lock.
[[maybe_unused]] const bool libraryLinesRouted = (google::protobuf::SetLogHandler(&libraryLine), true);

// A peer can make the server build a message too long to frame (an answer to its login that lists
// long names) as often as it logs in.
LogLimiter& tooLongLog = *new LogLimiter;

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
        tooLongLog.log(LogType::Error, "Message type %d too long to frame (%zu bytes)\n", static_cast<int>(type), payload);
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

namespace {

// The length L of the frame at the front of `size` bytes when they hold it whole, else 0 (a length
// of 0 never starts a frame).
uint16_t wholeFrameAt(const char* data, size_t size) {
    if (size < LENGTH_BYTES)
        return 0;
    uint16_t length = get_le16(data);
    return length > size - LENGTH_BYTES ? 0 : length;
}

}  // namespace

uint16_t MessageSerializer::messageIsLongEnough(const std::string& dat) { return wholeFrameAt(dat.data(), dat.size()); }

size_t MessageSerializer::countFrames(const char* data, size_t length) {
    size_t frames = 0;
    for (size_t offset = 0; uint16_t frameLength = wholeFrameAt(data + offset, length - offset); ++frames)
        offset += LENGTH_BYTES + frameLength;
    return frames;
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
    while (uint16_t frameLength = wholeFrameAt(buffer + offset, size - offset)) {
        // One allocation holds the event and its reference count.
        networkEventPtr event = boost::make_shared<NetworkEvent>();
        event->wireBytes = LENGTH_BYTES + frameLength;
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
    std::unique_ptr<google::protobuf::Message> message(newMessageOfType(type));
    if (!message) {
        // The byte is shown sign-extended, as the diagnostics have always printed it (0x80 -> ffffff80).
        rejected().unknownType.log(LogType::Error, "Unknown message type received (type byte: 0x%x) info %s\n",
                                   static_cast<unsigned>(static_cast<int>(static_cast<signed char>(data[0]))), info.c_str());
        return false;
    }
    networkEvent->eventType = EventTypes::Message;
    networkEvent->messageType = type;
    if (!parsePayload(type, data + 1, bytes_recvd - 1, message.get())) {
        rejected().notParsed.log(LogType::Error, "Error in parseing message %s\n", info.c_str());
        return false;
    }
    networkEvent->message = std::move(message);
    return true;
}

// Required fields are checked here rather than by the library's checking parse, so that its line
// naming the message type and the missing fields goes through the limited diagnostics.
//
// Unknown fields are dropped before the parse (see UnknownFieldFilter): kept, each would cost the
// message a heap entry, 30 times its bytes on the wire for empty ones. The kept bytes go to a buffer
// of the calling thread that is reused for every frame, so it grows once to the largest frame that
// had fields to drop; a thread_local's destructor runs only when its own thread ends.
bool MessageSerializer::parsePayload(int type, const char* data, size_t size, google::protobuf::Message* message) {
    thread_local std::vector<char> keptBytes;
    UnknownFieldFilter::Kept kept;
    if (!knownFields().scan(static_cast<size_t>(type), data, size, &keptBytes, &kept))
        return false;
    if (!message->ParsePartialFromArray(kept.data, static_cast<int>(kept.size)))
        return false;
    if (!message->IsInitialized()) {
        rejected().missingFields.log(LogType::Error,
                                     "Can't parse message of type \"%s\" because it is missing required fields: %s\n",
                                     message->GetTypeName().c_str(), message->InitializationErrorString().c_str());
        return false;
    }
    if (!kParserChecksText && carriesText(type))
        checkText(*message);
    return true;
}

namespace {

bool mayHoldText(const google::protobuf::Descriptor* type) {
    using google::protobuf::FieldDescriptor;
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->type() == FieldDescriptor::TYPE_STRING ||
            (field->type() == FieldDescriptor::TYPE_MESSAGE && mayHoldText(field->message_type())))
            return true;
    }
    return false;
}

}  // namespace

// The scan's tables, built once from the schema: one root per type byte, none for a byte that names
// no type. On the heap and never freed: the I/O thread may scan while the process ends.
const UnknownFieldFilter& MessageSerializer::knownFields() {
    static const UnknownFieldFilter* filter = [] {
        std::vector<std::unique_ptr<google::protobuf::Message>> messages;
        std::vector<const google::protobuf::Descriptor*> roots;
        for (int t = 0; t < 256; ++t) {
            messages.emplace_back(newMessageOfType(t));
            roots.push_back(messages.back() ? messages.back()->GetDescriptor() : nullptr);
        }
        return new UnknownFieldFilter(roots);
    }();
    return *filter;
}

// Worked out once from the schema: the frequent messages (ClientUpdate, ObjectUpdate) hold no text,
// and walking their fields would cost more than parsing them.
bool MessageSerializer::carriesText(int type) {
    static const std::bitset<256> textTypes = [] {
        std::bitset<256> types;
        for (int t = 0; t < 256; ++t) {
            std::unique_ptr<google::protobuf::Message> message(newMessageOfType(t));
            types[static_cast<size_t>(t)] = message && mayHoldText(message->GetDescriptor());
        }
        return types;
    }();
    return textTypes[static_cast<size_t>(type)];
}

void MessageSerializer::checkText(const google::protobuf::Message& message) {
    using google::protobuf::FieldDescriptor;
    using google::protobuf::internal::WireFormatLite;
    const google::protobuf::Descriptor* type = message.GetDescriptor();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->is_repeated() || !reflection->HasField(message, field))  // the schema repeats no field
            continue;
        if (field->type() == FieldDescriptor::TYPE_STRING) {
            std::string scratch;
            const std::string& text = reflection->GetStringReference(message, field, &scratch);
            WireFormatLite::VerifyUtf8String(text.data(), static_cast<int>(text.size()), WireFormatLite::PARSE,
                                             field->full_name().c_str());
        } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            checkText(reflection->GetMessage(message, field));
        }
    }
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
