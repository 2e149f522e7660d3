/*
 * Checks what a CommEndpoint holds and how it shares its TCP connection. The fixture builds a
 * client endpoint on the server side of a loopback pair, as a login leaves it. Copies made with
 * copyFromOther or getEndpointCopy hold the same connection object. Resetting an endpoint or
 * destroying a copy leaves that connection open. Only deleteTcpSocket closes it, and then for
 * every holder. stillCarriesBytes proves a connection is open end to end by sending a probe
 * through it.
 */
#include "Common/Network/CommEndpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/LoopbackPair.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::udp;

// A fixed address, so copies can be compared with it by value.
const udp::endpoint kClientUdp(boost::asio::ip::make_address_v4("127.0.0.1"), 40001);

// A client endpoint as a login leaves it: its connection, a UDP address, a qport.
class CommEndpointTest : public ::testing::Test {
protected:
    CommEndpointTest() : client(CommEndpointTypes::ClientEndpoint) {
        // Set here so the tests can check that copies carry it over and reset keeps it.
        client.qport = 0x20001;
        client.temphost = "10.0.0.9";
        // The endpoint already has a socket from here on, so a second setTcpSocket in a test
        // counts as setting it twice.
        client.setTcpSocket(pair.server);
        client.setUdpEndpoint(kClientUdp);
    }

    // True while bytes written on the endpoint's connection still reach the other side.
    bool stillCarriesBytes(CommEndpoint& endpoint) {
        static const std::string probe = "probe";
        bool written = false;
        endpoint.getTcpSocket()->write(boost::asio::buffer(probe),
                                       [&](const boost::system::error_code& e, std::size_t) { written = !e; });
        // The earlier run returned once it ran out of work, so the service must be restarted
        // before the write's handler can run.
        pair.io.restart();
        pair.io.run();
        // The write must succeed and the probe must arrive whole within 2 seconds at the other
        // end.
        return written && testnet::readFor(pair.client->socket(), probe.size(), 2.0) == probe;
    }

    // Connections must not outlive their I/O service, so both pairs come before the endpoint.
    testnet::LoopbackPair pair;
    // A second connection, to replace the first in the set-twice test.
    testnet::LoopbackPair other;
    CommEndpoint client;
};

TEST_F(CommEndpointTest, NewEndpointHasNoAddressNoConnectionAndQportZero) {
    CommEndpoint fresh(CommEndpointTypes::Unknown);
    EXPECT_EQ(fresh.endpointType, CommEndpointTypes::Unknown);
    EXPECT_EQ(fresh.qport, 0u);
    EXPECT_EQ(fresh.temphost, "");
    EXPECT_FALSE(fresh.getTcpSocket());
    EXPECT_EQ(fresh.getUdpEndpoint(), nullptr);
    // The address field keeps its default all-zero value even though getUdpEndpoint reports no
    // address.
    EXPECT_EQ(fresh.udpEndpoint, udp::endpoint(boost::asio::ip::address_v4(), 0));
}

TEST_F(CommEndpointTest, CopiesShareTheConnectionAndLeaveTemphostAlone) {
    CommEndpoint player(CommEndpointTypes::Unknown);
    player.temphost = "kept";
    player.copyFromOther(&client);
    EXPECT_EQ(player.endpointType, CommEndpointTypes::ClientEndpoint);
    EXPECT_EQ(player.qport, 0x20001u);
    EXPECT_EQ(player.temphost, "kept");
    // The copy holds the same connection object, compared by pointer.
    EXPECT_EQ(player.getTcpSocket().get(), pair.server.get());
    ASSERT_NE(player.getUdpEndpoint(), nullptr);
    EXPECT_EQ(*player.getUdpEndpoint(), kClientUdp);

    std::unique_ptr<CommEndpoint> watcher(client.getEndpointCopy());
    EXPECT_EQ(watcher->endpointType, CommEndpointTypes::ClientEndpoint);
    EXPECT_EQ(watcher->qport, 0x20001u);
    // Unlike copyFromOther, which kept "kept", getEndpointCopy leaves temphost empty.
    EXPECT_EQ(watcher->temphost, "");
    EXPECT_EQ(watcher->getTcpSocket().get(), pair.server.get());
    ASSERT_NE(watcher->getUdpEndpoint(), nullptr);
    EXPECT_EQ(*watcher->getUdpEndpoint(), kClientUdp);
    EXPECT_NE(watcher->getUdpEndpoint(), client.getUdpEndpoint());  // its own copy of the address
}

TEST_F(CommEndpointTest, ResetAndDestroyingACopyNeverCloseTheConnection) {
    std::unique_ptr<CommEndpoint> watcher(client.getEndpointCopy());
    // Stamped at 0, so the check after the reset proves the reset stamped it again.
    pair.server->markUnbound(0);
    const uint64_t beforeReset = connectionClockMs();
    client.resetEndpoint(CommEndpointTypes::Unknown);
    // Left open, perhaps held by nobody: the idle check counts its time from the reset.
    EXPECT_GE(pair.server->unboundSinceMs(), beforeReset);
    EXPECT_EQ(client.endpointType, CommEndpointTypes::Unknown);
    // The reset clears the connection and the address but keeps qport and temphost.
    EXPECT_EQ(client.qport, 0x20001u);
    EXPECT_EQ(client.temphost, "10.0.0.9");
    EXPECT_FALSE(client.getTcpSocket());
    EXPECT_EQ(client.getUdpEndpoint(), nullptr);
    EXPECT_TRUE(pair.server->is_open());
    EXPECT_TRUE(stillCarriesBytes(*watcher));

    {
        CommEndpoint temporary(CommEndpointTypes::Unknown);
        temporary.copyFromOther(watcher.get());
    }
    EXPECT_TRUE(stillCarriesBytes(*watcher));
}

TEST_F(CommEndpointTest, SecondSocketIsReportedAndReplacesTheFirstWhichStaysOpen) {
    testsupport::StdoutCapture out;
    client.setTcpSocket(other.server);
    std::string text = out.text();
    // The message is matched from the closing bracket on, so whatever comes before it does not
    // matter.
    EXPECT_NE(text.find("] Error tcp socket is getting set twice\n"), std::string::npos) << text;
    EXPECT_EQ(client.getTcpSocket().get(), other.server.get());
    EXPECT_TRUE(pair.server->is_open());

    testsupport::StdoutCapture quiet;
    CommEndpoint fresh(CommEndpointTypes::Unknown);
    // This connection is already held by the fixture's client, but this endpoint has none of its
    // own yet, so nothing is reported.
    fresh.setTcpSocket(pair.server);
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(CommEndpointTest, DeleteTcpSocketClosesTheConnectionForEveryCopy) {
    std::unique_ptr<CommEndpoint> copy(client.getEndpointCopy());
    client.deleteTcpSocket();
    EXPECT_FALSE(client.getTcpSocket());
    // The copy still holds the connection object, but it is closed.
    EXPECT_FALSE(copy->getTcpSocket()->is_open());
    // The other side sees the end of the stream.
    bool closed = false;
    EXPECT_EQ(testnet::readFor(pair.client->socket(), 1, 2.0, &closed), "");
    EXPECT_TRUE(closed);

    // With no socket left, a second delete does nothing, as it does on an endpoint that never had
    // one.
    client.deleteTcpSocket();  // nothing left to delete
    CommEndpoint none(CommEndpointTypes::Unknown);
    none.deleteTcpSocket();
    EXPECT_FALSE(none.getTcpSocket());
}

}  // namespace
