// The links to neighbouring servers: who connects, the near-server login, and what a failed or
// missing link looks like. The neighbours are scripted; the server side runs in this process.
#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <string>

#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Object.pb.h"
#include "Server/RegionHandler.h"
#include "peers/ScriptedNeighbour.h"
#include "support/TestSupport.h"

namespace {

// Three regions in a row; region 0 lists 1 and 2 as neighbours, in that order.
std::string writeConfig(int port1, int port2) {
    std::string path = testsupport::makeTempDir() + "/regions.cfg";
    testsupport::writeFile(path, "3x1x1\n(0,0,0) (300,100,100)\n"
                                 "0 127.0.0.1 1 (0,0,0) (100,100,100) #1 2\n"
                                 "1 127.0.0.1 " + std::to_string(port1) + " (100,0,0) (200,100,100) #0\n"
                                 "2 127.0.0.1 " + std::to_string(port2) + " (200,0,0) (300,100,100) #0\n");
    return path;
}

class NeighbourLinkTest : public ::testing::Test {
protected:
    void startAs(int ownId, const std::string& config) {
        regions->loadRegions(config);
        regions->service = &io;
        regions->myself = regions->getRegion(ownId);
        Network::getInstance()->init(static_cast<short>(testsupport::freePort()), &io);
    }
    // Lets the send step write what was queued and the I/O service carry it out.
    void flush() {
        Network::getInstance()->networkSender->sendMessages();
        io.poll();
        io.restart();
    }
    boost::asio::io_service io;
    RegionHandler* regions = RegionHandler::getInstance();
};

TEST_F(NeighbourLinkTest, LowerIdConnectsAndLogsInAsNearServer) {
    peers::ScriptedNeighbour neighbour(1, 0x10001);
    startAs(0, writeConfig(neighbour.port(), testsupport::freePort()));
    testsupport::StdoutCapture out;
    regions->testConnectionToNearBy(0);
    std::string text = out.text();
    const std::string address = "127.0.0.1:" + std::to_string(neighbour.port());
    EXPECT_NE(text.find("] Attempting to connect to near server (id:1) 127.0.0.1:" +
                        std::to_string(neighbour.port()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] Connected to server(id:1)\n"), std::string::npos) << text;

    Region* r = regions->getRegion(1);
    ASSERT_TRUE(r->getTcpSocket());
    ASSERT_NE(r->getUdpEndpoint(), nullptr);
    EXPECT_EQ(r->getUdpEndpoint()->port(), neighbour.port()) << "the neighbour's datagrams use its game port";

    flush();
    const peers::Record* login = neighbour.waitFor(48, 3);
    ASSERT_NE(login, nullptr);
    const auto& message = login->as<Vemtra::Login>();
    EXPECT_EQ(message.logintype(), 2u);
    EXPECT_EQ(message.serverid(), 0u);
    EXPECT_EQ(message.qport(), Network::getInstance()->myQport);

    // A standing link is left alone (region 2, with nobody listening, is tried again).
    tcpConnectionPtr link = r->getTcpSocket();
    testsupport::StdoutCapture again;
    regions->testConnectionToNearBy(0);
    EXPECT_EQ(again.text().find("(id:1)"), std::string::npos) << again.text();
    EXPECT_EQ(r->getTcpSocket(), link);
    EXPECT_TRUE(link->is_open());
}

TEST_F(NeighbourLinkTest, AFailedConnectIsReportedAndTheNextNeighbourIsStillTried) {
    peers::ScriptedNeighbour second(2, 0x20001);
    int deadPort = testsupport::freePort();
    startAs(0, writeConfig(deadPort, second.port()));
    testsupport::StdoutCapture out;
    regions->testConnectionToNearBy(0);
    std::string text = out.text();
    EXPECT_NE(text.find("] Could not connect to 127.0.0.1:" + std::to_string(deadPort) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("] Exception: "), std::string::npos) << text;
    Region* dead = regions->getRegion(1);
    EXPECT_FALSE(dead->getTcpSocket());
    EXPECT_EQ(dead->getUdpEndpoint(), nullptr);
    EXPECT_TRUE(regions->getRegion(2)->getTcpSocket()) << "one unreachable neighbour must not block the others";
}

TEST_F(NeighbourLinkTest, HigherIdWaitsForTheLinkAndReportsItMissing) {
    int port0 = testsupport::freePort();
    startAs(1, writeConfig(port0, testsupport::freePort()));
    regions->getRegion(0)->port = std::to_string(port0);
    testsupport::StdoutCapture out;
    regions->testConnectionToNearBy(1);
    EXPECT_NE(out.text().find("] Missing connection from 0 127.0.0.1:" + std::to_string(port0) + "\n"),
              std::string::npos)
        << out.text();
    EXPECT_FALSE(regions->getRegion(0)->getTcpSocket()) << "the higher id never connects";
}

}  // namespace
