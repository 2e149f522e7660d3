/*
 * Tests for NetworkEvent: its empty state, the UDP source setter, replacing its TCP socket, the
 * diagnostic names of event and message types, the little-endian byte helpers, release of a shared
 * event across threads, and the memory it counts against limits. Each test makes its own events,
 * so no state passes between them; only standard output is captured, while a socket is set.
 */
#include "Common/Network/NetworkEvent.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Common/Network/LoopbackPair.h"
#include "Object.pb.h"
#include "support/TestSupport.h"

namespace {

TEST(NetworkEvent, NewEventCarriesNothing) {
    NetworkEvent event;
    EXPECT_EQ(event.qport, 0u);
    EXPECT_FALSE(event.message);
    EXPECT_FALSE(event.getTcpSocket());
    // The getter reports no source until one is set, while the field itself already holds the
    // any-address with port 0, so only the getter tells an unset source from a set one.
    EXPECT_EQ(event.getUdpEndpoint(), nullptr);
    EXPECT_EQ(event.udpEndpoint, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(), 0));

    boost::asio::ip::udp::endpoint source(boost::asio::ip::make_address_v4("127.0.0.1"), 5000);
    event.setUdpEndpoint(source);
    ASSERT_NE(event.getUdpEndpoint(), nullptr);
    EXPECT_EQ(*event.getUdpEndpoint(), source);
}

TEST(NetworkEvent, SecondSocketIsReportedAndStored) {
    testnet::LoopbackPair first;
    testnet::LoopbackPair second;
    NetworkEvent event;
    // The capture gathers what is printed while it lives: setting a first socket must print
    // nothing.
    testsupport::StdoutCapture quiet;
    event.setTcpSocket(first.server);
    EXPECT_EQ(quiet.text(), "");

    testsupport::StdoutCapture out;
    // Replacing a socket prints the reset error but still stores the new socket.
    event.setTcpSocket(second.server);
    std::string text = out.text();
    EXPECT_NE(text.find("] Error socket is reset\n"), std::string::npos) << text;
    EXPECT_EQ(event.getTcpSocket().get(), second.server.get());
    // The replaced socket is only let go, not closed.
    EXPECT_TRUE(first.server->is_open());
}

TEST(NetworkEvent, NamesForDiagnostics) {
    const struct {
        int value;
        const char* name;
    } eventNames[] = {{0, "Message"}, {1, "NewConnection"}, {2, "ClosedConnection"},
                      {3, "Unknown Event Type"}, {-1, "Unknown Event Type"}};
    // Values outside the named range, such as 3 or -1, get the fallback name rather than failing.
    for (const auto& c : eventNames)
        EXPECT_STREQ(getEventTypeString(static_cast<EventTypes::EventTypes>(c.value)), c.name) << c.value;

    const struct {
        int value;
        const char* name;
    } messageNames[] = {{41, "Unknown Message Type"}, {42, "Logout"},          {43, "ObjectInfo"},
                        {44, "ObjectUpdate"},         {45, "ObjectDestroy"},   {46, "ClientUpdate"},
                        {47, "Welcome"},              {48, "Login"},           {49, "ServerWelcome"},
                        {50, "ConnectToNearBy"},      {51, "TransferControl"}, {52, "Unknown Message Type"},
                        {55, "Unknown Message Type"}, {0, "Unknown Message Type"}};
    // Only 42 to 51 have names; 41 and 52 just outside the range, a gap value 55 and 0 all get the
    // fallback.
    for (const auto& c : messageNames)
        EXPECT_STREQ(getMessageTypeString(static_cast<MessageTypes::MessageType>(c.value)), c.name) << c.value;
}

TEST(NetworkEvent, LittleEndianHelpersAreIndependentOfTheHost) {
    const struct {
        uint32_t value;
        const char bytes[4];
    } words[] = {{0x00030001u, {1, 0, 3, 0}},
                 {0x10001u, {1, 0, 1, 0}},
                 {0xFFFFFF80u, {'\x80', '\xff', '\xff', '\xff'}},
                 {0x80000001u, {1, 0, 0, '\x80'}}};
    // Bytes go least significant first on any host: 0x00030001 is written as 1, 0, 3, 0; the 0x80
    // and 0xFF bytes check that a high bit in a char is read back without spreading into the upper
    // bytes.
    for (const auto& c : words) {
        char out[4];
        put_le32(out, c.value);
        EXPECT_EQ(std::string(out, 4), std::string(c.bytes, 4)) << std::hex << c.value;
        EXPECT_EQ(get_le32(c.bytes), c.value) << std::hex << c.value;
    }
    const struct {
        uint16_t value;
        const char bytes[2];
    } halves[] = {{5, {5, 0}}, {0x0105, {5, 1}}, {0xFFFF, {'\xff', '\xff'}}, {0x80FF, {'\xff', '\x80'}}};
    for (const auto& c : halves) {
        char out[2];
        put_le16(out, c.value);
        EXPECT_EQ(std::string(out, 2), std::string(c.bytes, 2)) << c.value;
        EXPECT_EQ(get_le16(c.bytes), c.value) << c.value;
    }
}

// An event handed between threads through several pointers is destroyed once, with its message,
// when the last of them lets go. (Under the address sanitizer a double free or a leak fails the run.)
TEST(NetworkEventThreads, LastReleaseOnEitherThreadFreesEventAndMessageOnce) {
    // Two hundred rounds give the two threads many chances to race for the last release.
    for (int round = 0; round < 200; ++round) {
        networkEventPtr event(new NetworkEvent);
        auto* login = new Vemtra::Login;
        login->set_name(std::string(100, 'n'));
        event->message.reset(login);
        boost::weak_ptr<NetworkEvent> watch(event);

        std::list<networkEventPtr> parsed{event};
        std::vector<networkEventPtr> queue{event};
        // Once the original pointer is dropped, only the list, cleared on the other thread, and
        // the handler taken from the queue hold the event, so either may free it.
        event.reset();
        std::thread ioThread([&parsed] { parsed.clear(); });
        networkEventPtr handler = queue.front();
        queue.clear();
        handler.reset();
        ioThread.join();
        // An expired weak pointer shows the event was destroyed once its last owner let go.
        EXPECT_TRUE(watch.expired());
    }
}

// What an event counts against the receiver's limits beside its wire bytes covers at least the
// event itself and an empty message of any class of the protocol, as the protobuf library counts a
// message's memory: so a frame of a few bytes counts for what it makes the server hold.
TEST(NetworkEvent, ItsObjectsShareCoversTheEventAndAnEmptyMessageOfEveryClass) {
    const google::protobuf::FileDescriptor* protocol = Vemtra::Ping::descriptor()->file();
    // A floor on the class count keeps the loop from passing with nothing to check.
    ASSERT_GE(protocol->message_type_count(), 14);
    for (int i = 0; i < protocol->message_type_count(); ++i) {
        const google::protobuf::Descriptor* byClass = protocol->message_type(i);
        SCOPED_TRACE(byClass->full_name());
        std::unique_ptr<google::protobuf::Message> empty(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(byClass)->New());
        NetworkEvent event;
        // Setting wireBytes to 3 lets the subtraction leave only what is counted beside the wire
        // bytes.
        event.wireBytes = 3;
        EXPECT_GE(event.heldBytes() - event.wireBytes, sizeof(NetworkEvent) + empty->SpaceUsedLong());
    }
}

}  // namespace
