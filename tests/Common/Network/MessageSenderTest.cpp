#include "Common/Network/MessageSender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Debug/Logger.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/LoopbackPair.h"
#include "Common/Network/MessageSenderTestSupport.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::udp;
using sendtest::ScriptedClock;
using sendtest::WireFrame;

const uint32_t kOwnQport = 0x30001;  // server 3's own qport: bytes 01 00 03 00

std::vector<std::size_t> sizesOf(const MessageSender::bufferList& list) {
    std::vector<std::size_t> sizes;
    for (const auto& packet : list)
        sizes.push_back(packet->size());
    return sizes;
}

std::vector<std::string> copyOf(const MessageSender::bufferList& list) {
    std::vector<std::string> packets;
    for (const auto& packet : list)
        packets.push_back(*packet);
    return packets;
}

Vemtra::ObjectUpdate updateOf(uint64_t id) {
    Vemtra::ObjectUpdate update;
    update.set_id(id);
    update.set_timestamp(0);
    update.mutable_position()->set_x(1);
    update.mutable_position()->set_y(2);
    update.mutable_position()->set_z(3);
    return update;
}

// An ObjectInfo of about `size` bytes on the wire, told apart by its id.
Vemtra::ObjectInfo infoOf(uint64_t id, std::size_t size = 60) {
    Vemtra::ObjectInfo info;
    info.set_id(id);
    info.set_objecttype(0);
    info.set_timestamp(0);
    info.mutable_position()->set_x(0);
    info.mutable_position()->set_y(0);
    info.mutable_position()->set_z(0);
    auto* o = info.mutable_orientation();
    o->set_x(0);
    o->set_y(0);
    o->set_z(0);
    o->set_w(1);
    info.mutable_playerdata()->set_health(100);
    info.mutable_playerdata()->set_name(std::string(size > 60 ? size - 60 : 0, 'n'));
    return info;
}

Vemtra::ObjectDestroy destroyOf(uint64_t id) {
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(id);
    return destroy;
}

class MessageSenderTest : public ::testing::Test {
protected:
    MessageSenderTest() : sender(nullptr) { Network::getInstance()->myQport = kOwnQport; }
    MessageSender sender;
};

// ---------------------------------------------------------------------------------------------
// Packets

TEST_F(MessageSenderTest, FramesArePackedIntoPacketsOfAtMost1499BytesUnlessOneFrameIsLonger) {
    struct Case {
        std::vector<std::size_t> frames;
        bool prefix;
        std::vector<std::size_t> packets;
    };
    const Case cases[] = {
        {{700, 700, 100}, false, {1400, 100}},  // 1400 + 100 + 1 = 1501 > 1500
        {{749, 749}, false, {1498}},
        {{750, 749}, false, {1499}},            // 750 + 749 + 1 = 1500: still fits
        {{750, 750}, false, {750, 750}},
        {{1496}, true, {1500}},                 // one frame may make a packet of 1500
        {{1496, 3}, true, {1500, 7}},           // and the next frame starts a new one, prefixed
        {{2000}, false, {2000}},                // no empty packet before an over-long frame
        {{2000}, true, {2004}},
        {{100, 2000, 10}, false, {100, 2000, 10}},
        {{1, 1}, true, {6}},
    };
    for (const Case& c : cases) {
        MessageSender::bufferList list;
        for (std::size_t length : c.frames)
            sender.appendMsgToQueue(std::string(length, 'f'), list, MessageSender::MAX_UDP_PACKET_SIZE, c.prefix);
        EXPECT_EQ(sizesOf(list), c.packets) << "first frame " << c.frames[0] << ", prefix " << c.prefix;
        for (const auto& packet : list)
            EXPECT_EQ(packet->substr(0, 4) == sendtest::le32(kOwnQport), c.prefix);
    }
}

TEST_F(MessageSenderTest, EachMessageGoesToItsQueueAndOnlyPerPeerDatagramsToNonClientsArePrefixed) {
    CommEndpoint region(CommEndpointTypes::ServerEndpoint);
    CommEndpoint client(CommEndpointTypes::ClientEndpoint);
    CommEndpoint watcher(CommEndpointTypes::WatcherEndpoint);
    CommEndpoint coordinator(CommEndpointTypes::CoordinatorEndpoint);
    enum Queue { PeerUdp, PeerTcp, BroadcastUdp, BroadcastTcp };
    struct Case {
        const char* what;
        std::function<void()> send;
        Queue queue;
        CommEndpoint* peer;
        bool prefixed;
    };
    Vemtra::ObjectUpdate update = updateOf(1);
    Vemtra::ClientUpdate clientUpdate;
    clientUpdate.mutable_orientation()->set_w(1);
    clientUpdate.set_boosterson(3);
    Vemtra::ObjectInfo info = infoOf(2);
    Vemtra::ObjectDestroy destroy = destroyOf(3);
    Vemtra::Welcome welcome;
    Vemtra::Login login;
    Vemtra::ServerWelcome serverWelcome;
    Vemtra::ConnectToNearBy connect;
    Vemtra::TransferControl transfer;
    Vemtra::CoordinatorWelcome coordinatorWelcome;
    Vemtra::TransferPlayerTo transferTo;
    const std::vector<Case> cases = {
        {"update to region", [&] { sender.queue(update, &region); }, PeerUdp, &region, true},
        {"update to coordinator", [&] { sender.queue(update, &coordinator); }, PeerUdp, &coordinator, true},
        {"update to watcher", [&] { sender.queue(update, &watcher); }, PeerUdp, &watcher, true},
        {"update to client", [&] { sender.queue(update, &client); }, PeerUdp, &client, false},
        {"client update to region", [&] { sender.queue(clientUpdate, &region); }, PeerUdp, &region, true},
        {"client update to client", [&] { sender.queue(clientUpdate, &client); }, PeerUdp, &client, false},
        {"info to region", [&] { sender.queue(info, &region); }, PeerTcp, &region, false},
        {"destroy to region", [&] { sender.queue(destroy, &region); }, PeerTcp, &region, false},
        {"welcome to client", [&] { sender.queue(welcome, &client); }, PeerTcp, &client, false},
        {"login to coordinator", [&] { sender.queue(login, &coordinator); }, PeerTcp, &coordinator, false},
        {"server welcome", [&] { sender.queue(serverWelcome, &region); }, PeerTcp, &region, false},
        {"connect to nearby", [&] { sender.queue(connect, &watcher); }, PeerTcp, &watcher, false},
        {"transfer control", [&] { sender.queue(transfer, &region); }, PeerTcp, &region, false},
        {"coordinator welcome", [&] { sender.queue(coordinatorWelcome, &client); }, PeerTcp, &client, false},
        {"transfer player to", [&] { sender.queue(transferTo, &region); }, PeerTcp, &region, false},
        {"broadcast update", [&] { sender.broadcast(update); }, BroadcastUdp, nullptr, false},
        {"broadcast info", [&] { sender.broadcast(info); }, BroadcastTcp, nullptr, false},
        {"broadcast projectile destroy", [&] { sender.broadcast(destroy, SceneGraphType::Projectile); },
         BroadcastUdp, nullptr, false},
        {"broadcast player destroy", [&] { sender.broadcast(destroy, SceneGraphType::Player); }, BroadcastTcp,
         nullptr, false},
        {"broadcast undefined destroy", [&] { sender.broadcast(destroy, SceneGraphType::Undefined); },
         BroadcastTcp, nullptr, false},
    };
    for (const Case& c : cases) {
        sender.tcpBuffer_.clear();
        sender.udpBuffer_.clear();
        sender.udpBroadcastBuffer_.clear();
        sender.tcpBroadcastBuffer_.clear();
        c.send();
        const MessageSender::bufferList* list = nullptr;
        switch (c.queue) {
        case PeerUdp: list = &sender.udpBuffer_[c.peer]; break;
        case PeerTcp: list = &sender.tcpBuffer_[c.peer]; break;
        case BroadcastUdp: list = &sender.udpBroadcastBuffer_; break;
        case BroadcastTcp: list = &sender.tcpBroadcastBuffer_; break;
        }
        std::size_t queuedPackets = sender.udpBroadcastBuffer_.size() + sender.tcpBroadcastBuffer_.size();
        for (auto& entry : sender.udpBuffer_)
            queuedPackets += entry.second.size();
        for (auto& entry : sender.tcpBuffer_)
            queuedPackets += entry.second.size();
        ASSERT_EQ(list->size(), 1u) << c.what;
        EXPECT_EQ(queuedPackets, 1u) << c.what << ": queued somewhere else too";
        const std::string& packet = *list->front();
        EXPECT_EQ(packet.substr(0, 4) == sendtest::le32(kOwnQport), c.prefixed) << c.what;
        std::size_t rest = 0;
        EXPECT_EQ(sendtest::splitFrames(packet.substr(c.prefixed ? 4 : 0), &rest).size(), 1u) << c.what;
        EXPECT_EQ(rest, 0u) << c.what;
    }
}

TEST_F(MessageSenderTest, QueuedFramesReadBackInOrderAndOnlyInfoAndUpdateAreStamped) {
    Timer::setTimeSourceForTest(&ScriptedClock::now);
    ScriptedClock::set(0x123456789ull);
    const uint32_t synced = Timer::getCurSyncedTime();

    CommEndpoint client(CommEndpointTypes::ClientEndpoint);
    CommEndpoint other(CommEndpointTypes::ClientEndpoint);
    Vemtra::ObjectInfo info = infoOf(7, 900);
    info.set_timestamp(5);
    Vemtra::Welcome welcome;
    welcome.set_id(8);
    welcome.set_qport(0x30002);
    welcome.mutable_playerdata()->set_health(100);
    for (auto* p : {welcome.mutable_min(), welcome.mutable_max()}) {
        p->set_x(1);
        p->set_y(2);
        p->set_z(3);
    }
    Vemtra::ObjectDestroy destroy = destroyOf(9);
    Vemtra::ObjectUpdate update = updateOf(10);
    update.set_timestamp(5);

    const std::string welcomeBefore = welcome.SerializePartialAsString();
    sender.queue(info, &client);     // about 900 bytes
    sender.queue(welcome, &client);  // joins the first packet
    sender.queue(info, &client);     // does not fit: second packet
    sender.queue(destroy, &other);   // another peer, another list
    sender.queue(destroy, &client);
    sender.queue(update, &client);

    EXPECT_EQ(info.timestamp(), synced);  // the caller's object is stamped
    EXPECT_EQ(update.timestamp(), synced);
    EXPECT_EQ(welcome.SerializePartialAsString(), welcomeBefore);  // no timestamp for a Welcome

    ASSERT_EQ(sender.tcpBuffer_.size(), 2u);
    const MessageSender::bufferList& tcp = sender.tcpBuffer_[&client];
    ASSERT_EQ(tcp.size(), 2u);
    std::string stream = *tcp[0] + *tcp[1];
    std::size_t rest = 0;
    std::vector<WireFrame> frames = sendtest::splitFrames(stream, &rest);
    EXPECT_EQ(rest, 0u);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(sendtest::splitFrames(*tcp[0]).size(), 2u);
    const int types[] = {43, 47, 43, 45};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(frames[i].type, types[i]);
    EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectInfo>(frames[0]).timestamp(), synced);
    EXPECT_EQ(sendtest::parseAs<Vemtra::Welcome>(frames[1]).SerializeAsString(), welcome.SerializeAsString());
    EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectDestroy>(frames[3]).id(), 9u);
    EXPECT_EQ(sender.tcpBuffer_[&other].size(), 1u);

    const MessageSender::bufferList& udp = sender.udpBuffer_[&client];
    ASSERT_EQ(udp.size(), 1u);
    std::vector<WireFrame> datagram = sendtest::splitFrames(*udp[0]);
    ASSERT_EQ(datagram.size(), 1u);
    EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectUpdate>(datagram[0]).timestamp(), synced);
}

TEST_F(MessageSenderTest, MessageTooLongToFrameIsDroppedWithoutTouchingTheQueues) {
    CommEndpoint client(CommEndpointTypes::ClientEndpoint);
    Vemtra::ObjectInfo small = infoOf(1);
    Vemtra::ObjectInfo huge = infoOf(2, 70000);
    testsupport::StdoutCapture out;
    sender.queue(small, &client);
    sender.queue(huge, &client);
    sender.broadcast(huge);
    sender.queue(small, &client);
    std::string text = out.text();
    EXPECT_NE(text.find("too long to frame"), std::string::npos) << text;
    EXPECT_TRUE(sender.tcpBroadcastBuffer_.empty());
    ASSERT_EQ(sender.tcpBuffer_[&client].size(), 1u);
    std::vector<WireFrame> frames = sendtest::splitFrames(*sender.tcpBuffer_[&client][0]);
    ASSERT_EQ(frames.size(), 2u);
    for (const WireFrame& frame : frames)
        EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectInfo>(frame).id(), 1u);
}

TEST_F(MessageSenderTest, LogoutIsQueuedByTcpWithAWarning) {
    CommEndpoint region(CommEndpointTypes::ServerEndpoint);
    Vemtra::Logout logout;
    logout.set_logoutastype(1);
    testsupport::StdoutCapture out;
    sender.queue(logout, &region);
    std::string text = out.text();
    EXPECT_NE(text.find("] Error Should not be used\n"), std::string::npos) << text;
    ASSERT_EQ(sender.tcpBuffer_[&region].size(), 1u);
    EXPECT_EQ(sendtest::splitFrames(*sender.tcpBuffer_[&region][0]).at(0).type, 42);
}

TEST_F(MessageSenderTest, WantToDeleteEndpointDropsBothQueuesOfThatPeerOnly) {
    CommEndpoint gone(CommEndpointTypes::ServerEndpoint);
    CommEndpoint stays(CommEndpointTypes::ServerEndpoint);
    CommEndpoint idle(CommEndpointTypes::ServerEndpoint);
    Vemtra::ObjectUpdate update = updateOf(1);
    Vemtra::ObjectInfo info = infoOf(1);
    for (CommEndpoint* ep : {&gone, &stays}) {
        sender.queue(update, ep);
        sender.queue(info, ep);
    }
    sender.wantToDeleteEndpoint(&gone);
    sender.wantToDeleteEndpoint(&idle);  // nothing queued: nothing changes
    EXPECT_EQ(sender.udpBuffer_.count(&gone), 0u);
    EXPECT_EQ(sender.tcpBuffer_.count(&gone), 0u);
    EXPECT_EQ(sender.udpBuffer_.count(&stays), 1u);
    EXPECT_EQ(sender.tcpBuffer_.count(&stays), 1u);
    EXPECT_EQ(sender.udpBuffer_.size(), 1u);
    EXPECT_EQ(sender.tcpBuffer_.size(), 1u);
}

// What queueing one message left to compare: the frame serializeMessage makes of it as queued (its
// stamp included; empty when too long to frame), and its type and payload as the protobuf library
// encodes it, for the tests' own frame reader.
struct Queued {
    std::string frame;
    int type;
    std::string payload;
};

// `message` grown by unknown fields, which serialisation carries through unchanged, until its frame
// is exactly `frameLength` bytes long. A 2-byte varint field bridges the sizes that a string's
// length prefix skips.
template <typename M>
M withFrameLength(M message, std::size_t frameLength) {
    const std::size_t bare = message.ByteSizeLong() + 3;
    google::protobuf::UnknownFieldSet* unknown = message.GetReflection()->MutableUnknownFields(&message);
    for (int varints = 0; varints < 2; ++varints) {
        for (std::size_t n = frameLength > bare + 6 ? frameLength - bare - 6 : 0; n + bare <= frameLength; ++n) {
            unknown->Clear();
            for (int i = 0; i < varints; ++i)
                unknown->AddVarint(14, 1);
            unknown->AddLengthDelimited(15, std::string(n, 'u'));
            if (message.ByteSizeLong() + 3 == frameLength)
                return message;
        }
    }
    ADD_FAILURE() << "no message of frame length " << frameLength << " (bare " << bare << ")";
    return message;
}

// One kind of message on one route into the queues: builds a message of that frame length from
// `base`, hands it to `queue` and reports what was queued.
typedef std::function<Queued(std::size_t frameLength)> QueueKind;

template <typename M, typename Queue>
QueueKind kindOf(M base, Queue queue) {
    return [base, queue](std::size_t frameLength) {
        M message = withFrameLength(base, frameLength);
        queue(message);  // stamps ObjectInfo and ObjectUpdate in place
        return Queued{MessageSerializer::serializeMessage(message), MessageSerializer::typeOf(message),
                      message.SerializePartialAsString()};
    };
}

// The packets the frames make by the packing rule: a frame joins the last packet while that packet
// plus the frame plus 1 stays within 1500 bytes, else it starts a packet (after the qport when
// prefixed) however long it is. An empty frame, too long to frame, is not queued.
std::vector<std::string> packedByTheRule(const std::vector<Queued>& queued, bool prefixed) {
    std::vector<std::string> packets;
    for (const Queued& q : queued) {
        if (q.frame.empty())
            continue;
        if (packets.empty() || packets.back().size() + q.frame.size() + 1 > 1500)
            packets.push_back(prefixed ? sendtest::le32(kOwnQport) : "");
        packets.back() += q.frame;
    }
    return packets;
}

TEST_F(MessageSenderTest, FramesWrittenIntoThePacketsAreThoseOfSerializeMessagePackedByTheRule) {
    Timer::setTimeSourceForTest(&ScriptedClock::now);
    ScriptedClock::set(0x123456789ull);
    const uint32_t synced = Timer::getCurSyncedTime();  // pre-stamped, so stamping keeps the sizes

    CommEndpoint region(CommEndpointTypes::ServerEndpoint);
    CommEndpoint client(CommEndpointTypes::ClientEndpoint);
    Vemtra::ObjectUpdate update = updateOf(0x300000001ull);
    update.set_timestamp(synced);
    Vemtra::ClientUpdate steer;
    steer.mutable_orientation()->set_w(1);
    steer.mutable_orientation()->set_x(0);
    steer.mutable_orientation()->set_y(0);
    steer.mutable_orientation()->set_z(0);
    steer.set_boosterson(5);
    Vemtra::ObjectInfo info = infoOf(0x300000002ull);
    info.set_timestamp(synced);
    Vemtra::Login login;
    login.set_logintype(2);
    Vemtra::ObjectDestroy destroy = destroyOf(0x300000003ull);

    struct Route {
        const char* what;
        std::vector<QueueKind> kinds;  // the messages of a sequence take these kinds in turn
        std::function<const MessageSender::bufferList&()> list;
        bool prefixed;
    };
    const Route toRegionByUdp{"datagrams to a region",
                              {kindOf(update, [&](auto& m) { sender.queue(m, &region); }),
                               kindOf(steer, [&](auto& m) { sender.queue(m, &region); })},
                              [&]() -> const MessageSender::bufferList& { return sender.udpBuffer_[&region]; },
                              true};
    const Route toClientByUdp{"datagrams to a client",
                              {kindOf(steer, [&](auto& m) { sender.queue(m, &client); }),
                               kindOf(update, [&](auto& m) { sender.queue(m, &client); })},
                              [&]() -> const MessageSender::bufferList& { return sender.udpBuffer_[&client]; },
                              false};
    const Route toRegionByTcp{"TCP to a region",
                              {kindOf(info, [&](auto& m) { sender.queue(m, &region); }),
                               kindOf(login, [&](auto& m) { sender.queue(m, &region); }),
                               kindOf(destroy, [&](auto& m) { sender.queue(m, &region); })},
                              [&]() -> const MessageSender::bufferList& { return sender.tcpBuffer_[&region]; },
                              false};
    const Route broadcastByUdp{"UDP broadcast",
                               {kindOf(update, [&](auto& m) { sender.broadcast(m); }),
                                kindOf(destroy, [&](auto& m) { sender.broadcast(m, SceneGraphType::Projectile); })},
                               [&]() -> const MessageSender::bufferList& { return sender.udpBroadcastBuffer_; },
                               false};
    const Route broadcastByTcp{"TCP broadcast",
                               {kindOf(info, [&](auto& m) { sender.broadcast(m); }),
                                kindOf(destroy, [&](auto& m) { sender.broadcast(m, SceneGraphType::Player); })},
                               [&]() -> const MessageSender::bufferList& { return sender.tcpBroadcastBuffer_; },
                               false};

    const std::size_t tooLong = 70003;  // a payload of 70000 bytes
    struct Case {
        const Route& route;
        std::vector<std::size_t> frames;
        std::vector<std::size_t> packets;  // their lengths, prefix included
    };
    const Case cases[] = {
        {broadcastByUdp, {750, 749, 80}, {1499, 80}},          // 750 + 749 + 1 = 1500 joins
        {broadcastByUdp, {750, 750}, {750, 750}},              // 1501 does not
        {broadcastByUdp, std::vector<std::size_t>(30, 60), {1440, 360}},  // 24 frames fill a packet
        {broadcastByUdp, {tooLong, 80, 90}, {170}},            // no packet for the unframable one
        {broadcastByTcp, {500, 500, 499, 80}, {1499, 80}},
        {broadcastByTcp, {500, 500, 500}, {1000, 500}},
        {broadcastByTcp, {2000}, {2000}},                      // over-long, with no empty packet before it
        {toRegionByUdp, {746, 749, 80}, {1499, 84}},           // 4 + 746 + 749 + 1 = 1500 joins
        {toRegionByUdp, {747, 749}, {751, 753}},
        {toRegionByUdp, {1496, 80}, {1500, 84}},               // one frame may fill 1500 bytes
        {toRegionByUdp, {100, 2000, 80, 90}, {104, 2004, 174}},
        {toClientByUdp, {1000, 499, 80, tooLong, 90}, {1499, 170}},
        {toClientByUdp, {57, 61, 300, 1000, 80, 1200, 61}, {1498, 1261}},  // 1418 + 80 + 1 = 1499
        {toRegionByTcp, {100, 2000, 80, 90, 1400}, {100, 2000, 170, 1400}},
        {toRegionByTcp, {100, tooLong, 100, 1299}, {1499}},    // 200 + 1299 + 1 = 1500
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route.what) + ", first frame " + std::to_string(c.frames[0]));
        sender.tcpBuffer_.clear();
        sender.udpBuffer_.clear();
        sender.udpBroadcastBuffer_.clear();
        sender.tcpBroadcastBuffer_.clear();
        std::vector<Queued> queued;
        testsupport::StdoutCapture out;
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            queued.push_back(c.route.kinds[i % c.route.kinds.size()](c.frames[i]));
        std::string text = out.text();
        const MessageSender::bufferList& list = c.route.list();

        EXPECT_EQ(sizesOf(list), c.packets);
        EXPECT_EQ(copyOf(list), packedByTheRule(queued, c.route.prefixed));

        // Read back with the tests' own frame reader: every framable message, in order, as protobuf
        // encodes it.
        std::vector<WireFrame> frames;
        for (const std::string& packet : copyOf(list)) {
            std::size_t rest = 0;
            for (const WireFrame& f : sendtest::splitFrames(packet.substr(c.route.prefixed ? 4 : 0), &rest))
                frames.push_back(f);
            EXPECT_EQ(rest, 0u);
        }
        std::size_t next = 0;
        for (const Queued& q : queued) {
            if (q.frame.empty())
                continue;
            ASSERT_LT(next, frames.size());
            EXPECT_EQ(frames[next].type, q.type);
            EXPECT_EQ(frames[next].payload, q.payload);
            ++next;
        }
        EXPECT_EQ(next, frames.size());
        const bool unframable = std::find(c.frames.begin(), c.frames.end(), tooLong) != c.frames.end();
        EXPECT_EQ(text.find("too long to frame") != std::string::npos, unframable) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Keepers, counting and statistics

TEST(BroadcastBuffer, NoRecipientsFreesThePacketAtOnceAndTheLastDecrementFreesTheKeeper) {
    EXPECT_EQ(BroadcastBuffer::newBuffer(0, new std::string("packet")), nullptr);  // a leak would fail LSan
    BroadcastBuffer* keeper = BroadcastBuffer::newBuffer(3, new std::string("packet"));
    ASSERT_NE(keeper, nullptr);
    EXPECT_EQ(keeper->packet(), "packet");
    BroadcastBuffer::decrementRecipients(keeper);
    BroadcastBuffer::decrementRecipients(keeper);
    EXPECT_EQ(keeper->packet(), "packet");  // still alive: one recipient left
    BroadcastBuffer::decrementRecipients(keeper);  // freed here; ASan reports a double free or a leak
}

TEST(MessageSenderCounting, SentPackagesAreCountedUnderTheSendersRowAndTransport) {
    MessageSender client(nullptr), server(nullptr), third(nullptr);
    Network::getInstance()->clientMessageSender = &client;
    Network::getInstance()->serverMessageSender = &server;
    Logger* log = Logger::getInstance();
    struct Case {
        MessageSender* sender;
        TransportType transport;
        int key;  // -1: counted nowhere
        const char* error;
    };
    const Case cases[] = {
        {&client, TCP, CS_TCP_SENT, nullptr},
        {&client, UDP, CS_UDP_SENT, nullptr},
        {&server, TCP, SS_TCP_SENT, nullptr},
        {&server, UDP, SS_UDP_SENT, nullptr},
        {&third, UDP, -1, "] Error sender is not server or client\n"},
    };
    for (const Case& c : cases) {
        uint64_t packagesBefore[NUMBER_OF_MSG], bytesBefore[NUMBER_OF_MSG];
        for (int i = 0; i < NUMBER_OF_MSG; ++i) {
            packagesBefore[i] = log->packages[i];
            bytesBefore[i] = log->bandwidth[i];
        }
        testsupport::StdoutCapture out;
        c.sender->packageSent(c.transport, 1234);
        std::string text = out.text();
        for (int i = 0; i < NUMBER_OF_MSG; ++i) {
            EXPECT_EQ(log->packages[i] - packagesBefore[i], i == c.key ? 1u : 0u) << "key " << i;
            EXPECT_EQ(log->bandwidth[i] - bytesBefore[i], i == c.key ? 1234u : 0u) << "key " << i;
        }
        if (c.error)
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        else
            EXPECT_EQ(text, "");
    }
}

TEST(MessageSenderStatistics, AveragesHalveOldAndNewAndPrintOnceASecondAfterTheFirstFlush) {
    Timer::setMonotonicSourceForTest(&ScriptedClock::now);
    MessageSender sender(nullptr);

    // Running averages in whole milliseconds: (4 + 8) / 2 = 6, then (6 + 1) / 2 = 3.
    sender.time_used_in_func[0] = 4;
    ScriptedClock::set(2008);
    EXPECT_EQ(sender.updateTimeUsedInFunc(0, 2000), 2008u);
    EXPECT_EQ(sender.time_used_in_func[0], 6u);
    ScriptedClock::set(2001);
    sender.updateTimeUsedInFunc(0, 2000);
    EXPECT_EQ(sender.time_used_in_func[0], 3u);

    // Recipients without addresses: every UDP datagram is planned and dropped, nothing is sent.
    CommEndpoint a(CommEndpointTypes::WatcherEndpoint), b(CommEndpointTypes::WatcherEndpoint),
        c(CommEndpointTypes::WatcherEndpoint);
    Vemtra::ObjectUpdate update = updateOf(1);
    const std::string banner = "] !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! Time used in : \n";

    ScriptedClock::set(5000);  // the first flush: the first statistics call prints nothing
    {
        testsupport::StdoutCapture out;
        sender.sendQueuedBroadcastMessages({&a});
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(sender.lastUpdateTime, 5000u);

    ScriptedClock::set(6000);  // exactly a second later: not yet
    sender.broadcast(update);
    {
        testsupport::StdoutCapture out;
        sender.sendQueuedBroadcastMessages({&a, &b, &c});
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(sender.NumPgkSentSinceLast, 3u);

    ScriptedClock::set(6001);  // more than a second: print, then count only this flush's datagrams
    sender.time_used_in_func[0] = 14;
    sender.time_used_in_func[1] = 6;
    sender.broadcast(update);
    testsupport::StdoutCapture out;
    sender.sendQueuedBroadcastMessages({&a, &b});
    std::string text = out.text();
    std::size_t at = text.find(banner);
    ASSERT_NE(at, std::string::npos) << text;
    std::size_t udp = text.find("] UDP 14\n", at);
    std::size_t tcp = text.find("] TCP 6\n", at);
    std::size_t num = text.find("] Num UDP packages broadcasted 3\n", at);
    EXPECT_TRUE(udp != std::string::npos && tcp > udp && num > tcp && num != std::string::npos) << text;
    EXPECT_EQ(sender.NumPgkSentSinceLast, 2u);
    EXPECT_EQ(sender.lastUpdateTime, 6001u);
    EXPECT_EQ(sender.time_used_in_func[0], 0u);  // zeroed by the print, then (0 + 0) / 2
    EXPECT_EQ(sender.time_used_in_func[1], 0u);
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 5u);
}

TEST(MessageSenderStatistics, EmptyRecipientListReleasesEveryPacketAndPlansNothing) {
    MessageSender sender(nullptr);
    Vemtra::ObjectUpdate update = updateOf(1);
    Vemtra::ObjectInfo info = infoOf(1);
    sender.broadcast(update);
    sender.broadcast(info);
    sender.sendQueuedBroadcastMessages({});
    EXPECT_EQ(sender.NumPgkSentSinceLast, 0u);
    EXPECT_TRUE(sender.udpBroadcastBuffer_.empty());
    EXPECT_TRUE(sender.tcpBroadcastBuffer_.empty());
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 0u);
}

// ---------------------------------------------------------------------------------------------
// Real sockets

// Both message senders of the hub on a real loopback UDP socket, and peers to send to.
class RealSockets : public ::testing::Test {
protected:
    RealSockets() : client(&io), server(&io) {
        Network* net = Network::getInstance();
        net->udp_socket = new udp::socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        net->clientMessageSender = &client;
        net->serverMessageSender = &server;
        net->myQport = kOwnQport;
    }
    ~RealSockets() override {
        Network* net = Network::getInstance();
        delete net->udp_socket;
        net->udp_socket = nullptr;
        net->clientMessageSender = nullptr;
        net->serverMessageSender = nullptr;
    }

    // A recipient reached by UDP at a fresh receiver.
    CommEndpoint* udpRecipient(CommEndpointTypes::CommEndpoint type, sendtest::UdpReceiver& receiver) {
        endpoints.emplace_back(new CommEndpoint(type));
        endpoints.back()->setUdpEndpoint(receiver.endpoint());
        return endpoints.back().get();
    }
    // A recipient reached by TCP only; the test reads its client end.
    CommEndpoint* tcpRecipient(sendtest::TcpClient*& end) {
        tcpClients.emplace_back(new sendtest::TcpClient(io));
        end = tcpClients.back().get();
        endpoints.emplace_back(new CommEndpoint(CommEndpointTypes::WatcherEndpoint));
        endpoints.back()->setTcpSocket(end->connection);
        return endpoints.back().get();
    }
    CommEndpoint* bareRecipient() {
        endpoints.emplace_back(new CommEndpoint(CommEndpointTypes::WatcherEndpoint));
        return endpoints.back().get();
    }

    static uint64_t packages(NetworkIndexes i) { return Logger::getInstance()->packages[i]; }
    static uint64_t bytes(NetworkIndexes i) { return Logger::getInstance()->bandwidth[i]; }

    boost::asio::io_service io;
    MessageSender client;
    MessageSender server;
    std::vector<std::unique_ptr<sendtest::TcpClient>> tcpClients;
    std::vector<std::unique_ptr<CommEndpoint>> endpoints;
};

// The I/O service running on a thread of its own, as in the server.
class MessageSenderThreads : public RealSockets {
protected:
    MessageSenderThreads() : work(boost::asio::make_work_guard(io)), ioThread([this] { io.run(); }) {}
    ~MessageSenderThreads() override {
        // Every send has completed by now (the tests wait for their counters); closing aborts any
        // read still pending, so the I/O thread runs out of work and ends.
        for (auto& c : tcpClients)
            c->connection->close();
        work.reset();
        ioThread.join();
    }

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread ioThread;
};

// Nobody runs the I/O service: whatever is sent, counted or printed by the time a flush returns was
// done in place, on the calling thread. The clock stands still, so the budget never cuts a flush.
class MessageSenderInPlace : public RealSockets {
protected:
    MessageSenderInPlace() {
        Timer::setMonotonicSourceForTest(&ScriptedClock::now);
        ScriptedClock::set(50000);
    }
};

std::size_t totalSize(const std::vector<std::string>& packets) {
    std::size_t total = 0;
    for (const std::string& p : packets)
        total += p.size();
    return total;
}

TEST_F(MessageSenderThreads, UdpBroadcastReachesEveryRecipientWithAnAddressAndCountsTheOthersAsDropped) {
    sendtest::UdpReceiver first, second;
    CommEndpoint* a = udpRecipient(CommEndpointTypes::ClientEndpoint, first);
    CommEndpoint* noAddress = bareRecipient();
    CommEndpoint* b = udpRecipient(CommEndpointTypes::WatcherEndpoint, second);
    uint64_t updates = 0;
    while (client.udpBroadcastBuffer_.size() < 2 || client.udpBroadcastBuffer_.back()->size() < 500) {
        Vemtra::ObjectUpdate update = updateOf(++updates);
        client.broadcast(update);
    }
    ASSERT_EQ(client.udpBroadcastBuffer_.size(), 2u);
    const std::vector<std::string> packets = copyOf(client.udpBroadcastBuffer_);

    client.sendQueuedBroadcastMessages({a, noAddress, b});

    EXPECT_TRUE(client.udpBroadcastBuffer_.empty());
    for (sendtest::UdpReceiver* r : {&first, &second}) {
        std::vector<std::string> got = r->receiveAll(1.0);
        EXPECT_EQ(got, packets);  // exact bytes, in order, no prefix even to a watcher
        uint64_t expectId = 1;
        for (const std::string& datagram : got) {
            std::size_t rest = 0;
            for (const WireFrame& frame : sendtest::splitFrames(datagram, &rest))
                EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectUpdate>(frame).id(), expectId++);
            EXPECT_EQ(rest, 0u);
        }
        EXPECT_EQ(expectId, updates + 1);
    }
    ASSERT_TRUE(sendtest::waitUntil([] { return packages(CS_UDP_SENT) == 4; }, 5.0));
    EXPECT_EQ(bytes(CS_UDP_SENT), 2 * totalSize(packets));
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 2u);
    EXPECT_EQ(client.NumPgkSentSinceLast, 6u);
    EXPECT_EQ(packages(SS_UDP_SENT), 0u);
}

TEST_F(MessageSenderThreads, PerPeerDatagramsGoInQueueOrderPrefixedOnlyForNonClients) {
    sendtest::UdpReceiver regionSide, clientSide;
    CommEndpoint* region = udpRecipient(CommEndpointTypes::ServerEndpoint, regionSide);
    CommEndpoint* player = udpRecipient(CommEndpointTypes::ClientEndpoint, clientSide);
    CommEndpoint* noAddress = bareRecipient();
    sendtest::UdpReceiver goneSide;
    CommEndpoint* gone = udpRecipient(CommEndpointTypes::ServerEndpoint, goneSide);
    for (uint64_t id = 1; id <= 150; ++id) {
        Vemtra::ObjectUpdate update = updateOf(id);
        server.queue(update, region);
        server.queue(update, gone);
        client.queue(update, player);
        client.queue(update, noAddress);  // dropped silently
    }
    server.wantToDeleteEndpoint(gone);  // its datagrams never leave
    const std::vector<std::string> toRegion = copyOf(server.udpBuffer_[region]);
    const std::vector<std::string> toPlayer = copyOf(client.udpBuffer_[player]);
    ASSERT_GE(toRegion.size(), 3u);

    testsupport::StdoutCapture out;
    server.sendQueuedMessages();
    client.sendQueuedMessages();
    EXPECT_TRUE(server.udpBuffer_.empty());
    EXPECT_TRUE(client.udpBuffer_.empty());

    std::vector<std::string> gotRegion = regionSide.receiveAll(1.0);
    std::vector<std::string> gotPlayer = clientSide.receiveAll(0.2);
    EXPECT_TRUE(goneSide.receiveAll(0.2).empty());
    EXPECT_EQ(gotRegion, toRegion);
    EXPECT_EQ(gotPlayer, toPlayer);
    uint64_t expectId = 1;
    for (const std::string& datagram : gotRegion) {
        ASSERT_EQ(datagram.substr(0, 4), std::string("\x01\x00\x03\x00", 4));
        for (const WireFrame& frame : sendtest::splitFrames(datagram.substr(4)))
            EXPECT_EQ(sendtest::parseAs<Vemtra::ObjectUpdate>(frame).id(), expectId++);
    }
    EXPECT_EQ(expectId, 151u);
    for (const std::string& datagram : gotPlayer)
        EXPECT_NE(datagram.substr(0, 4), std::string("\x01\x00\x03\x00", 4));

    ASSERT_TRUE(sendtest::waitUntil(
        [&] { return packages(SS_UDP_SENT) == toRegion.size() && packages(CS_UDP_SENT) == toPlayer.size(); }, 5.0));
    EXPECT_EQ(bytes(SS_UDP_SENT), totalSize(toRegion));
    EXPECT_EQ(bytes(CS_UDP_SENT), totalSize(toPlayer));
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 0u);  // per-peer losses are not drops
    EXPECT_EQ(out.text(), "");
}

TEST_F(MessageSenderThreads, UdpBroadcastStopsAfter10msButTcpBroadcastStillGoesOut) {
    Timer::setMonotonicSourceForTest(&ScriptedClock::now);
    ScriptedClock::set(50000);
    sendtest::UdpReceiver first, second;
    sendtest::TcpClient* tcpEnd = nullptr;
    CommEndpoint* a = udpRecipient(CommEndpointTypes::WatcherEndpoint, first);
    CommEndpoint* b = udpRecipient(CommEndpointTypes::WatcherEndpoint, second);
    CommEndpoint* tcpOnly = tcpRecipient(tcpEnd);
    for (uint64_t id = 1; client.udpBroadcastBuffer_.size() < 3; ++id) {
        Vemtra::ObjectUpdate update = updateOf(id);
        client.broadcast(update);
    }
    Vemtra::ObjectInfo info = infoOf(77);
    client.broadcast(info);
    const std::vector<std::string> udpPackets = copyOf(client.udpBroadcastBuffer_);
    const std::string tcpPacket = *client.tcpBroadcastBuffer_.at(0);

    // The flush reads the clock at its start, then once before each packet until the budget is
    // gone: the first packet is tested at exactly 10 ms (sent), the second at 11 ms (dropped).
    ScriptedClock::script({100000, 100010, 100011});
    testsupport::StdoutCapture out;
    client.sendQueuedBroadcastMessages({a, tcpOnly, b});
    std::string text = out.text();

    for (sendtest::UdpReceiver* r : {&first, &second})
        EXPECT_EQ(r->receiveAll(0.5), std::vector<std::string>{udpPackets[0]});
    EXPECT_EQ(testnet::readFor(tcpEnd->socket, tcpPacket.size(), 5.0), tcpPacket);
    const std::string notice =
        "] NOTICE!!!!!!!! has just ignored alot of udp packages to the clients because we cannot handle the "
        "pressure\n";
    std::size_t at = text.find(notice);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(notice, at + 1), std::string::npos) << "printed more than once";
    // 2 packets x 2 addressed recipients over budget, 3 packets for the one without an address.
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 7u);
    EXPECT_EQ(client.NumPgkSentSinceLast, 9u);
    ASSERT_TRUE(sendtest::waitUntil([] { return packages(CS_UDP_SENT) == 2 && packages(CS_TCP_SENT) == 1; }, 5.0));
}

// The budget is timed on the monotonic clock, which stands still here, while the wall clock reads a
// realistic time and steps by an hour right after the flush's first reading: every datagram leaves.
uint64_t stoppedMonotonic() { return 50000; }

TEST_F(MessageSenderThreads, AWallClockStepDuringTheFlushCutsNoBroadcastShort) {
    Timer::setMonotonicSourceForTest(&stoppedMonotonic);
    Timer::setTimeSourceForTest(&ScriptedClock::now);
    const uint64_t kEpochMs = 1800000000000ull, kHourMs = 3600000;
    sendtest::UdpReceiver first, second;
    CommEndpoint* a = udpRecipient(CommEndpointTypes::ClientEndpoint, first);
    CommEndpoint* b = udpRecipient(CommEndpointTypes::WatcherEndpoint, second);
    size_t sent = 0;
    for (uint64_t stepTo : {kEpochMs + kHourMs, kEpochMs - kHourMs}) {
        SCOPED_TRACE(stepTo > kEpochMs ? "forward" : "back");
        for (uint64_t id = 1; client.udpBroadcastBuffer_.size() < 3; ++id) {
            Vemtra::ObjectUpdate update = updateOf(id);
            client.broadcast(update);
        }
        const std::vector<std::string> packets = copyOf(client.udpBroadcastBuffer_);
        ScriptedClock::script({kEpochMs, stepTo});
        testsupport::StdoutCapture out;
        client.sendQueuedBroadcastMessages({a, b});
        for (sendtest::UdpReceiver* r : {&first, &second})
            EXPECT_EQ(r->receiveAll(1.0), packets);
        sent += 2 * packets.size();
        EXPECT_EQ(Logger::getInstance()->droppedPackages, 0u);
        EXPECT_EQ(out.text().find("NOTICE"), std::string::npos) << out.text();
        ASSERT_TRUE(sendtest::waitUntil([sent] { return packages(CS_UDP_SENT) == sent; }, 5.0));
    }
}

TEST_F(MessageSenderThreads, BroadcastSendErrorIsOneLineAndStillReleasesThePacket) {
    // Without SO_BROADCAST the kernel refuses a datagram to the broadcast address.
    CommEndpoint* refused = bareRecipient();
    refused->setUdpEndpoint(udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9));
    Vemtra::ObjectUpdate update = updateOf(1);
    client.broadcast(update);
    testsupport::StdoutCapture out;
    client.sendQueuedBroadcastMessages({refused});
    ASSERT_TRUE(sendtest::waitUntil([] { return packages(CS_UDP_SENT) == 1; }, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the line follows the count
    std::string text = out.text();
    std::size_t udp = text.find("] UDP: id:");
    ASSERT_NE(udp, std::string::npos) << text;
    std::size_t error = text.find("] Error while broadcasting: Permission denied (13)\n", udp);
    EXPECT_NE(error, std::string::npos) << text;
    EXPECT_EQ(text.find('\n', udp), text.find('\n', error)) << "not one line: " << text;
    EXPECT_EQ(bytes(CS_UDP_SENT), 0u);
}

// Send errors come as often as peers fail (a reset connection fails every write waiting for it):
// their lines are limited to ten a second, each still whole, and every packet is still released.
TEST_F(MessageSenderThreads, ManyBroadcastSendErrorsPrintAtMostTenLines) {
    std::list<CommEndpoint*> refused;
    for (int i = 0; i < 50; ++i) {
        refused.push_back(bareRecipient());
        refused.back()->setUdpEndpoint(udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9));
    }
    Vemtra::ObjectUpdate update = updateOf(1);
    client.broadcast(update);
    testsupport::StdoutCapture out;
    client.sendQueuedBroadcastMessages(refused);
    ASSERT_TRUE(sendtest::waitUntil([] { return packages(CS_UDP_SENT) == 50; }, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the lines follow the counts
    std::string text = out.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find("] UDP: id:"); at != std::string::npos; at = text.find("] UDP: id:", at + 1)) {
        ++lines;
        EXPECT_EQ(text.compare(text.find("] ", at + 2), 27, "] Error while broadcasting:"), 0) << text;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u) << text;
}

// Many recipients, some reached by UDP, some by TCP, some by neither, over several flushes: every
// recipient of every packet is accounted for once, so each keeper frees its packet exactly once
// (AddressSanitizer reports a double free, LeakSanitizer a keeper never freed).
TEST_F(MessageSenderThreads, EveryBroadcastRecipientIsAccountedForOnceWhateverTheMixOfSkipsAndSends) {
    std::vector<std::unique_ptr<sendtest::UdpReceiver>> receivers;
    std::list<CommEndpoint*> recipients;
    std::size_t byUdp = 0, byTcp = 0;
    for (int i = 0; i < 45; ++i) {
        if (i % 3 == 0) {
            receivers.emplace_back(new sendtest::UdpReceiver);
            recipients.push_back(udpRecipient(CommEndpointTypes::WatcherEndpoint, *receivers.back()));
            ++byUdp;
        } else if (i % 3 == 1) {
            sendtest::TcpClient* end = nullptr;
            recipients.push_back(tcpRecipient(end));
            ++byTcp;
        } else {
            recipients.push_back(bareRecipient());
        }
    }
    const int rounds = 6;
    std::size_t udpPackets = 0, tcpPackets = 0;
    uint64_t id = 1;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 120; ++i, ++id) {
            Vemtra::ObjectUpdate update = updateOf(id);
            client.broadcast(update);
        }
        for (int i = 0; i < 4; ++i, ++id) {
            Vemtra::ObjectInfo info = infoOf(id, 1200);
            client.broadcast(info);
        }
        udpPackets += client.udpBroadcastBuffer_.size();
        tcpPackets += client.tcpBroadcastBuffer_.size();
        client.sendQueuedBroadcastMessages(recipients);
    }
    ASSERT_TRUE(sendtest::waitUntil(
        [&] { return packages(CS_UDP_SENT) == udpPackets * byUdp && packages(CS_TCP_SENT) == tcpPackets * byTcp; },
        10.0));
    EXPECT_EQ(Logger::getInstance()->droppedPackages, udpPackets * (recipients.size() - byUdp));
}

// Several megabytes of broadcast and per-peer packets queue over many frames behind clients that
// read nothing; once they read, each stream holds every frame whole, in the order it was queued.
TEST_F(MessageSenderThreads, TcpStreamsStayWholeAndInOrderUnderBackPressure) {
    sendtest::TcpClient* ends[2] = {nullptr, nullptr};
    CommEndpoint* peers[2] = {tcpRecipient(ends[0]), tcpRecipient(ends[1])};
    // A small kernel send buffer keeps most of the bytes in the connections' write queues.
    int serverFds[2];
    for (int p = 0; p < 2; ++p) {
        ends[p]->connection->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
        serverFds[p] = ends[p]->connection->socket().native_handle();
    }
    std::vector<uint64_t> expected[2];
    std::size_t streamBytes[2] = {0, 0};
    std::size_t packets = 0;
    uint64_t next = 1;
    const int frames = 20, perFrame = 90;
    for (int frame = 0; frame < frames; ++frame) {
        for (int i = 0; i < perFrame; ++i, ++next) {
            Vemtra::ObjectInfo info = infoOf(next, 100 + (next * 389) % 1300);
            client.broadcast(info);
            expected[0].push_back(next);
            expected[1].push_back(next);
        }
        for (int p = 0; p < 2; ++p) {
            for (int i = 0; i < perFrame; ++i, ++next) {
                Vemtra::ObjectInfo info = infoOf(next, 100 + (next * 613) % 1300);
                client.queue(info, peers[p]);
                expected[p].push_back(next);
            }
        }
        for (int p = 0; p < 2; ++p)
            streamBytes[p] += totalSize(copyOf(client.tcpBroadcastBuffer_)) + totalSize(copyOf(client.tcpBuffer_[peers[p]]));
        packets += 2 * client.tcpBroadcastBuffer_.size() + client.tcpBuffer_[peers[0]].size() +
                   client.tcpBuffer_[peers[1]].size();
        client.sendQueuedBroadcastMessages({peers[0], peers[1]});
        client.sendQueuedMessages();
    }
    for (int p = 0; p < 2; ++p) {
        ASSERT_GT(streamBytes[p], 2u * 1024 * 1024);
        ASSERT_LT(streamBytes[p], connectionLimits().maxUnsentBytesPerConnection);
        EXPECT_GT(ends[p]->connection->unsentBytes(), 1024u * 1024) << "no back-pressure built up";
    }

    for (int p = 0; p < 2; ++p) {
        // With a send buffer below one segment every write waits for a delayed acknowledgement;
        // the queues have built up, so widen it (a plain system call: the I/O thread owns the
        // socket object).
        int wide = 4 * 1024 * 1024;
        ASSERT_EQ(setsockopt(serverFds[p], SOL_SOCKET, SO_SNDBUF, &wide, sizeof wide), 0);
        std::string stream = testnet::readFor(ends[p]->socket, streamBytes[p], 30.0);
        ASSERT_EQ(stream.size(), streamBytes[p]);
        std::size_t rest = 0;
        std::vector<WireFrame> got = sendtest::splitFrames(stream, &rest);
        EXPECT_EQ(rest, 0u);
        std::vector<uint64_t> ids;
        for (const WireFrame& f : got) {
            EXPECT_EQ(f.type, 43);
            ids.push_back(sendtest::parseAs<Vemtra::ObjectInfo>(f).id());
        }
        EXPECT_EQ(ids, expected[p]) << "peer " << p;
    }
    ASSERT_TRUE(sendtest::waitUntil([&] { return packages(CS_TCP_SENT) == packets; }, 5.0));
    EXPECT_EQ(bytes(CS_TCP_SENT), streamBytes[0] + streamBytes[1]);
    EXPECT_TRUE(ends[0]->connection->is_open());
    EXPECT_TRUE(ends[1]->connection->is_open());
}

TEST_F(MessageSenderThreads, ClientThatNeverReadsIsDisconnectedOnceItsUnsentBytesPassTheCap) {
    sendtest::TcpClient* end = nullptr;
    CommEndpoint* peer = tcpRecipient(end);
    end->connection->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
    end->socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    std::size_t packets = 0;
    uint64_t next = 1;
    testsupport::StdoutCapture out;
    for (int frame = 0; frame < 20 && end->connection->is_open(); ++frame) {
        for (int i = 0; i < 400; ++i, ++next) {  // about 0.5 MB a frame, half broadcast, half for the peer
            Vemtra::ObjectInfo info = infoOf(next, 1300);
            if (i % 2)
                client.broadcast(info);
            else
                client.queue(info, peer);
        }
        packets += client.tcpBroadcastBuffer_.size() + client.tcpBuffer_[peer].size();
        client.sendQueuedBroadcastMessages({peer});
        client.sendQueuedMessages();
    }
    EXPECT_FALSE(end->connection->is_open());
    // Every write, refused or cut off, completes once and releases its packet.
    ASSERT_TRUE(sendtest::waitUntil([&] { return packages(CS_TCP_SENT) == packets; }, 10.0));
    bool closed = false;
    std::string got = testnet::readFor(end->socket, 64 * 1024 * 1024, 10.0, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), packets * 1300);
    std::string text = out.text();
    EXPECT_NE(text.find("bytes unsent, shutting it down\n"), std::string::npos);
    EXPECT_NE(text.find("Error while sending: "), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Datagrams sent in place, and the way of those the kernel has no room for

TEST_F(MessageSenderInPlace, DatagramsAreSentAndCountedBeforeTheFlushReturns) {
    sendtest::UdpReceiver first, second, regionSide, playerSide;
    CommEndpoint* a = udpRecipient(CommEndpointTypes::ClientEndpoint, first);
    CommEndpoint* noAddress = bareRecipient();
    CommEndpoint* b = udpRecipient(CommEndpointTypes::WatcherEndpoint, second);
    CommEndpoint* region = udpRecipient(CommEndpointTypes::ServerEndpoint, regionSide);
    CommEndpoint* player = udpRecipient(CommEndpointTypes::ClientEndpoint, playerSide);
    for (uint64_t id = 1; client.udpBroadcastBuffer_.size() < 2; ++id) {
        Vemtra::ObjectUpdate update = updateOf(id);
        client.broadcast(update);
        server.queue(update, region);
        client.queue(update, player);
    }
    const std::vector<std::string> broadcast = copyOf(client.udpBroadcastBuffer_);
    const std::vector<std::string> toRegion = copyOf(server.udpBuffer_[region]);
    const std::vector<std::string> toPlayer = copyOf(client.udpBuffer_[player]);

    client.sendQueuedBroadcastMessages({a, noAddress, b});
    EXPECT_EQ(packages(CS_UDP_SENT), 4u);
    EXPECT_EQ(bytes(CS_UDP_SENT), 2 * totalSize(broadcast));
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 2u);
    server.sendQueuedMessages();
    EXPECT_EQ(packages(SS_UDP_SENT), toRegion.size());
    EXPECT_EQ(bytes(SS_UDP_SENT), totalSize(toRegion));
    client.sendQueuedMessages();
    EXPECT_EQ(packages(CS_UDP_SENT), 4u + toPlayer.size());
    EXPECT_EQ(bytes(CS_UDP_SENT), 2 * totalSize(broadcast) + totalSize(toPlayer));

    EXPECT_EQ(io.poll(), 0u) << "a completion was left for the I/O thread";
    EXPECT_EQ(first.receiveAll(0.5), broadcast);
    EXPECT_EQ(second.receiveAll(0.2), broadcast);
    EXPECT_EQ(regionSide.receiveAll(0.2), toRegion);
    EXPECT_EQ(playerSide.receiveAll(0.2), toPlayer);
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 2u);
}

// Without SO_BROADCAST the kernel rejects a datagram to the broadcast address for good: reported
// and counted (with no bytes) at once, as its completion would, and not kept for later.
TEST_F(MessageSenderInPlace, ADatagramTheKernelRejectsIsReportedAndCountedAtOnceAsItsCompletionWould) {
    CommEndpoint* rejecting = bareRecipient();
    rejecting->setUdpEndpoint(udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9));
    Vemtra::ObjectUpdate update = updateOf(1);
    struct Case {
        const char* what;
        std::function<void()> flush;
        NetworkIndexes key;
        std::vector<std::string> line;  // its pieces, in order, on one line
    };
    const Case cases[] = {
        {"broadcast",
         [&] {
             client.broadcast(update);
             client.sendQueuedBroadcastMessages({rejecting});
         },
         CS_UDP_SENT, {"] UDP: id:", "] Error while broadcasting: Permission denied (13)\n"}},
        {"per peer",
         [&] {
             server.queue(update, rejecting);
             server.sendQueuedMessages();
         },
         SS_UDP_SENT, {"] Error while sending: Permission denied (13)\n"}},
    };
    for (const Case& c : cases) {
        uint64_t before = packages(c.key);
        testsupport::StdoutCapture out;
        c.flush();
        std::string text = out.text();
        EXPECT_EQ(packages(c.key), before + 1) << c.what;
        EXPECT_EQ(bytes(c.key), 0u) << c.what;
        std::size_t at = 0;
        for (const std::string& piece : c.line) {
            at = text.find(piece, at);
            ASSERT_NE(at, std::string::npos) << c.what << ": no \"" << piece << "\" in order in: " << text;
        }
        EXPECT_EQ(text.find('\n'), text.size() - 1) << c.what << ", not one line: " << text;
    }
    EXPECT_EQ(Logger::getInstance()->droppedPackages, 0u);
    EXPECT_EQ(io.poll(), 0u) << "a completion was left for the I/O thread";
}

// The kernel has no room for one datagram: it and everything after it wait in the I/O service,
// in order, while a deferred datagram is pending (the I/O thread is held here, so all of them
// are). Each datagram then reaches its recipient exactly once, none is counted as a drop, and
// every keeper is freed (LeakSanitizer would report one that is not). With nothing pending the
// next flush sends in place again.
TEST_F(MessageSenderThreads, DatagramsTheKernelHasNoRoomForLeaveLaterInOrderExactlyOnceAndAreNoDrops) {
    Timer::setMonotonicSourceForTest(&ScriptedClock::now);  // no budget cut, no statistics lines
    ScriptedClock::set(50000);
    const boost::system::error_code refusals[] = {boost::asio::error::would_block, boost::asio::error::no_buffer_space};
    for (const boost::system::error_code& refusal : refusals) {
        SCOPED_TRACE(refusal.message());
        sendtest::UdpReceiver first, second, third, regionSide;
        CommEndpoint* a = udpRecipient(CommEndpointTypes::ClientEndpoint, first);
        CommEndpoint* b = udpRecipient(CommEndpointTypes::WatcherEndpoint, second);
        CommEndpoint* noAddress = bareRecipient();
        CommEndpoint* c = udpRecipient(CommEndpointTypes::ClientEndpoint, third);
        CommEndpoint* region = udpRecipient(CommEndpointTypes::ServerEndpoint, regionSide);
        for (uint64_t id = 1; client.udpBroadcastBuffer_.size() < 3; ++id) {
            Vemtra::ObjectUpdate update = updateOf(id);
            client.broadcast(update);
            if (id % 2)
                server.queue(update, region);
        }
        const std::vector<std::string> broadcast = copyOf(client.udpBroadcastBuffer_);
        const std::vector<std::string> toRegion = copyOf(server.udpBuffer_[region]);
        ASSERT_GE(toRegion.size(), 2u);
        const uint64_t clientBefore = packages(CS_UDP_SENT), clientBytesBefore = bytes(CS_UDP_SENT);
        const uint64_t serverBefore = packages(SS_UDP_SENT), serverBytesBefore = bytes(SS_UDP_SENT);
        const uint64_t droppedBefore = Logger::getInstance()->droppedPackages;

        sendtest::ScriptedDatagramSend kernel;
        kernel.refuse(2, refusal);  // the first packet to b
        sendtest::IoThreadHold hold(io);
        testsupport::StdoutCapture out;
        client.sendQueuedBroadcastMessages({a, b, noAddress, c});
        server.sendQueuedMessages();

        std::vector<sendtest::ScriptedDatagramSend::Call> tried = kernel.recorded();
        ASSERT_EQ(tried.size(), 2u) << "a datagram went at once while an earlier one waited";
        EXPECT_EQ(tried[0].to, first.endpoint());
        EXPECT_EQ(tried[1].to, second.endpoint());
        EXPECT_EQ(packages(CS_UDP_SENT), clientBefore + 1);  // only the one sent in place so far
        EXPECT_EQ(Logger::getInstance()->droppedPackages, droppedBefore + 3);  // noAddress only

        hold.release();
        ASSERT_TRUE(sendtest::waitUntil(
            [&] { return packages(CS_UDP_SENT) == clientBefore + 9 && packages(SS_UDP_SENT) == serverBefore + toRegion.size(); },
            5.0));
        EXPECT_EQ(bytes(CS_UDP_SENT), clientBytesBefore + 3 * totalSize(broadcast));
        EXPECT_EQ(bytes(SS_UDP_SENT), serverBytesBefore + totalSize(toRegion));
        for (sendtest::UdpReceiver* r : {&first, &second, &third})
            EXPECT_EQ(r->receiveAll(0.3), broadcast);
        EXPECT_EQ(regionSide.receiveAll(0.2), toRegion);
        EXPECT_EQ(Logger::getInstance()->droppedPackages, droppedBefore + 3);
        EXPECT_EQ(out.text(), "");

        // Nothing waits any more: the next packet goes at once to all three and is counted in place.
        Vemtra::ObjectUpdate update = updateOf(99);
        client.broadcast(update);
        const std::string next = *client.udpBroadcastBuffer_.at(0);
        client.sendQueuedBroadcastMessages({a, b, noAddress, c});
        EXPECT_EQ(kernel.recorded().size(), 5u);
        EXPECT_EQ(packages(CS_UDP_SENT), clientBefore + 12);
        for (sendtest::UdpReceiver* r : {&first, &second, &third})
            EXPECT_EQ(r->receiveAll(0.3), std::vector<std::string>{next});
    }
}

// The same hand-over with both threads running, as in the server. At the start of each burst of
// frames nothing waits, so its first datagram goes in place; the kernel refuses the second, which
// then waits in the I/O service with every datagram after it while the main thread goes on
// flushing, until the I/O thread has sent them all and the flushes send in place again. Whatever
// the interleaving, each recipient gets every datagram once, in the order queued, every datagram
// is counted, and none is a drop. The ThreadSanitizer job runs this suite.
TEST_F(MessageSenderThreads, DeferredDatagramsHandOverToInPlaceSendsInOrderWhileBothThreadsRun) {
    Timer::setMonotonicSourceForTest(&ScriptedClock::now);  // no budget cut, no statistics lines
    ScriptedClock::set(50000);
    sendtest::UdpReceiver first, second, regionSide;
    CommEndpoint* a = udpRecipient(CommEndpointTypes::ClientEndpoint, first);
    CommEndpoint* b = udpRecipient(CommEndpointTypes::WatcherEndpoint, second);
    CommEndpoint* region = udpRecipient(CommEndpointTypes::ServerEndpoint, regionSide);
    const uint64_t clientBefore = packages(CS_UDP_SENT), clientBytesBefore = bytes(CS_UDP_SENT);
    const uint64_t serverBefore = packages(SS_UDP_SENT), serverBytesBefore = bytes(SS_UDP_SENT);
    const uint64_t droppedBefore = Logger::getInstance()->droppedPackages;
    const int bursts = 4, framesPerBurst = 15;  // few enough for the receivers' socket buffers

    sendtest::ScriptedDatagramSend kernel;
    std::vector<std::string> broadcast, toRegion;
    uint64_t id = 0;
    for (int burst = 0; burst < bursts; ++burst) {
        const std::size_t triedBefore = kernel.recorded().size();
        kernel.refuse(triedBefore + 2, boost::asio::error::would_block);
        testsupport::StdoutCapture out;
        for (int frame = 0; frame < framesPerBurst; ++frame) {
            Vemtra::ObjectUpdate update = updateOf(++id);
            client.broadcast(update);
            server.queue(update, region);
            broadcast.push_back(*client.udpBroadcastBuffer_.at(0));
            toRegion.push_back(*server.udpBuffer_[region].at(0));
            client.sendQueuedBroadcastMessages({a, b});
            server.sendQueuedMessages();
        }
        EXPECT_EQ(out.text(), "") << "burst " << burst;
        std::vector<sendtest::ScriptedDatagramSend::Call> tried = kernel.recorded();
        ASSERT_GE(tried.size(), triedBefore + 2) << "burst " << burst << " did not start in place";
        EXPECT_EQ(tried[triedBefore].to, first.endpoint());
        EXPECT_EQ(tried[triedBefore + 1].to, second.endpoint());
        // Everything of this burst sent and counted, so nothing waits when the next one starts.
        const uint64_t frames = broadcast.size();
        auto allSent = [&] {
            return packages(CS_UDP_SENT) == clientBefore + 2 * frames && packages(SS_UDP_SENT) == serverBefore + frames;
        };
        ASSERT_TRUE(sendtest::waitUntil(allSent, 5.0)) << "burst " << burst;
    }

    EXPECT_EQ(bytes(CS_UDP_SENT), clientBytesBefore + 2 * totalSize(broadcast));
    EXPECT_EQ(bytes(SS_UDP_SENT), serverBytesBefore + totalSize(toRegion));
    EXPECT_EQ(first.receiveAll(0.3), broadcast);
    EXPECT_EQ(second.receiveAll(0.2), broadcast);
    EXPECT_EQ(regionSide.receiveAll(0.2), toRegion);
    EXPECT_EQ(Logger::getInstance()->droppedPackages, droppedBefore);
}

}  // namespace
