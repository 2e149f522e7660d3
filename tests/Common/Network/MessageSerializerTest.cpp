#include "Common/Network/MessageSerializer.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "Common/Protobuf/HexBytes.h"
#include "support/TestSupport.h"

using testhex::fromHex;
using testhex::toHex;

namespace {

// Diagnostic lines without their "id:..:[clock] " prefix.
std::vector<std::string> linesOf(const std::string& output) {
    static const std::regex prefix("^id:[0-9a-f]+:\\[[0-9]+\\] ");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end + 1;
        lines.push_back(std::regex_replace(output.substr(start, end - start), prefix, ""));
        start = end;
    }
    return lines;
}

// The protobuf library's own complaints go to standard error; keep them out of the test output.
class QuietLibrary {
public:
    QuietLibrary() { previous_ = google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                                                     const std::string&) {}); }
    ~QuietLibrary() { google::protobuf::SetLogHandler(previous_); }

private:
    google::protobuf::LogHandler* previous_;
};

struct ReadResult {
    std::vector<int> types;
    std::string leftovers;
    std::vector<std::string> lines;
};

ReadResult readBytes(const std::string& leftoversIn, const std::string& input) {
    QuietLibrary quiet;
    ReadResult result;
    result.leftovers = leftoversIn;
    testsupport::StdoutCapture out;
    for (const networkEventPtr& event :
         MessageSerializer::deserializeMessageArray(input.data(), input.size(), &result.leftovers)) {
        EXPECT_EQ(event->eventType, EventTypes::Message);
        EXPECT_TRUE(event->message);
        result.types.push_back(event->messageType);
    }
    result.lines = linesOf(out.text());
    return result;
}

const char* const kUnknown80 = "Unknown message type received (type byte: 0xffffff80) info \n";
const char* const kParse = "Error in parseing message \n";
const char* const kDrop = "Error in deserializing of message\n";

struct ReaderCase {
    const char* what;
    const char* leftoversIn;
    const char* input;
    std::vector<int> types;
    const char* leftoversOut;
    std::vector<std::string> lines;
};

const std::vector<ReaderCase>& readerCases() {
    static const std::vector<ReaderCase> cases = {
        {"nothing", "", "", {}, "", {}},
        {"one byte", "", "05", {}, "05", {}},
        {"length and four bytes of five", "", "0500 30080120", {}, "0500 30080120", {}},
        {"length and all five bytes", "", "0500 3008012002", {48}, "", {}},
        {"second half after the first", "0500 300801", "2002", {48}, "", {}},
        {"split inside the length", "05", "00 3008012002", {48}, "", {}},
        {"one more byte after a frame", "", "0500 3008012002 03", {48}, "03", {}},
        {"coalesced frames", "", "0300 360807 0300 370809 0100 34", {54, 55, 52}, "", {}},
        {"empty payload is a CoordinatorWelcome", "", "0100 34", {52}, "", {}},
        {"good, unknown type 0x80, good", "", "0300 360807 0200 8000 0300 370807", {54, 55}, "", {kUnknown80, kDrop}},
        {"type byte 41 and type byte 56", "", "0100 29 0100 38 0100 34", {52}, "",
         {"Unknown message type received (type byte: 0x29) info \n", kDrop,
          "Unknown message type received (type byte: 0x38) info \n", kDrop}},
        {"good, missing required field, good", "", "0300 360807 0100 36 0300 360808", {54, 54}, "", {kParse, kDrop}},
        {"truncated varint in the payload", "", "0300 360880 0300 360808", {54}, "", {kParse, kDrop}},
        {"zero length stops the reading", "", "0000 0300360807", {}, "0000 0300360807", {}},
        {"zero length after a frame", "", "0300 360807 0000 0300360807", {54}, "0000 0300360807", {}},
        {"zero length behind leftovers", "00", "00 0100 34", {}, "0000 0100 34", {}},
    };
    return cases;
}

TEST(MessageSerializer, ReaderCutsFramesAndKeepsTheRest) {
    for (const auto& c : readerCases()) {
        SCOPED_TRACE(c.what);
        ReadResult result = readBytes(fromHex(c.leftoversIn), fromHex(c.input));
        EXPECT_EQ(result.types, c.types);
        EXPECT_EQ(toHex(result.leftovers), toHex(fromHex(c.leftoversOut)));
        EXPECT_EQ(result.lines, c.lines);
    }
}

// The receiver's form appends to a batch it reuses: the same events, leftovers and lines, behind
// whatever the batch already holds.
TEST(MessageSerializer, ReaderAppendsTheSameEventsToACallersBatch) {
    const networkEventPtr earlier(new NetworkEvent);
    for (const auto& c : readerCases()) {
        SCOPED_TRACE(c.what);
        std::vector<networkEventPtr> batch = {earlier};
        std::string leftovers = fromHex(c.leftoversIn);
        std::string input = fromHex(c.input);
        std::vector<std::string> lines;
        {
            QuietLibrary quiet;
            testsupport::StdoutCapture out;
            MessageSerializer::deserializeMessageArray(input.data(), input.size(), &leftovers, &batch);
            lines = linesOf(out.text());
        }
        ASSERT_FALSE(batch.empty());
        EXPECT_EQ(batch.front(), earlier);
        std::vector<int> types;
        for (size_t i = 1; i < batch.size(); ++i) {
            EXPECT_EQ(batch[i]->eventType, EventTypes::Message);
            EXPECT_TRUE(batch[i]->message);
            types.push_back(batch[i]->messageType);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(toHex(leftovers), toHex(fromHex(c.leftoversOut)));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(MessageSerializer, StreamGivesTheSameFramesHoweverItIsCut) {
    const std::string stream = fromHex(
        "0500 3008012002"                   // Login Additional
        "0100 34"                           // CoordinatorWelcome
        "0200 8000"                         // unknown type: dropped
        "1800 2b 0801 1001 1802 220f0d0000803f 150000803f1d0000803f"  // ObjectInfo lacking orientation: dropped
        "0300 360807"                       // Ping
        "0700 2d 088280808030");            // ObjectDestroy
    const std::vector<int> expected = {48, 52, 54, 45};

    // Every way of cutting the stream into two reads, then one byte per read.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ReadResult first = readBytes("", stream.substr(0, cut));
        ReadResult second = readBytes(first.leftovers, stream.substr(cut));
        std::vector<int> types = first.types;
        types.insert(types.end(), second.types.begin(), second.types.end());
        EXPECT_EQ(types, expected);
        EXPECT_EQ(second.leftovers, "");
    }
    std::vector<int> types;
    std::string leftovers;
    for (char byte : stream) {
        ReadResult r = readBytes(leftovers, std::string(1, byte));
        types.insert(types.end(), r.types.begin(), r.types.end());
        leftovers = r.leftovers;
        EXPECT_LT(leftovers.size(), 26u);  // never more than the longest frame being collected
    }
    EXPECT_EQ(types, expected);
    EXPECT_EQ(leftovers, "");
}

TEST(MessageSerializer, LengthChecksOnTheBufferStart) {
    const struct {
        const char* bytes;
        uint16_t length;
        bool zeroLength;
    } cases[] = {
        {"", 0, false},        {"05", 0, false},          {"0500 30080120", 0, false}, {"0500 3008012002", 5, false},
        {"0100 34", 1, false}, {"0000", 0, true},         {"0000 0100 34", 0, true},   {"ffff 00", 0, false},
    };
    for (const auto& c : cases) {
        std::string bytes = fromHex(c.bytes);
        EXPECT_EQ(MessageSerializer::messageIsLongEnough(bytes), c.length) << c.bytes;
        EXPECT_EQ(MessageSerializer::startsWithZeroLength(bytes), c.zeroLength) << c.bytes;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing.

void setPosition(Vemtra::Position* p, float x, float y, float z) {
    p->set_x(x);
    p->set_y(y);
    p->set_z(z);
}

void setOrientation(Vemtra::Orientation* o) {
    o->set_x(0.1f);
    o->set_y(0.2f);
    o->set_z(0.3f);
    o->set_w(0.9f);
}

void setPlayerData(Vemtra::PlayerData* d) {
    d->set_health(57.5f);
    d->set_blueteam(true);
    d->set_name("alice");
    d->set_score(-3);
    d->set_redteamscore(0);
    d->set_blueteamscore(0);
}

void setObjectInfo(Vemtra::ObjectInfo* m) {
    m->set_id(2);
    m->set_objecttype(0);
    m->set_timestamp(4000000000u);
    setPosition(m->mutable_position(), 1, -2, 3);
    setOrientation(m->mutable_orientation());
    setPlayerData(m->mutable_playerdata());
}

struct WriterCase {
    MessageTypes::MessageType type;
    std::function<std::string(google::protobuf::Message*&)> build;  // frame; leaves the message built
};

template <typename M>
WriterCase writerCase(MessageTypes::MessageType type, std::function<void(M&)> fill) {
    return {type, [fill](google::protobuf::Message*& built) {
                auto* message = new M;
                fill(*message);
                built = message;
                return MessageSerializer::serializeMessage(*message);
            }};
}

std::vector<WriterCase> oneOfEachFramedMessage() {
    using namespace MessageTypes;
    return {
        writerCase<Vemtra::Logout>(Logout, [](auto& m) { m.set_logoutastype(1); }),
        writerCase<Vemtra::ObjectInfo>(ObjectInfo, [](auto& m) { setObjectInfo(&m); }),
        writerCase<Vemtra::ObjectUpdate>(ObjectUpdate,
                                         [](auto& m) {
                                             m.set_id(7);
                                             m.set_timestamp(9);
                                             setPosition(m.mutable_position(), 4, 5, 6);
                                             setOrientation(m.mutable_orientation());
                                             m.set_latency_serial_num(11);
                                         }),
        writerCase<Vemtra::ObjectDestroy>(ObjectDestroy, [](auto& m) { m.set_id(3ull << 32 | 2); }),
        writerCase<Vemtra::ClientUpdate>(ClientUpdate,
                                         [](auto& m) {
                                             setOrientation(m.mutable_orientation());
                                             m.set_boosterson(1u << 30);
                                         }),
        writerCase<Vemtra::Welcome>(Welcome,
                                    [](auto& m) {
                                        m.set_id(2);
                                        m.set_qport(2);
                                        setPlayerData(m.mutable_playerdata());
                                        setPosition(m.mutable_min(), -100, -100, -100);
                                        setPosition(m.mutable_max(), 100, 100, 100);
                                    }),
        writerCase<Vemtra::Login>(Login,
                                  [](auto& m) {
                                      m.set_logintype(0);
                                      m.set_name("alice");
                                  }),
        writerCase<Vemtra::ServerWelcome>(ServerWelcome, [](auto& m) { m.set_qport(0x10001); }),
        writerCase<Vemtra::ConnectToNearBy>(ConnectToNearBy,
                                            [](auto& m) {
                                                m.set_host("127.0.0.1");
                                                m.set_port("21042");
                                                m.set_isyournewmaster(true);
                                                setPosition(m.mutable_min(), 0, 0, 0);
                                                setPosition(m.mutable_max(), 1, 1, 1);
                                            }),
        writerCase<Vemtra::TransferControl>(TransferControl,
                                            [](auto& m) {
                                                m.set_id(2);
                                                setPosition(m.mutable_data()->mutable_position(), 1, 2, 3);
                                                setPosition(m.mutable_data()->mutable_velocity(), 0, 0, 10);
                                                m.mutable_playerinfo()->set_qport(2);
                                                m.mutable_playerinfo()->set_host("127.0.0.1");
                                                setObjectInfo(m.mutable_objectinfo());
                                            }),
        writerCase<Vemtra::CoordinatorWelcome>(CoordinatorWelcome, [](auto& m) { m.set_timestamp(123456); }),
        writerCase<Vemtra::TransferPlayerTo>(TransferPlayerTo,
                                             [](auto& m) {
                                                 m.set_playerid(2);
                                                 m.set_regionid(1);
                                             }),
        writerCase<Vemtra::Ping>(Ping, [](auto& m) { m.set_ping_serial_num(7); }),
        writerCase<Vemtra::Pong>(Pong, [](auto& m) { m.set_ping_serial_num(7); }),
    };
}

TEST(MessageSerializer, EveryFramedMessageRoundTrips) {
    std::vector<WriterCase> cases = oneOfEachFramedMessage();
    ASSERT_EQ(cases.size(), 14u);
    std::string stream;
    std::vector<std::unique_ptr<google::protobuf::Message>> sent;
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.type);
        google::protobuf::Message* built = nullptr;
        std::string frame = c.build(built);
        sent.emplace_back(built);
        ASSERT_TRUE(built->IsInitialized());
        std::string payload;
        built->AppendPartialToString(&payload);
        ASSERT_EQ(frame.size(), payload.size() + 3);
        EXPECT_EQ(static_cast<unsigned char>(frame[0]) | static_cast<unsigned char>(frame[1]) << 8,
                  static_cast<int>(payload.size() + 1));
        EXPECT_EQ(static_cast<unsigned char>(frame[2]), c.type);
        EXPECT_EQ(frame.substr(3), payload);
        stream += frame;
    }

    std::string leftovers;
    std::list<networkEventPtr> events = MessageSerializer::deserializeMessageArray(stream.data(), stream.size(), &leftovers);
    EXPECT_EQ(leftovers, "");
    ASSERT_EQ(events.size(), cases.size());
    size_t i = 0;
    for (const networkEventPtr& event : events) {
        EXPECT_EQ(event->messageType, cases[i].type);
        EXPECT_EQ(event->qport, 0u);
        EXPECT_FALSE(event->getTcpSocket());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*event->message, *sent[i]))
            << event->message->ShortDebugString();
        ++i;
    }
}

TEST(MessageSerializer, KnownFramesHaveTheirProtocolBytes) {
    Vemtra::ServerWelcome welcome;
    welcome.set_qport(0x10001);
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(welcome)), "05003108818004");
    Vemtra::CoordinatorWelcome empty;
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(empty)), "010034");
    Vemtra::TransferPlayerTo transfer;
    transfer.set_playerid(2);
    transfer.set_regionid(0);
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(transfer)), "05003508021000");
    Vemtra::Login login;
    login.set_logintype(0);
    login.set_name("alice");
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(login)), "0a003008001205616c696365");
    EXPECT_EQ(toHex(MessageSerializer::qportToString(0x00030001)), "01000300");
}

TEST(MessageSerializer, MessageMissingARequiredFieldIsWrittenAndRefusedWhenRead) {
    Vemtra::TransferControl message;
    message.set_id(2);
    setPosition(message.mutable_data()->mutable_position(), 0, 0, 0);
    setPosition(message.mutable_data()->mutable_velocity(), 0, 0, 0);
    message.mutable_playerinfo()->set_qport(2);  // host missing
    std::string frame;
    ASSERT_NO_THROW(frame = MessageSerializer::serializeMessage(message));
    ASSERT_EQ(frame.size(), message.ByteSizeLong() + 3);

    ReadResult result = readBytes("", frame);
    EXPECT_TRUE(result.types.empty());
    EXPECT_EQ(result.lines, (std::vector<std::string>{kParse, kDrop}));
}

// A Login whose name makes the payload exactly `payload` bytes long.
Vemtra::Login loginOfPayloadSize(size_t payload) {
    Vemtra::Login login;
    login.set_logintype(0);           // 2 bytes
    login.set_name(std::string(payload - 2 - 1 - 3, 'n'));  // tag, 3-byte length, text
    EXPECT_EQ(login.ByteSizeLong(), payload);
    return login;
}

TEST(MessageSerializer, PayloadsBeyond65534BytesAreNeverFramed) {
    Vemtra::Login largest = loginOfPayloadSize(65534);
    std::string frame = MessageSerializer::serializeMessage(largest);
    ASSERT_EQ(frame.size(), 65537u);
    EXPECT_EQ(toHex(frame.substr(0, 3)), "ffff30");
    ReadResult read = readBytes("", frame);
    EXPECT_EQ(read.types, std::vector<int>{48});
    EXPECT_EQ(read.leftovers, "");

    const struct {
        size_t payload;
        const char* line;
    } tooLong[] = {{65535, "Message type 48 too long to frame (65535 bytes)\n"},
                   {70004, "Message type 48 too long to frame (70004 bytes)\n"}};
    for (const auto& c : tooLong) {
        Vemtra::Login login = loginOfPayloadSize(c.payload);
        testsupport::StdoutCapture out;
        EXPECT_EQ(MessageSerializer::serializeMessage(login), "");
        EXPECT_EQ(linesOf(out.text()), std::vector<std::string>{c.line});
    }
}

TEST(MessageSerializer, SingleFrameParserFillsTheEvent) {
    networkEventPtr event(new NetworkEvent);
    EXPECT_TRUE(MessageSerializer::deserializeMessage(fromHex("360807"), event));
    EXPECT_EQ(event->eventType, EventTypes::Message);
    EXPECT_EQ(event->messageType, MessageTypes::Ping);
    ASSERT_TRUE(event->message);
    EXPECT_EQ(static_cast<Vemtra::Ping&>(*event->message).ping_serial_num(), 7u);

    QuietLibrary quiet;
    testsupport::StdoutCapture out;
    networkEventPtr bad(new NetworkEvent);
    EXPECT_FALSE(MessageSerializer::realParsePacket("\x36", 1, bad, "from test"));
    EXPECT_FALSE(bad->message);
    EXPECT_FALSE(MessageSerializer::realParsePacket("\xff", 1, bad, "from test"));
    EXPECT_EQ(linesOf(out.text()), (std::vector<std::string>{
                                       "Error in parseing message from test\n",
                                       "Unknown message type received (type byte: 0xffffffff) info from test\n"}));
}

}  // namespace
