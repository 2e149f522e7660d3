// Heap allocations of the receive path: the packet receiver's handling of one datagram on the I/O
// thread may allocate the events and their messages (sub-messages included), and nothing else.
//
// This program replaces the global operator new to count the allocations of each thread, so it is a
// program of its own.
#include "Common/Network/AbstractPacketReceiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Object.pb.h"
#include "peers/PeerFraming.h"

namespace {

thread_local uint64_t allocations = 0;

void* allocate(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t size) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}

}  // namespace

// Every plain form is replaced, the nothrow ones too, so that each allocation is freed by the
// matching replaced delete. The aligned forms stay the library's, paired with its own deletes.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using boost::asio::ip::udp;

Vemtra::ClientUpdate clientUpdate() {
    Vemtra::ClientUpdate update;
    Vemtra::Orientation* o = update.mutable_orientation();
    o->set_w(0.92f);
    o->set_x(0.0f);
    o->set_y(0.38f);
    o->set_z(0.0f);
    update.set_boosterson(0x1 | 0x8);
    update.set_latency_serial_num(4711);
    return update;
}

Vemtra::ObjectUpdate objectUpdate(uint64_t id) {
    Vemtra::ObjectUpdate update;
    update.set_id(id);
    update.set_timestamp(1234567890u);
    Vemtra::Position* p = update.mutable_position();
    p->set_x(-312.25f);
    p->set_y(-87.5f);
    p->set_z(640.125f);
    Vemtra::Orientation* o = update.mutable_orientation();
    o->set_w(0.5f);
    o->set_x(0.5f);
    o->set_y(-0.5f);
    o->set_z(0.5f);
    update.set_latency_serial_num(4711);
    return update;
}

// What parsing one received copy of `message` allocates: the message and its sub-messages.
uint64_t allocationsOfParsing(const google::protobuf::Message& message) {
    std::string payload = message.SerializeAsString();
    uint64_t before = allocations;
    std::unique_ptr<google::protobuf::Message> parsed(message.New());
    EXPECT_TRUE(parsed->ParseFromString(payload));
    return allocations - before;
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

    const Vemtra::ClientUpdate steering = clientUpdate();
    const Vemtra::ObjectUpdate update = objectUpdate((uint64_t{1} << 32) | 1000);
    const std::vector<DatagramCase> cases = {
        {"one ClientUpdate, as a client sends it", &steering, 1},
        {"a full packet of ObjectUpdates, as a neighbour sends it", &update, 24},
    };
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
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
        uint64_t before = allocations;
        for (int i = 0; i < datagrams; ++i)
            receiver.handleUDPReceive(ok, datagram.data(), datagram.size(), &notOpen);
        uint64_t made = allocations - before;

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
