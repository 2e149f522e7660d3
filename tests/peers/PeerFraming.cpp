/*
 * Encodes and decodes the test peers' frames: frameOf and datagramOf build bytes to send,
 * FrameBuffer cuts received bytes into Frames, and parseFrame turns a Frame into a protobuf
 * message. One type table serves both directions, so frameTypeOf and parseFrame agree on every
 * type they know.
 */
#include "peers/PeerFraming.h"

#include <google/protobuf/descriptor.h>

#include <map>
#include <stdexcept>

namespace peers {

namespace {

// Frame type -> message name, the one table of this codec.
const std::map<uint8_t, std::string>& typeNames() {
    // Built once on first use and never freed; these 14 entries are the only types frameTypeOf can
    // name and parseFrame can decode.
    static const auto* names = new std::map<uint8_t, std::string>{
        {LogoutFrame, "Logout"},
        {ObjectInfoFrame, "ObjectInfo"},
        {ObjectUpdateFrame, "ObjectUpdate"},
        {ObjectDestroyFrame, "ObjectDestroy"},
        {ClientUpdateFrame, "ClientUpdate"},
        {WelcomeFrame, "Welcome"},
        {LoginFrame, "Login"},
        {ServerWelcomeFrame, "ServerWelcome"},
        {ConnectToNearByFrame, "ConnectToNearBy"},
        {TransferControlFrame, "TransferControl"},
        {CoordinatorWelcomeFrame, "CoordinatorWelcome"},
        {TransferPlayerToFrame, "TransferPlayerTo"},
        {PingFrame, "Ping"},
        {PongFrame, "Pong"},
    };
    return *names;
}

}  // namespace

uint16_t readLe16(const char* bytes) {
    // Bytes go through unsigned char so that a byte above 127 adds its value, not a negative one;
    // the bytes 45 and 1 read as 45 + 256 = 301.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint16_t>(b[0] + 256 * b[1]);
}

uint32_t readLe32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return b[0] + 256u * b[1] + 65536u * b[2] + 16777216u * b[3];
}

uint8_t frameTypeOf(const google::protobuf::Message& message) {
    // A linear search by the descriptor's short name; a class absent from the table throws instead
    // of getting a type.
    for (const auto& entry : typeNames())
        if (message.GetDescriptor()->name() == entry.second)
            return entry.first;
    throw std::invalid_argument(message.GetTypeName() + " never travels in a frame of its own");
}

std::string frameOf(const google::protobuf::Message& message) { return frameOf(frameTypeOf(message), message); }

std::string frameOf(uint8_t type, const google::protobuf::Message& message) {
    std::string payload;
    message.SerializePartialToString(&payload);
    // The length counts the type byte too, so 65534 payload bytes give 65535, the most 16 bits
    // hold; a 300-byte payload gives 301, written as 45 then 1.
    if (payload.size() > 65534)
        throw std::length_error("payload too long for a frame");
    size_t length = payload.size() + 1;
    std::string frame;
    frame += static_cast<char>(length % 256);
    frame += static_cast<char>(length / 256);
    frame += static_cast<char>(type);
    return frame + payload;
}

std::string datagramOf(uint32_t qport, const std::string& frames) {
    std::string datagram;
    // Low byte first: qport 0x01020304 becomes the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        datagram += static_cast<char>((qport >> (8 * i)) % 256);
    return datagram + frames;
}

Received parseFrame(const Frame& frame) {
    Received received;
    received.type = frame.type;
    auto name = typeNames().find(frame.type);
    if (name == typeNames().end())
        return received;
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("Vemtra." + name->second);
    std::shared_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    if (message->ParseFromString(frame.payload))
        received.message = message;
    return received;
}

bool FrameBuffer::next(Frame& frame) {
    if (bytes_.size() < 2)
        return false;
    size_t length = readLe16(bytes_.data());
    // A zero length stays at the front, so every later call returns false until stalled reports
    // it; a length of 301 waits for 303 bytes.
    if (length == 0 || bytes_.size() < 2 + length)
        return false;
    frame.type = static_cast<uint8_t>(bytes_[2]);
    frame.payload = bytes_.substr(3, length - 1);
    bytes_.erase(0, 2 + length);
    return true;
}

bool FrameBuffer::stalled() const { return bytes_.size() >= 2 && readLe16(bytes_.data()) == 0; }

std::vector<Frame> framesOf(const std::string& datagram, size_t* droppedBytes) {
    FrameBuffer buffer;
    buffer.append(datagram);
    std::vector<Frame> frames;
    Frame frame;
    while (buffer.next(frame))
        frames.push_back(frame);
    // Whatever next could not take, a partial frame or everything from a zero length on, counts as
    // dropped.
    if (droppedBytes)
        *droppedBytes = buffer.pending();
    return frames;
}

}  // namespace peers
