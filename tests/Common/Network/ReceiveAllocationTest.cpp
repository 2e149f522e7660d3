// Heap allocations of the receive path: the packet receiver's handling of one datagram on the I/O
// thread may allocate the events and their messages (sub-messages included), and nothing else.
//
// The allocations are counted by the test support's allocation counter, which replaces the global
// operator new for the whole program: so this is a program of its own.
#include "Common/Network/AbstractPacketReceiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Object.pb.h"
#include "peers/PeerFraming.h"
#include "support/AllocationCounter.h"
#include "support/SampleMessages.h"

namespace {

using boost::asio::ip::udp;

// What parsing one received copy of `message` allocates: the message and its sub-messages.
uint64_t allocationsOfParsing(const google::protobuf::Message& message) {
    std::string payload = message.SerializeAsString();
    uint64_t before = testsupport::allocationsOfThisThread();
    std::unique_ptr<google::protobuf::Message> parsed(message.New());
    EXPECT_TRUE(parsed->ParseFromString(payload));
    return testsupport::allocationsOfThisThread() - before;
}

struct DatagramCase {
    const char* name;
    const google::protobuf::Message* message;  // every frame of the datagram carries it
    int frames;
};

// The server's receiver on a UDP socket of its own. The handler is called directly with a socket
// that is not open, so it starts no receive: what it allocates is the datagram's handling alone.
TEST(ReceiveAllocation, ADatagramAllocatesOnlyItsEventsAndTheirMessages) {
    boost::asio::io_service io;
    udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    Network::getInstance()->udp_socket = &socket;
    AbstractPacketReceiver receiver(&io);
    receiver.sender_endpoint_ = udp::endpoint(boost::asio::ip::address_v4::loopback(), 40000);
    udp::socket notOpen(io);
    const boost::system::error_code ok;

    const Vemtra::ClientUpdate steering = testsupport::sampleClientUpdate();
    const Vemtra::ObjectUpdate update = testsupport::sampleObjectUpdate((uint64_t{1} << 32) | 1000);
    const std::vector<DatagramCase> cases = {
        {"one ClientUpdate, as a client sends it", &steering, 1},
        {"a full packet of ObjectUpdates, as a neighbour sends it", &update, 24},
    };
    uint8_t host = 1;
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A source of its own for each case: one source holds only its share of the ring, and the
        // ring is emptied here by hand, not by a drain that would give the share back.
        receiver.sender_endpoint_ =
            udp::endpoint(boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{{127, 0, 0, host++}}), 40000);
        std::string frames;
        for (int i = 0; i < c.frames; ++i)
            frames += peers::frameOf(*c.message);
        const std::string datagram = peers::datagramOf(0x10002, frames);
        const uint64_t perMessage = allocationsOfParsing(*c.message);
        ASSERT_GE(perMessage, 1u);

        // The first datagram creates what lives on (the counters' singleton and the like).
        receiver.handleUDPReceive(ok, datagram.data(), datagram.size(), &notOpen);
        receiver.udp_buffer1_.clear();

        const int datagrams = 100;
        uint64_t before = testsupport::allocationsOfThisThread();
        for (int i = 0; i < datagrams; ++i)
            receiver.handleUDPReceive(ok, datagram.data(), datagram.size(), &notOpen);
        uint64_t made = testsupport::allocationsOfThisThread() - before;

        // Every frame was parsed and queued, so the count covers the whole path.
        ASSERT_EQ(receiver.udp_buffer1_.size(), static_cast<size_t>(datagrams * c.frames));
        EXPECT_EQ(receiver.udp_buffer1_.back()->messageType, peers::frameTypeOf(*c.message));
        // One allocation per event (the event and its reference count together) and the message's own.
        EXPECT_LE(made, static_cast<uint64_t>(datagrams) * c.frames * (1 + perMessage))
            << "per datagram: " << static_cast<double>(made) / datagrams << ", per message: " << perMessage;
        receiver.udp_buffer1_.clear();
    }
}

}  // namespace
