#include "Common/Network/Network.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/system/system_error.hpp>

namespace {

using boost::asio::ip::udp;

// The UDP socket is bound first: a game port that another socket already holds for UDP stops the
// start with the library's error before any sender, dispatcher or receiver exists, so start-up can
// report it and end instead of running half made.
TEST(NetworkInit, APortTakenForUdpRaisesTheErrorBeforeAnythingElseIsMade) {
    boost::asio::io_service io;
    udp::socket holder(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const unsigned short port = holder.local_endpoint().port();
    Network* net = Network::getInstance();
    try {
        net->init(static_cast<short>(port), &io);
        ADD_FAILURE() << "init took UDP port " << port << ", which is held";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::address_in_use) << e.what();
    }
    EXPECT_EQ(net->serverMessageSender, nullptr);
    EXPECT_EQ(net->watcherManager, nullptr);
    EXPECT_EQ(net->messageDispatcher, nullptr);
    EXPECT_EQ(net->packetReceiver, nullptr);
    EXPECT_EQ(net->clientMessageSender, nullptr);
    EXPECT_EQ(net->networkSender, nullptr);
    EXPECT_EQ(net->myQport, 0xFFFFFFFFu);
}

}  // namespace
