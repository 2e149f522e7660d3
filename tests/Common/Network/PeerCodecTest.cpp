// The test peers' framing against the server's: two codecs written apart must agree byte for byte
// and read each other's frames, so a fault in either shows up in the other.

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Network/MessageSerializer.h"
#include "Common/Protobuf/HexBytes.h"
#include "peers/PeerFraming.h"
#include "peers/ScriptedPeer.h"

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using testhex::fromHex;
using testhex::toHex;

namespace {

// One complete message of each framed type, with the server's framing beside it.
struct Sample {
    // Shared so that the closure in serverFrame keeps the message alive and frames the very object
    // the sample hands out.
    std::shared_ptr<Message> message;
    // Computes the server's frame only when called, with MessageSerializer::serializeMessage on
    // the captured message.
    std::function<std::string()> serverFrame;
};

// Builds a default M, lets `fill` set its fields, and pairs it with a closure framing it the
// server's way. M is given explicitly at each call, so the generic lambdas below convert to
// std::function<void(M&)>.
template <typename M>
Sample sample(std::function<void(M&)> fill) {
    auto message = std::make_shared<M>();
    fill(*message);
    return {message, [message] { return MessageSerializer::serializeMessage(*message); }};
}

// Each call builds fresh messages with the same contents, so a test can take one list to frame and
// another to compare against. The order of the list is the order of frames in the streams.
std::vector<Sample> samples() {
    using peers::setOrientation;
    using peers::setPosition;
    // Shared by the ObjectInfo sample and the TransferControl's nested objectinfo. The [&] lambdas
    // that capture it run inside sample() before samples() returns, so the reference is still
    // alive when used.
    auto playerInfo = [](Vemtra::ObjectInfo* info) {
        info->set_id(2);
        info->set_objecttype(0);
        info->set_timestamp(77);
        setPosition(info->mutable_position(), {1, 2, 3});
        setOrientation(info->mutable_orientation(), {});
        info->mutable_playerdata()->set_health(100);
        info->mutable_playerdata()->set_blueteam(true);
        info->mutable_playerdata()->set_name("alice");
        info->mutable_playerdata()->set_score(-1);
    };
    return {
        sample<Vemtra::Logout>([](auto& m) { m.set_logoutastype(1); }),
        sample<Vemtra::ObjectInfo>([&](auto& m) { playerInfo(&m); }),
        sample<Vemtra::ObjectUpdate>([](auto& m) {
            m.set_id(2);
            m.set_timestamp(5);
            setPosition(m.mutable_position(), {-1, 0, 1});
            m.set_latency_serial_num(3);
        }),
        sample<Vemtra::ObjectDestroy>([](auto& m) { m.set_id(1ull << 40); }),
        sample<Vemtra::ClientUpdate>([](auto& m) {
            setOrientation(m.mutable_orientation(), {});
            m.set_boosterson(0);
        }),
        sample<Vemtra::Welcome>([](auto& m) {
            m.set_id(2);
            m.set_qport(2);
            m.mutable_playerdata()->set_health(100);
            setPosition(m.mutable_min(), {-10, -10, -10});
            setPosition(m.mutable_max(), {10, 10, 10});
        }),
        sample<Vemtra::Login>([](auto& m) {
            m.set_logintype(2);
            m.set_serverid(0);
            m.set_qport(1);
            m.set_timestamp(123);
        }),
        sample<Vemtra::ServerWelcome>([](auto& m) { m.set_qport(0x10001); }),
        sample<Vemtra::ConnectToNearBy>([](auto& m) {
            m.set_host("127.0.0.1");
            m.set_port("21043");
            m.set_isyournewmaster(false);
            setPosition(m.mutable_min(), {});
            setPosition(m.mutable_max(), {1, 1, 1});
        }),
        sample<Vemtra::TransferControl>([&](auto& m) {
            m.set_id(2);
            setPosition(m.mutable_data()->mutable_position(), {1, 2, 3});
            setPosition(m.mutable_data()->mutable_velocity(), {});
            m.mutable_playerinfo()->set_qport(2);
            m.mutable_playerinfo()->set_host("127.0.0.1");
            playerInfo(m.mutable_objectinfo());
        }),
        sample<Vemtra::CoordinatorWelcome>([](auto&) {}),
        sample<Vemtra::TransferPlayerTo>([](auto& m) {
            m.set_playerid(2);
            m.set_regionid(0);
        }),
        sample<Vemtra::Ping>([](auto& m) { m.set_ping_serial_num(7); }),
        sample<Vemtra::Pong>([](auto& m) { m.set_ping_serial_num(7); }),
    };
}

// Compared as hex so that a failure prints the two frames in readable bytes side by side.
TEST(PeerCodec, BothCodecsWriteTheSameFrames) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.message->GetTypeName());
        EXPECT_EQ(toHex(peers::frameOf(*s.message)), toHex(s.serverFrame()));
    }
}

TEST(PeerCodec, EachCodecReadsTheOthersStream) {
    // Each stream is every sample's frame back to back, in the order of samples().
    std::string peerStream, serverStream;
    for (const Sample& s : samples()) {
        peerStream += peers::frameOf(*s.message);
        serverStream += s.serverFrame();
    }
    std::vector<Sample> expected = samples();

    // The server reads the peers' frames.
    std::string leftovers;
    // The server's reader returns the events of whole frames and keeps an unfinished tail in
    // `leftovers`. An empty tail means the peers' stream ended exactly on a frame boundary.
    std::list<networkEventPtr> events =
        MessageSerializer::deserializeMessageArray(peerStream.data(), peerStream.size(), &leftovers);
    EXPECT_EQ(leftovers, "");
    ASSERT_EQ(events.size(), expected.size());
    auto event = events.begin();
    for (const Sample& s : expected) {
        // MessageDifferencer compares field by field, so the check does not depend on the two
        // sides writing fields in the same byte order.
        EXPECT_TRUE(MessageDifferencer::Equals(*(*event)->message, *s.message)) << s.message->GetTypeName();
        ++event;
    }

    // The peers read the server's frames, cut anywhere.
    for (size_t cut = 0; cut <= serverStream.size(); cut += 7) {
        // A fresh buffer for each cut, so no bytes carry over from the previous split.
        peers::FrameBuffer buffer;
        std::vector<peers::Received> received;
        peers::Frame frame;
        // Only frames completed by the first part come out here; a frame cut by the split must
        // wait for the second append.
        buffer.append(serverStream.substr(0, cut));
        while (buffer.next(frame))
            received.push_back(peers::parseFrame(frame));
        buffer.append(serverStream.substr(cut));
        while (buffer.next(frame))
            received.push_back(peers::parseFrame(frame));
        EXPECT_EQ(buffer.pending(), 0u);
        ASSERT_EQ(received.size(), expected.size());
        for (size_t i = 0; i < received.size(); ++i) {
            ASSERT_TRUE(received[i].message) << i;
            // The frame type the peer read must be the one the peer codec would give the expected
            // message.
            EXPECT_EQ(received[i].type, peers::frameTypeOf(*expected[i].message));
            EXPECT_TRUE(MessageDifferencer::Equals(*received[i].message, *expected[i].message));
        }
    }
}

TEST(PeerCodec, DatagramsAndEdgesOfThePeersCodec) {
    // A client's first datagram: qport 2, ClientUpdate with the identity and no boosters.
    Vemtra::ClientUpdate update;
    peers::setOrientation(update.mutable_orientation(), {});
    update.set_boosterson(0);
    // datagramOf puts the qport in front of the frame; the expected bytes are written out in full.
    EXPECT_EQ(toHex(peers::datagramOf(2, peers::frameOf(update))),
              toHex(fromHex("02000000 1900 2e 0a14 0d00000000 1500000000 1d00000000 250000803f 1000")));

    // Whole frames are kept, a cut tail is dropped and counted.
    size_t dropped = 0;
    // Two whole frames followed by a tail too short to finish a frame; `dropped` counts the tail's
    // bytes.
    std::vector<peers::Frame> frames = peers::framesOf(fromHex("0300 370807 0100 34 0500 3008"), &dropped);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, peers::PongFrame);
    EXPECT_EQ(frames[1].type, peers::CoordinatorWelcomeFrame);
    EXPECT_EQ(dropped, 4u);

    // A length of 0 stalls the stream; an unparseable or unknown frame gives no message.
    peers::FrameBuffer stalled;
    stalled.append(fromHex("0000 0100 34"));
    peers::Frame frame;
    // The buffer yields nothing although more bytes follow the zero length, and it reports itself
    // stalled.
    EXPECT_FALSE(stalled.next(frame));
    EXPECT_TRUE(stalled.stalled());
    // Silences protobuf's log output for the parse failures below while `quiet` lives.
    google::protobuf::LogSilencer quiet;
    // A Ping with an empty payload and a frame of type 0x80 each give a Received whose message is
    // empty.
    EXPECT_FALSE(peers::parseFrame(peers::Frame{peers::PingFrame, ""}).message);
    EXPECT_FALSE(peers::parseFrame(peers::Frame{0x80, ""}).message);

    // Nested-only messages have no frame type; payloads are bounded as in the server.
    EXPECT_THROW(peers::frameTypeOf(Vemtra::Position()), std::invalid_argument);
    Vemtra::Login huge;
    huge.set_logintype(0);
    // The long name pushes the payload over the bound, so frameOf throws length_error rather than
    // writing a frame.
    huge.set_name(std::string(70000, 'n'));
    EXPECT_THROW(peers::frameOf(huge), std::length_error);
}

}  // namespace
