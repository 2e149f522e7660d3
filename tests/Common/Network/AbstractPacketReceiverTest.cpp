#include "Common/Network/AbstractPacketReceiver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/weak_ptr.hpp>
#include <google/protobuf/unknown_field_set.h>

#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSenderTestSupport.h"
#include "Common/Network/Network.h"
#include "Common/Network/PacketReceiverFixture.h"
#include "Common/Network/Sender.h"
#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"
#include "support/TestSupport.h"

namespace {
using namespace receivertest;

// ------------------------------------------------------------------------------------------------
// Datagrams

struct DatagramCase {
    const char* name;
    std::string bytes;                  // the datagram as sent
    std::vector<uint64_t> destroyedIds;  // the events it gives, by the ObjectDestroy ids in it
    std::vector<std::string> lines;      // what it prints
};

TEST_F(PacketReceiverTest, EachDatagramGivesItsCompleteFramesAndReceptionGoesOn) {
    const uint32_t qport = 0x30002;
    std::string two = destroyFrame(1) + destroyFrame(2);
    std::string half = destroyFrame(3).substr(0, 3);
    std::string badType = std::string("\x02\x00\x07\x00", 4);
    const std::vector<DatagramCase> cases = {
        {"only the qport", peers::datagramOf(qport, ""), {}, {}},
        {"shorter than the qport", std::string("\x02\x00\x03", 3), {}, {"Argh execption in handle udp recive error\n"}},
        {"empty", std::string(), {}, {"Argh execption in handle udp recive error\n"}},
        {"two frames and half a frame",
         peers::datagramOf(qport, two + half),
         {1, 2},
         {"Error has leftovers after UDP 3 of " + std::to_string(two.size() + 3) + " - "}},
        {"a frame of unknown type between two good ones",
         peers::datagramOf(qport, destroyFrame(1) + badType + destroyFrame(2)),
         {1, 2},
         {"Unknown message type received (type byte: 0x7)", "Error in deserializing of message\n"}},
        {"a frame that does not parse between two good ones",
         peers::datagramOf(qport, destroyFrame(1) + std::string("\x01\x00\x2d", 3) + destroyFrame(2)),
         {1, 2},
         {"Error in parseing message", "Error in deserializing of message\n"}},
        {"a frame length of 0 after a good frame",
         peers::datagramOf(qport, destroyFrame(1) + std::string("\x00\x00", 2) + destroyFrame(2)),
         {1},
         {"Error has leftovers after UDP"}},
        {"a frame running past the end",
         peers::datagramOf(qport, std::string("\xff\xff\x2d\x08", 4)),
         {},
         {"Error has leftovers after UDP 4 of 4 - "}},
        {"a Pong", peers::datagramOf(qport, std::string("\x03\x00\x37\x08\x05", 5)), {}, {}},
        // The cut frame's bytes are printed escaped: they cannot end the line, forge another one or
        // reach the terminal as an escape code.
        {"a cut frame holding a line break, a backslash and an escape code",
         peers::datagramOf(qport, destroyFrame(1) + std::string("\x40\x00\x2d", 3) + "evil\nid:0:[1] forged\\ \x1b[2J"),
         {1},
         {"Error has leftovers after UDP 29 of 34 - @\\x00-evil\\x0aid:0:[1] forged\\x5c \\x1b[2J\n"}},
    };
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::StdoutCapture out;
        // Every case is followed by a good datagram: reception must go on after any input.
        deliver({c.bytes, peers::datagramOf(qport, destroyFrame(99))});
        std::string text = out.text();

        std::vector<networkEventPtr> events = drain();
        std::vector<uint64_t> ids;
        for (const networkEventPtr& e : events) {
            ids.push_back(destroyedId(e));
            EXPECT_EQ(e->qport, qport);
            ASSERT_NE(e->getUdpEndpoint(), nullptr);
            EXPECT_EQ(*e->getUdpEndpoint(), udp::endpoint(boost::asio::ip::address_v4::loopback(), client.port()));
            EXPECT_FALSE(e->getTcpSocket());
        }
        std::vector<uint64_t> expected = c.destroyedIds;
        expected.push_back(99);
        EXPECT_EQ(ids, expected);
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << text;
        if (c.lines.empty()) {
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(PacketReceiverTest, DatagramsAreCountedWithTheirQport) {
    Logger* logger = Logger::getInstance();
    uint64_t bytesBefore = logger->bandwidth[CS_UDP_RCVD];
    uint64_t packagesBefore = logger->packages[CS_UDP_RCVD];
    std::string datagram = peers::datagramOf(7, destroyFrame(1));
    deliver({datagram, std::string("\x01", 1)});
    EXPECT_EQ(logger->packages[CS_UDP_RCVD], packagesBefore + 2);
    EXPECT_EQ(logger->bandwidth[CS_UDP_RCVD], bytesBefore + datagram.size() + 1);
}

TEST_F(PacketReceiverTest, PingIsAnsweredAtOnceWithABarePongToItsSourcePort) {
    Vemtra::Ping ping;
    ping.set_ping_serial_num(7);
    // A second client on another port: the answer must go to the datagram's own source.
    peers::UdpLink other;
    uint64_t before = udpReceived();
    other.sendTo(port(), peers::datagramOf(0x10002, peers::frameOf(ping)));
    ASSERT_TRUE(runUntil([&] { return udpReceived() == before + 1; }));

    std::string reply;
    ASSERT_TRUE(other.receive(reply, 2));
    EXPECT_EQ(reply, std::string("\x03\x00\x37\x08\x07", 5));
    EXPECT_FALSE(client.receive(reply, 0.1));
    EXPECT_TRUE(drain().empty());
}

TEST_F(PacketReceiverTest, FramesAfterAPingInTheSameDatagramAreStillQueued) {
    Vemtra::Ping ping;
    ping.set_ping_serial_num(1);
    deliver({peers::datagramOf(5, destroyFrame(1) + peers::frameOf(ping) + destroyFrame(2))});
    std::string reply;
    EXPECT_TRUE(client.receive(reply, 2));
    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(destroyedId(events[0]), 1u);
    EXPECT_EQ(destroyedId(events[1]), 2u);
}

// A datagram packed with Pings brings back one Pong, for its first Ping: answering each would make
// the server a reflector that multiplies a forged sender's traffic a hundredfold.
TEST_F(PacketReceiverTest, ADatagramOfFourHundredPingsBringsBackOnePongForItsFirst) {
    std::string pings = pingFrame(7);
    for (uint32_t i = 1; i < 400; ++i)
        pings += pingFrame(i % 100 + 1);
    const std::string datagram = peers::datagramOf(5, pings + destroyFrame(1));
    ASSERT_LE(datagram.size(), static_cast<size_t>(AbstractPacketReceiver::max_length));
    testsupport::StdoutCapture out;
    deliver({datagram});

    std::string reply;
    ASSERT_TRUE(client.receive(reply, 2));
    EXPECT_EQ(reply, std::string("\x03\x00\x37\x08\x07", 5));
    int more = 0;
    while (client.receive(reply, 0.3))
        ++more;
    EXPECT_EQ(more, 0) << "Pongs beyond the first";
    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 1u) << "no Ping is queued, the frame after them is";
    EXPECT_EQ(destroyedId(events[0]), 1u);
    EXPECT_EQ(out.text(), "");
}

// A socket without room for the Pong drops it, silently, and the rest of its datagram is handled as
// usual; the next Ping is answered again.
TEST_F(PacketReceiverTest, APongTheSocketHasNoRoomForIsDroppedAndTheDatagramHandledOn) {
    for (const boost::system::error_code refusal : {boost::system::error_code(boost::asio::error::would_block),
                                                    boost::system::error_code(boost::asio::error::no_buffer_space)}) {
        SCOPED_TRACE(refusal.message());
        testsupport::StdoutCapture out;
        {
            ScriptedPongSend noRoom(refusal);
            deliver({peers::datagramOf(5, destroyFrame(1) + pingFrame(3) + destroyFrame(2))});
            EXPECT_EQ(noRoom.calls(), 1);
        }
        std::vector<uint64_t> ids;
        for (const networkEventPtr& e : drain())
            ids.push_back(destroyedId(e));
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(out.text(), "");
        std::string reply;
        EXPECT_FALSE(client.receive(reply, 0.1)) << "the refused Pong went out";

        deliver({peers::datagramOf(5, pingFrame(4))});
        ASSERT_TRUE(client.receive(reply, 2));
        EXPECT_EQ(reply, std::string("\x03\x00\x37\x08\x04", 5));
    }
}

std::atomic<uint64_t> fakeMs{1786000000000ull};
uint64_t fakeNow() { return fakeMs; }

// A Pong is handled where it stands in its datagram: its serial goes to the latency ring, which
// measures the time since that ping was sent, and it is never queued.
TEST_F(PacketReceiverTest, APongFeedsTheLatencyRingAndIsNeverQueued) {
    Timer::setMonotonicSourceForTest(&fakeNow);
    Logger* logger = Logger::getInstance();
    logger->sending_latency_serial(7, boost::asio::ip::address_v4::loopback());  // the client's address
    fakeMs += 42;
    Vemtra::Pong pong;
    pong.set_ping_serial_num(7);
    Vemtra::Pong unknown;
    unknown.set_ping_serial_num(12345);
    testsupport::StdoutCapture out;
    deliver({peers::datagramOf(5, destroyFrame(1) + peers::frameOf(pong) + destroyFrame(2))});
    EXPECT_EQ(logger->lastLatency.load(), 42u);

    fakeMs += 100;
    deliver({peers::datagramOf(5, peers::frameOf(unknown))});
    EXPECT_EQ(logger->lastLatency.load(), 42u) << "a serial never sent measures nothing";

    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(destroyedId(events[0]), 1u);
    EXPECT_EQ(destroyedId(events[1]), 2u);
    EXPECT_EQ(out.text(), "");
}

// A Pong that cannot be sent ends the handling of its datagram: the events before the Ping stay
// queued, those after it are dropped, and the next datagram is received as usual. (With its
// sending side shut down, the socket still receives but every send fails.)
TEST_F(PacketReceiverTest, AFailedPongSendDropsTheRestOfItsDatagramAndReceptionGoesOn) {
    ASSERT_NE(::shutdown(socket.native_handle(), SHUT_WR), 0) << "an unconnected socket reports ENOTCONN";
    Vemtra::Ping ping;
    ping.set_ping_serial_num(3);
    testsupport::StdoutCapture out;
    deliver({peers::datagramOf(5, destroyFrame(1) + peers::frameOf(ping) + destroyFrame(2)),
             peers::datagramOf(5, destroyFrame(99))});
    std::string text = out.text();
    EXPECT_EQ(countOf(text, "] Argh execption in handle udp recive error\n"), 1u) << text;

    std::vector<uint64_t> ids;
    for (const networkEventPtr& e : drain())
        ids.push_back(destroyedId(e));
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 99}));
    std::string reply;
    EXPECT_FALSE(client.receive(reply, 0.1));
}

TEST_F(PacketReceiverTest, AFloodOfBadDatagramsPrintsAtMostTenLinesASecond) {
    testsupport::StdoutCapture out;
    deliver(std::vector<std::string>(50, std::string("\x01\x02", 2)));
    std::string text = out.text();
    size_t lines = 0;
    for (size_t at = text.find("Argh execption"); at != std::string::npos; at = text.find("Argh execption", at + 1))
        ++lines;
    EXPECT_EQ(lines, 10u) << text;
}

// ------------------------------------------------------------------------------------------------
// The UDP ring and the drain

void sendInBatches(PacketReceiverTest& test, peers::UdpLink& from, uint32_t first, uint32_t count) {
    for (uint32_t start = first; start < first + count; start += 100) {
        std::vector<std::string> batch;
        for (uint32_t q = start; q < start + 100 && q < first + count; ++q)
            batch.push_back(peers::datagramOf(q, destroyFrame(q)));
        test.deliverFrom(from, batch);
    }
}

networkEventPtr eventWithQport(uint32_t qport) {
    networkEventPtr e(new NetworkEvent);
    e->qport = qport;
    return e;
}

// Sends `count` datagrams of one ObjectDestroy each, qports first..first+count-1, in batches so
// that no socket buffer overflows before the receiver has read them.
void sendInBatches(PacketReceiverTest& test, peers::UdpLink& from, uint32_t first, uint32_t count);

TEST_F(PacketReceiverTest, OneSourceHoldsAtMostHalfTheRingAndItsFurtherDatagramsAreDroppedAndCounted) {
    const std::size_t share = connectionLimits().maxDatagramEventsPerSource;
    ASSERT_EQ(share, 2500u);
    peers::UdpLink other(0, "127.0.0.2");
    const uint64_t receivedBefore = udpReceived();
    sendInBatches(*this, client, 1, 3000);
    sendInBatches(*this, other, 10001, 100);
    EXPECT_EQ(udpReceived() - receivedBefore, 3100u) << "every datagram was received";
    EXPECT_EQ(receiver->droppedDatagrams(), 500u);

    std::vector<uint32_t> qports;
    for (const networkEventPtr& e : drain())
        qports.push_back(e->qport);
    std::vector<uint32_t> expected;
    for (uint32_t q = 1; q <= share; ++q)
        expected.push_back(q);
    for (uint32_t q = 10001; q <= 10100; ++q)
        expected.push_back(q);
    EXPECT_EQ(qports, expected) << "the first 2,500 of the flooding source, then all of the other's";

    // The drain gives the source its whole share back.
    sendInBatches(*this, client, 20001, 10);
    EXPECT_EQ(drain().size(), 10u);
    EXPECT_EQ(receiver->droppedDatagrams(), 500u);
}

TEST_F(PacketReceiverTest, AFullUdpRingOverwritesItsOldestEvent) {
    // Three sources, each within its share, fill the ring and one more.
    peers::UdpLink second(0, "127.0.0.2"), third(0, "127.0.0.3");
    sendInBatches(*this, client, 1, 2000);
    sendInBatches(*this, second, 2001, 2000);
    sendInBatches(*this, third, 4001, 1001);
    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 5000u);
    for (uint32_t i = 0; i < 5000; ++i)
        ASSERT_EQ(events[i]->qport, i + 2);
    EXPECT_EQ(receiver->droppedDatagrams(), 0u);
    EXPECT_TRUE(drain().empty());

    // The drained ring is ready for the next frame with its full size.
    for (uint32_t i = 1; i <= 5001; ++i)
        receiver->addUDPNetworkEvent(eventWithQport(i));
    EXPECT_EQ(drain().size(), 5000u);
}

struct DrainCase {
    const char* name;
    Action thirdUdpEvent;
    std::vector<uint32_t> handled;  // the qports handed to the dispatcher: UDP 1..5, then TCP 11..12
    std::vector<std::string> lines;
    std::vector<std::string> absentLines;
};

TEST_F(PacketReceiverTest, DrainHandlesUdpThenTcpAndStopsOnlyTheQueueWhoseHandlerAsksForIt) {
    const std::string first = "Error in dispatch messages et:0 mt:0 \n";
    const std::vector<DrainCase> cases = {
        {"all taken", Action::Take, {1, 2, 3, 4, 5, 11, 12}, {}, {first}},
        {"third returns false", Action::Stop, {1, 2, 3, 11, 12}, {}, {first}},
        {"third throws an error_code", Action::ThrowErrorCode, {1, 2, 3, 4, 5, 11, 12},
         {first, "Message: Connection reset by peer\n"}, {}},
        {"third throws something else", Action::ThrowOther, {1, 2, 3, 4, 5, 11, 12}, {first}, {"Message:"}},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t q = 1; q <= 5; ++q)
            receiver->addUDPNetworkEvent(eventWithQport(q));
        receiver->addTCPNetworkEvent(eventWithQport(11));
        receiver->addTCPNetworkEvent(eventWithQport(12));
        dispatcher.actions = {{3, c.thirdUdpEvent}};

        testsupport::StdoutCapture out;
        std::vector<networkEventPtr> events = drain();
        std::string text = out.text();
        std::vector<uint32_t> handled;
        for (const networkEventPtr& e : events)
            handled.push_back(e->qport);
        EXPECT_EQ(handled, c.handled);
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << text;
        for (const std::string& line : c.absentLines)
            EXPECT_EQ(text.find(line), std::string::npos) << text;
        // What a stopped drain dropped does not come back in the next one.
        EXPECT_TRUE(drain().empty());
    }
}

TEST_F(PacketReceiverTest, AStoppedTcpDrainLeavesTheUdpQueueAlone) {
    receiver->addTCPNetworkEvent(eventWithQport(11));
    receiver->addTCPNetworkEvent(eventWithQport(12));
    receiver->addUDPNetworkEvent(eventWithQport(1));
    dispatcher.actions = {{11, Action::Stop}};
    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->qport, 1u);
    EXPECT_EQ(events[1]->qport, 11u);
}

// ------------------------------------------------------------------------------------------------
// TCP

TEST_F(PacketReceiverTest, AFrameSplitOverTwoReadsIsQueuedAfterTheSecond) {
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    std::string frame = destroyFrame(0x123456789ULL);

    write(*peer, frame.substr(0, 4));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(receiver->restTcpBuffer.size(), 1u);

    write(*peer, frame.substr(4));
    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(destroyedId(events[0]), 0x123456789ULL);
    EXPECT_EQ(events[0]->getTcpSocket(), connection);
    EXPECT_EQ(events[0]->getUdpEndpoint(), nullptr);
    EXPECT_TRUE(receiver->restTcpBuffer.empty());
}

TEST_F(PacketReceiverTest, APeerThatClosesGivesItsFramesThenOneClosedConnection) {
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    testsupport::StdoutCapture out;
    write(*peer, destroyFrame(1) + destroyFrame(2) + destroyFrame(3).substr(0, 2));
    uint64_t before = tcpReceived();
    peer.reset();
    ASSERT_TRUE(runUntil([&] { return tcpReceived() > before; }));
    std::string text = out.text();

    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(destroyedId(events[0]), 1u);
    EXPECT_EQ(destroyedId(events[1]), 2u);
    EXPECT_EQ(events[2]->eventType, EventTypes::ClosedConnection);
    EXPECT_EQ(events[2]->getTcpSocket(), connection);
    EXPECT_FALSE(connection->is_open());
    EXPECT_NE(text.find("TCP Error: End of file\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Cleaning Leftovers\n"), std::string::npos) << text;
    EXPECT_TRUE(receiver->restTcpBuffer.empty());
    // No read is left on the closed connection: nothing more ever completes.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(drain().empty());
}

struct StreamCase {
    const char* name;
    std::string bytes;
    std::vector<uint64_t> destroyedIds;
    bool closes;
};

TEST_F(PacketReceiverTest, BadFramesOnAStreamAreDroppedAndALengthOfZeroClosesIt) {
    const std::vector<StreamCase> cases = {
        {"unknown type between good frames", destroyFrame(1) + std::string("\x02\x00\x07\x00", 4) + destroyFrame(2),
         {1, 2}, false},
        {"payload that does not parse between good frames",
         destroyFrame(1) + std::string("\x03\x00\x2d\xff\xff", 5) + destroyFrame(2), {1, 2}, false},
        {"a length of 0 after a good frame", destroyFrame(1) + std::string("\x00\x00", 2) + destroyFrame(2), {1}, true},
        {"a length of 0 alone", std::string(64, '\0'), {}, true},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<peers::TcpLink> peer;
        tcpConnectionPtr connection = acceptFrom(peer);
        write(*peer, c.bytes);
        if (!c.closes)
            write(*peer, destroyFrame(50));  // the stream is still read

        std::vector<uint64_t> ids;
        bool closedEvent = false;
        for (const networkEventPtr& e : drain()) {
            if (e->eventType == EventTypes::ClosedConnection)
                closedEvent = true;
            else
                ids.push_back(destroyedId(e));
        }
        std::vector<uint64_t> expected = c.destroyedIds;
        if (!c.closes)
            expected.push_back(50);
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(closedEvent, c.closes);
        EXPECT_EQ(connection->is_open(), !c.closes);
        if (c.closes) {
            ASSERT_TRUE(peer->receiveSome(2) || peer->closed());
            EXPECT_TRUE(peer->closed());
            EXPECT_TRUE(receiver->restTcpBuffer.empty());
        }
        connection->close();
        io.run_for(std::chrono::milliseconds(20));
        drain();
    }
}

TEST_F(PacketReceiverTest, TcpReadsAreCounted) {
    std::unique_ptr<peers::TcpLink> peer;
    acceptFrom(peer);
    Logger* logger = Logger::getInstance();
    uint64_t bytesBefore = logger->bandwidth[CS_TCP_RCVD];
    std::string frame = destroyFrame(1);
    write(*peer, frame);
    EXPECT_EQ(logger->bandwidth[CS_TCP_RCVD], bytesBefore + frame.size());
}

// The receiver cuts every read into a batch that it reuses for the next one: once drained, the
// events of the last datagram and of the last TCP read must be gone, and with them their hold on
// the connection, whose socket the main thread frees when it handles the closed connection.
TEST_F(PacketReceiverTest, DrainedEventsAreReleasedAndHoldNoConnection) {
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    const long holders = connection.use_count();
    deliver({peers::datagramOf(1, destroyFrame(1) + destroyFrame(2))});
    write(*peer, destroyFrame(3) + destroyFrame(4));

    std::vector<boost::weak_ptr<NetworkEvent>> drained;
    for (const networkEventPtr& e : drain())
        drained.push_back(e);
    dispatcher.seen.clear();
    ASSERT_EQ(drained.size(), 4u);
    for (size_t i = 0; i < drained.size(); ++i)
        EXPECT_TRUE(drained[i].expired()) << "event " << i;
    EXPECT_EQ(connection.use_count(), holders);
}

// ------------------------------------------------------------------------------------------------
// Back-pressure: a connection whose events wait in the queue is not read until they are taken.

TEST_F(PacketReceiverTest, AFloodedConnectionPausesAtItsLimitUntilTheDrainAndLosesNothing) {
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    const uint64_t total = 1000;
    peer->send(destroyFrames(1, total));

    ASSERT_TRUE(runUntil([&] { return receiver->isPaused(connection); }));
    EXPECT_EQ(receiver->queuedEventsOf(connection), queueLimit());
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receiver->queuedEventsOf(connection), queueLimit()) << "nothing is read while paused";

    std::vector<uint64_t> ids;
    EXPECT_EQ(collectIds(drain(), &ids), queueLimit());
    EXPECT_FALSE(receiver->isPaused(connection)) << "the drain resumes it";
    EXPECT_EQ(receiver->queuedEventsOf(connection), 0u);
    while (ids.size() < total) {
        ASSERT_TRUE(runUntil([&] {
            return receiver->isPaused(connection) || receiver->queuedEventsOf(connection) + ids.size() == total;
        }));
        EXPECT_LE(collectIds(drain(), &ids), queueLimit());
    }
    EXPECT_EQ(ids, idsFrom(1, total));
    EXPECT_TRUE(connection->is_open());
}

// Events dropped after a handler fails are out of the queue too: the connection is read again.
TEST_F(PacketReceiverTest, EventsDroppedAfterAStoppedHandlerNoLongerHoldTheConnection) {
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    const uint64_t limit = queueLimit();
    peer->send(destroyFrames(1, 2 * limit));
    ASSERT_TRUE(runUntil([&] { return receiver->isPaused(connection); }));

    dispatcher.actions[0] = Action::Stop;  // a TCP event carries qport 0
    EXPECT_EQ(drain().size(), 1u);
    dispatcher.actions.clear();
    EXPECT_FALSE(receiver->isPaused(connection));
    ASSERT_TRUE(runUntil([&] { return receiver->isPaused(connection); }));
    std::vector<uint64_t> ids;
    collectIds(drain(), &ids);
    EXPECT_EQ(ids, idsFrom(limit + 1, 2 * limit));
}

// A paused connection has no read outstanding that could fail: the drain's resume must find that
// it was shut down (as the write cap or the idle check does) and queue its closed-connection event,
// without reading what its peer still sends.
TEST_F(PacketReceiverTest, APausedConnectionShutDownMeanwhileStillGivesItsClosedConnection) {
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    peer->send(destroyFrames(1, 2 * queueLimit()));
    ASSERT_TRUE(runUntil([&] { return receiver->isPaused(connection); }));

    connection->shutdown();
    // What was queued before is still handled; nothing it sent after is read any more, however
    // much the peer sends on.
    EXPECT_EQ(drain().size(), queueLimit());
    peer->send(destroyFrames(1, 100));
    ASSERT_TRUE(runUntil([&] { return receiver->queuedEventsOf(connection) > 0; }));
    std::vector<networkEventPtr> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->eventType, EventTypes::ClosedConnection);
    EXPECT_EQ(events[0]->getTcpSocket(), connection);
    ASSERT_TRUE(peer->receiveSome(2) || peer->closed());
    EXPECT_TRUE(peer->closed());
}

// With frames of the smallest size (3 bytes) waiting in the socket, each read asks for what fits:
// the connection pauses with exactly its limit of events queued, never one more.
TEST_F(PacketReceiverTest, ReadsOfTheSmallestFramesNeverQueueMoreEventsThanFit) {
    const std::string smallest = peers::frameOf(Vemtra::CoordinatorWelcome());
    ASSERT_EQ(smallest.size(), 3u);
    for (std::size_t limit : {std::size_t{1}, std::size_t{10}, std::size_t{256}}) {
        SCOPED_TRACE(limit);
        ConnectionLimits lowered = connectionLimits();
        lowered.maxQueuedEventsPerConnection = limit;
        testsupport::LimitsForTest limits(lowered);
        std::unique_ptr<peers::TcpLink> peer;
        tcpConnectionPtr connection = acceptFrom(peer, true);
        std::string frames;
        for (std::size_t i = 0; i < 2 * limit + 5; ++i)
            frames += smallest;
        peer->send(frames);
        std::size_t most = 0;
        std::size_t taken = 0;
        while (taken < 2 * limit + 5) {
            ASSERT_TRUE(runUntil([&] {
                most = std::max(most, receiver->queuedEventsOf(connection));
                return receiver->isPaused(connection) || taken + receiver->queuedEventsOf(connection) == 2 * limit + 5;
            }));
            if (receiver->isPaused(connection)) {
                EXPECT_EQ(receiver->queuedEventsOf(connection), limit);
            }
            for (const networkEventPtr& e : drain())
                taken += e->getTcpSocket() == connection;  // not the closed event of the last case's
        }
        EXPECT_EQ(most, limit);
    }
}

// ------------------------------------------------------------------------------------------------
// Received bytes

// The largest frame there can be: a 65,534-byte payload.
const std::size_t kLargestFrame = 2 + 1 + 65534;
// What one event of it counts in the receiver's limits.
const std::size_t kLargestEvent = kLargestFrame + NetworkEvent::OBJECTS_SHARE;

// An ObjectDestroy frame of `frameBytes` bytes (at least 200): its id is followed by an unknown
// field of filler, which the parser keeps.
std::string destroyFrameOfSize(uint64_t id, std::size_t frameBytes) {
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(id);
    const std::size_t payload = frameBytes - 3;
    const std::size_t fieldBytes = payload - destroy.ByteSizeLong();  // tag (2 bytes), length, filler
    const std::size_t lengthBytes = fieldBytes - 2 - 2 < 16384 ? 2 : 3;  // the filler's length, as a varint
    destroy.GetReflection()->MutableUnknownFields(&destroy)->AddLengthDelimited(
        1000, std::string(fieldBytes - 2 - lengthBytes, 'x'));
    std::string frame = peers::frameOf(destroy);
    EXPECT_EQ(frame.size(), frameBytes);
    return frame;
}

std::string largestDestroyFrame(uint64_t id) { return destroyFrameOfSize(id, kLargestFrame); }

// A peer streaming the largest frames with the ids first..last, from a thread of its own: its
// sends block while the receiver does not read.
class Streamer {
public:
    Streamer(peers::TcpLink& peer, uint64_t first, uint64_t last)
        : first_(first), last_(last), thread_([&peer, first, last] {
              for (uint64_t id = first; id <= last; ++id)
                  peer.send(largestDestroyFrame(id));
          }) {}
    ~Streamer() { thread_.join(); }
    uint64_t frames() const { return last_ - first_ + 1; }

private:
    uint64_t first_, last_;
    std::thread thread_;
};

TEST_F(PacketReceiverTest, AConnectionStreamingTheLargestFramesPausesAtItsByteCapAndLosesNothing) {
    const std::size_t cap = connectionLimits().maxQueuedBytesPerConnection;
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    connection->setMayBeShed(true);  // a client's
    Streamer streamer(*peer, 1, 40);

    std::vector<uint64_t> ids;
    std::size_t most = 0, pauses = 0;
    while (ids.size() < streamer.frames()) {
        ASSERT_TRUE(runUntil([&] {
            most = std::max(most, receiver->queuedBytesOf(connection));
            return receiver->isPaused(connection) ||
                   ids.size() + receiver->queuedEventsOf(connection) == streamer.frames();
        }, 10));
        if (receiver->isPaused(connection)) {
            ++pauses;
            EXPECT_EQ(receiver->queuedBytesOf(connection), cap) << "reads stop exactly at the cap";
            EXPECT_EQ(receiver->queuedBytesTotal(), receiver->queuedEventsOf(connection) * kLargestEvent)
                << "only complete frames count in the total over all connections";
        }
        collectIds(drain(), &ids);
    }
    EXPECT_LE(most, cap);
    EXPECT_GE(pauses, 2u) << "40 frames are 2.5 times the cap";
    EXPECT_EQ(ids, idsFrom(1, 40));
    EXPECT_EQ(receiver->queuedBytesTotal(), 0u);
}

// Two clients and a neighbour's link stream the largest frames with the cap over all connections
// lowered to three of them: the clients pause at it (each passes it by one read at most, which
// completes one frame), the link reads on up to its own cap.
TEST_F(PacketReceiverTest, TheCapOverAllConnectionsPausesClientsButNeverALink) {
    ConnectionLimits lowered = connectionLimits();
    lowered.maxQueuedBytesTotal = 3 * kLargestFrame;
    testsupport::LimitsForTest limits(lowered);

    struct Stream {
        uint64_t first, last;
        bool isLink;
        std::unique_ptr<peers::TcpLink> peer;
        tcpConnectionPtr connection;
        std::unique_ptr<Streamer> streamer;
        std::vector<uint64_t> ids;
    };
    Stream streams[] = {{1, 20, false, {}, {}, {}, {}}, {101, 120, false, {}, {}, {}, {}}, {201, 240, true, {}, {}, {}, {}}};
    for (Stream& s : streams) {
        s.connection = acceptFrom(s.peer);
        s.connection->setMayBeShed(!s.isLink);
        s.streamer.reset(new Streamer(*s.peer, s.first, s.last));
    }
    Stream& link = streams[2];
    auto settled = [&](Stream& s) {  // waits for a drain, or has nothing more to come
        return receiver->isPaused(s.connection) ||
               s.ids.size() + receiver->queuedEventsOf(s.connection) == s.streamer->frames();
    };
    auto done = [&] {
        for (Stream& s : streams)
            if (s.ids.size() < s.streamer->frames())
                return false;
        return true;
    };

    std::size_t mostOfClients = 0, mostOfLink = 0;
    while (!done()) {
        ASSERT_TRUE(runUntil([&] {
            // Complete frames, what the total counts.
            std::size_t clients = (receiver->queuedEventsOf(streams[0].connection) +
                                   receiver->queuedEventsOf(streams[1].connection)) * kLargestEvent;
            std::size_t ofLink = receiver->queuedEventsOf(link.connection) * kLargestEvent;
            EXPECT_EQ(receiver->queuedBytesTotal(), clients + ofLink) << "the link counts in the total";
            mostOfClients = std::max(mostOfClients, clients);
            mostOfLink = std::max(mostOfLink, receiver->queuedBytesOf(link.connection));
            return settled(streams[0]) && settled(streams[1]) && settled(link);
        }, 10));
        for (const networkEventPtr& e : drain())
            for (Stream& s : streams)
                if (e->getTcpSocket() == s.connection)
                    s.ids.push_back(destroyedId(e));
    }
    EXPECT_LT(mostOfClients, lowered.maxQueuedBytesTotal + 2 * kLargestEvent);
    EXPECT_EQ(mostOfLink, lowered.maxQueuedBytesPerConnection) << "the link is held by its own cap only";
    for (Stream& s : streams)
        EXPECT_EQ(s.ids, idsFrom(s.first, s.last));
}

// Two clients each send most of the largest frame and stop, with the cap over all connections
// lowered below what they hold together. No drain can free an unfinished frame, so it does not
// count in the total and pauses nobody: a client accepted after them is read and its frame
// delivered, and the two still finish theirs.
TEST_F(PacketReceiverTest, UnfinishedFramesNeverKeepAnotherClientsFrameFromBeingRead) {
    ConnectionLimits lowered = connectionLimits();
    lowered.maxQueuedBytesTotal = 100000;
    testsupport::LimitsForTest limits(lowered);
    const std::size_t unfinished = 65000;
    const std::string frames[] = {largestDestroyFrame(1), largestDestroyFrame(2)};
    std::unique_ptr<peers::TcpLink> holderPeers[2];
    tcpConnectionPtr holders[2];
    for (int i = 0; i < 2; ++i) {
        holders[i] = acceptFrom(holderPeers[i], true);
        holderPeers[i]->send(frames[i].substr(0, unfinished));
    }
    auto readAllOrPaused = [&](const tcpConnectionPtr& c) {
        return receiver->queuedBytesOf(c) == unfinished || receiver->isPaused(c);
    };
    EXPECT_TRUE(runUntil([&] { return readAllOrPaused(holders[0]) && readAllOrPaused(holders[1]); }));
    for (const tcpConnectionPtr& holder : holders) {
        EXPECT_EQ(receiver->queuedBytesOf(holder), unfinished);
        EXPECT_FALSE(receiver->isPaused(holder)) << "a read for the rest of its frame waits";
    }
    EXPECT_EQ(receiver->queuedBytesTotal(), 0u) << "an unfinished frame is no part of the total";

    std::unique_ptr<peers::TcpLink> newcomerPeer;
    tcpConnectionPtr newcomer = acceptFrom(newcomerPeer, true);
    newcomerPeer->send(destroyFrame(7));
    std::vector<uint64_t> ids;
    EXPECT_TRUE(runUntil([&] {
        for (const networkEventPtr& e : drain())
            ids.push_back(destroyedId(e));
        return !ids.empty();
    }, 2)) << "the newcomer's frame is delivered";
    EXPECT_EQ(ids, std::vector<uint64_t>{7});

    for (int i = 0; i < 2; ++i)
        holderPeers[i]->send(frames[i].substr(unfinished));
    ASSERT_TRUE(runUntil([&] {
        for (const networkEventPtr& e : drain())
            ids.push_back(destroyedId(e));
        return ids.size() == 3;
    }));
    std::sort(ids.begin() + 1, ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{7, 1, 2}));
}

// A read asks for the rest of the frame in progress (plus 3 bytes for each further event that may
// follow), at most 2,048 bytes: a large frame takes few reads. The first read, knowing nothing of
// the frame, asks for 3 bytes for each of the 256 events that fit: 768.
TEST_F(PacketReceiverTest, AFrameInProgressIsReadInReadsSizedToItsRest) {
    const struct {
        std::size_t frameBytes;
        uint64_t reads;  // 1 + (frameBytes - 768) / 2,048, rounded up
    } cases[] = {{20010, 11}, {kLargestFrame, 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frameBytes);
        std::unique_ptr<peers::TcpLink> peer;
        tcpConnectionPtr connection = acceptFrom(peer);
        peer->send(destroyFrameOfSize(c.frameBytes, c.frameBytes));
        // Every byte waits in the socket before the first read, so each read gets all it asks for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (connection->socket().available() < c.frameBytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(connection->socket().available(), c.frameBytes);

        const uint64_t before = tcpReceived();
        ASSERT_TRUE(runUntil([&] { return receiver->queuedEventsOf(connection) == 1; }));
        EXPECT_EQ(tcpReceived() - before, c.reads);
        std::vector<networkEventPtr> events = drain();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(destroyedId(events[0]), c.frameBytes);
        peer.reset();
        ASSERT_TRUE(runUntil([&] { return receiver->queuedEventsOf(connection) == 1; }));
        drain();
    }
}

// ------------------------------------------------------------------------------------------------
// With the I/O service on a thread of its own, as in the server

class PacketReceiverThreads : public PacketReceiverTest {
protected:
    void startIoThread() {
        ioThread = std::thread([this] { io.run(); });
    }
    ~PacketReceiverThreads() override {
        io.stop();
        if (ioThread.joinable())
            ioThread.join();
    }
    bool waitFor(const std::function<bool()>& done, double seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::thread ioThread;
};

// A handler may wait for the I/O thread: the drain does not hold the queue while handlers run, so
// the I/O thread goes on queueing and receiving meanwhile.
TEST_F(PacketReceiverThreads, TheIoThreadQueuesWhileAHandlerRuns) {
    startIoThread();
    uint64_t before = udpReceived();
    client.sendTo(port(), peers::datagramOf(1, destroyFrame(1)));
    ASSERT_TRUE(waitFor([&] { return udpReceived() == before + 1; }));

    bool queuedMeanwhile = false;
    dispatcher.onEvent = [&](const networkEventPtr& e) {
        if (e->qport != 1)
            return;
        // The second datagram is handled only after the first one's push has finished; a third one
        // shows the receive of the second was restarted too.
        client.sendTo(port(), peers::datagramOf(2, destroyFrame(2)));
        client.sendTo(port(), peers::datagramOf(3, destroyFrame(3)));
        queuedMeanwhile = waitFor([&] { return udpReceived() == before + 3; }, 3);
    };
    std::vector<networkEventPtr> first;
    waitFor([&] {
        first = drain();
        return !first.empty();
    });
    EXPECT_TRUE(queuedMeanwhile);
    ASSERT_EQ(first.size(), 1u);
    dispatcher.onEvent = nullptr;
    // The receive counter moves before the event is queued: drain until both have arrived.
    std::vector<networkEventPtr> next;
    waitFor([&] {
        for (const networkEventPtr& e : drain())
            next.push_back(e);
        return next.size() >= 2;
    });
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0]->qport, 2u);
    EXPECT_EQ(next[1]->qport, 3u);
}

TEST_F(PacketReceiverThreads, EveryDatagramReachesADrainWhilePingsAreAnswered) {
    startIoThread();
    const uint32_t count = 200;
    std::atomic<bool> sending{true};
    uint32_t pongs = 0;
    std::thread sender([&] {
        Vemtra::Ping ping;
        std::string reply;
        for (uint32_t i = 1; i <= count; ++i) {
            ping.set_ping_serial_num(i);
            client.sendTo(port(), peers::datagramOf(i, destroyFrame(i) + peers::frameOf(ping)));
            // Paced, and the answers read as they come, so no socket buffer overflows.
            if (i % 10 == 0)
                while (client.receive(reply, 0.002))
                    ++pongs;
        }
        sending = false;
        while (pongs < count && client.receive(reply, 1))
            ++pongs;
    });
    std::vector<uint32_t> qports;
    waitFor([&] {
        for (const networkEventPtr& e : drain())
            qports.push_back(e->qport);
        return !sending && qports.size() == count;
    });
    sender.join();
    ASSERT_EQ(qports.size(), count);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(qports[i], i + 1);
    EXPECT_EQ(pongs, count);
}

// The latency measurement across the two threads, as a client program would use it: the main
// thread sends each Ping and stores its sending time, the peer answers, and the I/O thread looks
// the Pong's serial up in the same ring. The ThreadSanitizer job runs this suite.
TEST_F(PacketReceiverThreads, PingsSentOnTheMainThreadAreMeasuredWhenTheirPongsArrive) {
    Timer::setMonotonicSourceForTest(&fakeNow);
    Network::getInstance()->myQport = 0x30001;
    Logger* logger = Logger::getInstance();
    if (logger->ping_serial_counter == 0)
        logger->getPingSerialNum();  // serial 0 also matches the ring's unwritten slots
    CommEndpoint peer(CommEndpointTypes::ClientEndpoint);
    peer.setUdpEndpoint(udp::endpoint(boost::asio::ip::address_v4::loopback(), client.port()));
    Sender sender(nullptr, nullptr);
    startIoThread();
    for (uint64_t latency = 1; latency <= 20; ++latency) {
        SCOPED_TRACE(latency);
        sender.sendPing(&peer);
        fakeMs += latency;
        std::string datagram;
        ASSERT_TRUE(client.receive(datagram, 2));
        peers::FrameBuffer frames;
        frames.append(datagram.substr(4));
        peers::Frame frame;
        ASSERT_TRUE(frames.next(frame));
        peers::Received ping = peers::parseFrame(frame);
        ASSERT_EQ(ping.type, peers::PingFrame);
        ASSERT_TRUE(ping.message);
        Vemtra::Pong pong;
        pong.set_ping_serial_num(ping.as<Vemtra::Ping>().ping_serial_num());
        client.sendTo(port(), peers::datagramOf(7, peers::frameOf(pong)));
        ASSERT_TRUE(waitFor([&] { return logger->lastLatency.load() == latency; }));
    }
    EXPECT_TRUE(drain().empty());
}

// A Pong send that blocks (a kernel that waits for room) holds the I/O thread only, never the game
// thread: a datagram the game thread must defer (the kernel refuses it at once) starts on the
// shared socket while the Pong send waits, and goes out once the I/O thread is free again.
TEST_F(PacketReceiverThreads, ABlockedPongSendNeverHoldsTheGameThreadsOwnSends) {
    Network::getInstance()->myQport = 0x30001;
    startIoThread();
    ScriptedPongSend blocked(boost::asio::error::would_block);
    blocked.hold();
    client.sendTo(port(), peers::datagramOf(5, pingFrame(9)));
    ASSERT_TRUE(blocked.called(5)) << "the Ping reached the Pong send";

    sendtest::UdpReceiver regionSide;
    CommEndpoint region(CommEndpointTypes::ServerEndpoint);
    region.setUdpEndpoint(regionSide.endpoint());
    MessageSender sender(&io);
    sendtest::ScriptedDatagramSend kernel;
    kernel.refuse(1, boost::asio::error::would_block);
    Vemtra::ObjectUpdate update;  // a region's update goes by UDP, with the own qport in front
    update.set_id(42);
    update.set_timestamp(0);
    update.mutable_position()->set_x(1);
    update.mutable_position()->set_y(2);
    update.mutable_position()->set_z(3);
    sender.queue(update, &region);
    std::future<void> sendStep = std::async(std::launch::async, [&] { sender.sendQueuedMessages(); });
    const bool sendStepReturned = sendStep.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(sendStepReturned) << "the game thread's send step waited for the Pong send";
    EXPECT_EQ(kernel.recorded().size(), 1u);

    blocked.release();
    sendStep.wait();
    std::string datagram;
    ASSERT_TRUE(regionSide.receive(datagram, 5)) << "the deferred datagram went out";
    EXPECT_EQ(datagram.substr(0, 4), sendtest::le32(0x30001));
    std::string reply;
    EXPECT_FALSE(client.receive(reply, 0.1)) << "the Pong that found no room went out";
}

// A paused connection has no read that could fail. A client's whose peer has closed, and one shut
// down here, is found by the I/O thread's poll of the paused connections, with no drain (the game
// thread may be busy, the login's turn far), also when the close comes several polls after the
// pause: it is closed as a failed read would close it, what it left unread dropped, its
// closed-connection event queued behind the events it had queued, within a second. A link paused
// by its limit of events whose peer closes is left to the drains, which read everything its peer
// sent before the close, then the close.
TEST_F(PacketReceiverThreads, APausedConnectionIsClosedWithinASecondOfItsPeersCloseOrItsShutdown) {
    startIoThread();
    Vemtra::Login login;
    login.set_logintype(LoginType::First);
    const std::string loginAndMore = peers::frameOf(login) + destroyFrames(1, 10);
    const std::string flood = destroyFrames(1, 300);
    const struct {
        const char* name;
        std::string bytes;
        bool isClient;
        bool shutDownHere;
        int closeAfterPauseMs;  // the poll must go on asking while the connection stays paused
        bool closedByThePoll;   // else by the drains' reads, which deliver all it sent
    } cases[] = {
        {"a link paused at its limit of events, shut down here", flood, false, true, 0, true},
        {"a client paused behind its login, its peer closes", loginAndMore, true, false, 0, true},
        {"a client paused behind its login, shut down here", loginAndMore, true, true, 0, true},
        {"a client paused behind its login, its peer closes 600 ms later", loginAndMore, true, false, 600, true},
        {"a client paused at its limit of events, its peer closes", flood, true, false, 0, true},
        {"a client paused at its limit of events, its peer closes 600 ms later", flood, true, false, 600, true},
        {"a link paused at its limit of events, its peer closes", flood, false, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<peers::TcpLink> peer;
        tcpConnectionPtr connection = acceptFrom(peer, c.isClient);
        peer->send(c.bytes);
        ASSERT_TRUE(waitFor([&] { return receiver->isPaused(connection); }));
        const std::size_t queued = receiver->queuedEventsOf(connection);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.closeAfterPauseMs));
        ASSERT_TRUE(receiver->isPaused(connection));

        const auto start = std::chrono::steady_clock::now();
        if (c.shutDownHere)
            connection->shutdown();
        else
            peer->close();
        std::vector<networkEventPtr> events;
        if (c.closedByThePoll) {
            EXPECT_TRUE(waitFor([&] { return receiver->queuedEventsOf(connection) == queued + 1; }, 1));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_FALSE(receiver->isPaused(connection));
            events = drain();
            ASSERT_EQ(events.size(), queued + 1);
        } else {
            // Longer than two polls: the connection is still paused, with nothing dropped.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_TRUE(receiver->isPaused(connection));
            EXPECT_EQ(receiver->queuedEventsOf(connection), queued);
            ASSERT_TRUE(waitFor([&] {
                for (const networkEventPtr& e : drain())
                    events.push_back(e);
                return !events.empty() && events.back()->eventType == EventTypes::ClosedConnection;
            }));
            std::vector<uint64_t> ids;
            collectIds(events, &ids);
            EXPECT_EQ(ids, idsFrom(1, 300));
        }
        EXPECT_EQ(events.back()->eventType, EventTypes::ClosedConnection);
        EXPECT_EQ(events.back()->getTcpSocket(), connection);
        EXPECT_FALSE(connection->socket().is_open()) << "its descriptor is closed";
        EXPECT_EQ(receiver->queuedBytesOf(connection), 0u);
    }
}

// The I/O thread reads a flooding peer while the main thread drains as a frame would: no drain
// ever finds more than the limit of the connection's events, and every frame arrives, in order.
TEST_F(PacketReceiverThreads, AFloodedConnectionNeverPassesItsLimitAndEveryFrameArrivesInOrder) {
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer);
    startIoThread();
    const uint64_t total = 5000;
    std::thread flooder([&] { peer->send(destroyFrames(1, total)); });

    std::vector<uint64_t> ids;
    std::size_t largestDrain = 0;
    std::size_t mostQueued = 0;
    waitFor([&] {
        mostQueued = std::max(mostQueued, receiver->queuedEventsOf(connection));
        largestDrain = std::max(largestDrain, collectIds(drain(), &ids));
        return ids.size() >= total;
    }, 20);
    flooder.join();
    EXPECT_LE(largestDrain, queueLimit());
    EXPECT_LE(mostQueued, queueLimit());
    EXPECT_EQ(ids, idsFrom(1, total));
}

// A client sends 4 MB of the smallest frames, as fast as the kernel takes them, and closes without
// reading what the server sent it (so its kernel resets the connection, as a departing game client's
// does), while the game thread drains 30 times a second. Read at its limit of events a drain, what
// the kernel holds of it would take minutes; paused, its close is seen by the poll: its closed
// event is queued, its descriptor closed and what it held given back (its address's share of
// descriptors, here a hold of the test's) within a second of the close.
TEST_F(PacketReceiverThreads, AClientClosingBehindMegabytesOfTheSmallestFramesIsLetGoWithinASecond) {
    startIoThread();
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection = acceptFrom(peer, true);
    std::atomic<bool> shareBack{false};
    connection->holdUntilClosed(std::shared_ptr<void>(nullptr, [&](void*) { shareBack = true; }));
    static const std::string welcome = peers::frameOf(Vemtra::CoordinatorWelcome());
    connection->write(boost::asio::buffer(welcome), [](const boost::system::error_code&, std::size_t) {});
    std::string frames;
    const std::string smallest = peers::frameOf(Vemtra::CoordinatorWelcome());
    while (frames.size() < 4 * 1000 * 1000)
        frames += smallest;

    std::atomic<bool> closed{false};
    std::chrono::steady_clock::time_point closedAt;
    std::thread sender([&] {
        // Non-blocking sends, bounded in time: what the kernel takes goes, then the close.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::size_t sent = 0;
        while (sent < frames.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::send(peer->fd(), frames.data() + sent, frames.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(sent, frames.size()) << "the kernel took the 4 MB";
        closedAt = std::chrono::steady_clock::now();
        peer.reset();  // close() of the descriptor, with the server's frame unread
        closed = true;
    });
    bool closedEvent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(closedEvent && shareBack) && std::chrono::steady_clock::now() < deadline) {
        for (const networkEventPtr& e : drain())
            closedEvent |= e->eventType == EventTypes::ClosedConnection && e->getTcpSocket() == connection;
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    sender.join();
    ASSERT_TRUE(closed);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closedAt).count();
    EXPECT_TRUE(closedEvent);
    EXPECT_TRUE(shareBack);
    EXPECT_FALSE(connection->socket().is_open()) << "its descriptor is closed";
    EXPECT_LT(seconds, 1.0 + 0.1) << "from its close to its closed event and its share back";
    std::printf("closed event and share back %.2f s after the close\n", seconds);
}

// ------------------------------------------------------------------------------------------------
// Reads sized to what still fits

// What the smallest frame (3 bytes) counts in the receiver's limits.
const std::size_t kSmallestEvent = 3 + NetworkEvent::OBJECTS_SHARE;

ConnectionLimits withConnectionCaps(std::size_t events, std::size_t bytes) {
    ConnectionLimits limits = connectionLimits();
    limits.maxQueuedEventsPerConnection = events;
    limits.maxQueuedBytesPerConnection = bytes;
    return limits;
}

// A client sends 600 of the smallest frames, all waiting in the socket before the receiver reads,
// optionally behind a 6-byte frame of which the receiver has read 4 bytes already. Each read asks
// for no more than fits: whenever the connection pauses, it holds no more than its caps, and no
// further smallest event would fit in them; every frame arrives.
TEST_F(PacketReceiverTest, ReadsOfTheSmallestFramesFillTheCapsExactlyAlsoBehindAFrameInProgress) {
    const std::string smallest = peers::frameOf(Vemtra::CoordinatorWelcome());
    ASSERT_EQ(smallest.size(), 3u);
    const std::string split = destroyFrame(1000);
    ASSERT_EQ(split.size(), 6u);
    const std::size_t defaultBytes = connectionLimits().maxQueuedBytesPerConnection;
    const struct {
        const char* name;
        std::size_t maxEvents, maxBytes;
        bool behindAFrameInProgress;
    } cases[] = {
        {"1 event", 1, defaultBytes, true},
        {"10 events", 10, defaultBytes, true},
        {"256 events", 256, defaultBytes, true},
        {"the bytes of 1 smallest event", 256, kSmallestEvent, false},
        {"the bytes of 10 smallest events and 2", 256, 10 * kSmallestEvent + 2, false},
        {"the bytes of 25 smallest events and 2", 256, 25 * kSmallestEvent + 2, true},
    };
    const std::size_t frames = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LimitsForTest limits(withConnectionCaps(c.maxEvents, c.maxBytes));
        std::unique_ptr<peers::TcpLink> peer;
        tcpConnectionPtr connection = acceptFrom(peer, true);
        std::string stream;
        if (c.behindAFrameInProgress) {
            peer->send(split.substr(0, 4));
            ASSERT_TRUE(runUntil([&] { return receiver->queuedBytesOf(connection) == 4; }));
            stream = split.substr(4);
        }
        for (std::size_t i = 0; i < frames; ++i)
            stream += smallest;
        peer->send(stream);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (connection->socket().available() < stream.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(connection->socket().available(), stream.size());

        const std::size_t expected = frames + c.behindAFrameInProgress;
        std::size_t mostEvents = 0, mostBytes = 0, taken = 0, pauses = 0;
        while (taken < expected) {
            ASSERT_TRUE(runUntil([&] {
                mostEvents = std::max(mostEvents, receiver->queuedEventsOf(connection));
                mostBytes = std::max(mostBytes, receiver->queuedBytesOf(connection));
                return receiver->isPaused(connection) || taken + receiver->queuedEventsOf(connection) == expected;
            }));
            if (receiver->isPaused(connection)) {
                ++pauses;
                const std::size_t events = receiver->queuedEventsOf(connection);
                const std::size_t bytes = receiver->queuedBytesOf(connection);
                EXPECT_TRUE(events == c.maxEvents || bytes + kSmallestEvent > c.maxBytes)
                    << "paused at " << events << " events, " << bytes << " bytes";
            }
            for (const networkEventPtr& e : drain())
                taken += e->getTcpSocket() == connection && e->eventType == EventTypes::Message;
        }
        EXPECT_LE(mostEvents, c.maxEvents);
        EXPECT_LE(mostBytes, c.maxBytes);
        EXPECT_GE(pauses, 2u) << "600 frames fill the caps twice at least";
        EXPECT_EQ(taken, expected);
    }
}



// ------------------------------------------------------------------------------------------------
// What a datagram costs its source, and which Pongs count

std::string pongFrame(uint32_t serial) {
    Vemtra::Pong pong;
    pong.set_ping_serial_num(serial);
    return peers::frameOf(pong);
}

std::string repeated(const std::string& frame, int count) {
    std::string frames;
    for (int i = 0; i < count; ++i)
        frames += frame;
    return frames;
}

std::vector<uint64_t> destroyedIds(const std::vector<networkEventPtr>& events) {
    std::vector<uint64_t> ids;
    for (const networkEventPtr& e : events)
        ids.push_back(destroyedId(e));
    return ids;
}

std::vector<uint64_t> idRange(uint64_t first, uint64_t last) {
    std::vector<uint64_t> ids;
    for (uint64_t id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

// Sends `events` ObjectDestroy frames from `from` in datagrams of 100, ids first on.
void sendDestroys(PacketReceiverTest& test, peers::UdpLink& from, uint64_t first, uint64_t events) {
    std::vector<std::string> datagrams;
    for (uint64_t id = first; id < first + events; id += 100)
        datagrams.push_back(peers::datagramOf(5, destroyFrames(id, std::min(id + 99, first + events - 1))));
    test.deliverFrom(from, datagrams);
}

int pongsReceived(peers::UdpLink& link) {
    int pongs = 0;
    std::string reply;
    while (link.receive(reply, 0.3))
        ++pongs;
    return pongs;
}

// A datagram costs its source every frame it holds, also those answered or read at once and never
// queued: 30 datagrams of 99 such frames and one ObjectDestroy each, from one source whose share is
// 2,500 frames. The first 25 are handled; the other 5 are dropped before they are parsed (a dropped
// Ping is not answered) and counted, while another source's datagram still gets in. The drain gives
// the share back.
TEST_F(PacketReceiverTest, EveryFrameOfADatagramIsChargedToItsSourcePingsAndPongsIncluded) {
    ASSERT_EQ(connectionLimits().maxDatagramEventsPerSource, 2500u);
    struct ChargeCase {
        const char* name;
        std::string frame;  // the datagram's 99 frames besides its ObjectDestroy
        int pongsBack;      // Pongs the 25 handled datagrams bring back
    };
    const std::vector<ChargeCase> cases = {
        {"Pongs", pongFrame(7), 0},
        {"Pings", pingFrame(7), 25},
        {"frames of an unknown type", std::string("\x02\x00\x07\x00", 4), 0},
    };
    peers::UdpLink other(0, "127.0.0.2");
    for (const ChargeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t droppedBefore = receiver->droppedDatagrams();
        std::vector<std::string> datagrams;
        for (uint64_t id = 1; id <= 30; ++id)
            datagrams.push_back(peers::datagramOf(5, repeated(c.frame, 99) + destroyFrame(id)));
        deliver(datagrams);
        deliverFrom(other, {peers::datagramOf(6, destroyFrame(1000))});
        EXPECT_EQ(receiver->droppedDatagrams() - droppedBefore, 5u);
        std::vector<uint64_t> expected = idRange(1, 25);
        expected.push_back(1000);
        EXPECT_EQ(destroyedIds(drain()), expected);
        EXPECT_EQ(pongsReceived(client), c.pongsBack);

        deliver({peers::datagramOf(5, repeated(c.frame, 99) + destroyFrame(31))});
        EXPECT_EQ(destroyedIds(drain()), std::vector<uint64_t>{31}) << "the drain gave the share back";
        pongsReceived(client);
    }
}

// A datagram gets in whole or not at all: with its source one frame short of its share, a datagram
// of more frames is dropped (none of it queued, its Ping not answered), one of a single frame fits.
TEST_F(PacketReceiverTest, ASourceOneFrameShortOfItsShareCannotPutAManyFrameDatagramIn) {
    const std::size_t share = connectionLimits().maxDatagramEventsPerSource;
    struct LastCase {
        const char* name;
        std::string frames;
        std::vector<uint64_t> queued;  // of the last datagram
    };
    const std::vector<LastCase> cases = {
        {"ten ObjectDestroys", destroyFrames(5001, 5010), {}},
        {"a Ping and an ObjectDestroy", pingFrame(3) + destroyFrame(5001), {}},
        {"one ObjectDestroy", destroyFrame(5001), {5001}},
    };
    for (const LastCase& c : cases) {
        SCOPED_TRACE(c.name);
        sendDestroys(*this, client, 1, share - 1);
        const uint64_t droppedBefore = receiver->droppedDatagrams();
        deliver({peers::datagramOf(5, c.frames)});
        EXPECT_EQ(receiver->droppedDatagrams() - droppedBefore, c.queued.empty() ? 1u : 0u);
        std::vector<uint64_t> expected = idRange(1, share - 1);
        expected.insert(expected.end(), c.queued.begin(), c.queued.end());
        std::vector<uint64_t> ids = destroyedIds(drain());
        EXPECT_EQ(ids.size(), expected.size());
        EXPECT_TRUE(ids == expected) << "the last ids: " << ids.back();
        EXPECT_EQ(pongsReceived(client), 0);
    }
}

// An event overwritten in a full ring no longer counts against its source: a source at its share
// whose oldest events were overwritten sends as many again at once, without waiting for a drain.
TEST_F(PacketReceiverTest, AnOverwrittenEventGivesItsChargeBackToItsSource) {
    const std::size_t share = connectionLimits().maxDatagramEventsPerSource;
    ASSERT_EQ(2 * share, static_cast<std::size_t>(AbstractPacketReceiver::UDP_QUEUE_CAPACITY));
    peers::UdpLink second(0, "127.0.0.2"), third(0, "127.0.0.3");
    sendDestroys(*this, client, 1, share);
    sendDestroys(*this, second, 10001, share);
    sendDestroys(*this, third, 20001, 10);  // overwrites the client's 10 oldest
    sendDestroys(*this, client, 30001, 10);
    EXPECT_EQ(receiver->droppedDatagrams(), 0u);

    std::vector<uint64_t> expected = idRange(21, share);
    for (const std::vector<uint64_t>& more : {idRange(10001, 10000 + share), idRange(20001, 20010),
                                              idRange(30001, 30010)})
        expected.insert(expected.end(), more.begin(), more.end());
    std::vector<uint64_t> ids = destroyedIds(drain());
    EXPECT_EQ(ids.size(), expected.size());
    EXPECT_TRUE(ids == expected) << "the last ids: " << ids.back();
}

// Only the answer to a Ping this side sent, to the address the Pong comes from, and not answered yet,
// measures a round trip; every other Pong is ignored.
TEST_F(PacketReceiverTest, APongMeasuresOnlyAsTheFirstAnswerToAPingSentToItsAddress) {
    Timer::setMonotonicSourceForTest(&fakeNow);
    Logger* logger = Logger::getInstance();
    const boost::asio::ip::address clientAddress = boost::asio::ip::address_v4::loopback();
    peers::UdpLink other(0, "127.0.0.2");
    struct PongCase {
        const char* name;
        int pingsAfter;         // pings sent after the case's first: 300 overwrite its slot
        uint32_t serialOffset;  // the Pong's serial after the first Ping's: 300 shares its slot
        bool fromOther;         // the Pong comes from 127.0.0.2, the Ping went to the client's address
        bool answeredBefore;
        bool measured;
    };
    const std::vector<PongCase> cases = {
        {"the answer from the address pinged", 0, 0, false, false, true},
        {"the answer from another address", 0, 0, true, false, false},
        {"a serial never sent that shares a slot with one sent", 0, 300, false, false, false},
        {"a second answer to one Ping", 0, 0, false, true, false},
        {"the answer to a Ping whose slot a later one took", 300, 0, false, false, false},
        {"the answer to the newest of 300 pings", 299, 299, false, false, true},
    };
    for (const PongCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t serial = logger->getPingSerialNum();
        logger->sending_latency_serial(serial, clientAddress);
        for (int i = 0; i < c.pingsAfter; ++i)
            logger->sending_latency_serial(logger->getPingSerialNum(), clientAddress);
        const uint32_t answered = serial + c.serialOffset;
        fakeMs += 42;
        if (c.answeredBefore)
            deliver({peers::datagramOf(5, pongFrame(answered))});
        logger->lastLatency = 0;
        deliverFrom(c.fromOther ? other : client, {peers::datagramOf(5, pongFrame(answered))});
        EXPECT_EQ(logger->lastLatency.load(), c.measured ? 42u : 0u);
    }
    EXPECT_TRUE(drain().empty());
}

}  // namespace
