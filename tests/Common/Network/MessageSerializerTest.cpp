/*
 * Tests the message serializer's framing in both directions. The reader cuts a byte stream of
 * [2-byte little-endian length][type][payload] frames into message events, carrying unread bytes
 * between calls as leftovers, and the writer produces such frames within a size limit. The tests
 * also check the diagnostic lines printed for refused or suspect frames, how those lines are rate
 * limited, and that unknown fields are gone after parsing. Printed lines are captured from stdout
 * through linesPrintedBy, which first moves the log limiters' shared clock on by a second so that
 * each capture starts with fresh limits. Table-driven tests run every case under SCOPED_TRACE so
 * that a failure names its case.
 */
#include "Common/Network/MessageSerializer.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Debug/LogLimiter.h"
#include "Common/Protobuf/HexBytes.h"
#include "support/DenseFrames.h"
#include "support/SampleMessages.h"
#include "support/TestSupport.h"

using testhex::fromHex;
using testhex::toHex;

namespace {

// Diagnostic lines without their "id:..:[clock] " prefix.
std::vector<std::string> linesOf(const std::string& output) {
    // The prefix is stripped so that expected lines do not depend on the id or the clock reading;
    // the pattern is anchored, so a piece without the prefix stays as it is.
    static const std::regex prefix("^id:[0-9a-f]+:\\[[0-9]+\\] ");
    std::vector<std::string> lines;
    size_t start = 0;
    // Each piece keeps its trailing newline (end + 1), which is why the expected lines end in
    // "\n"; a last piece without a newline runs to the end of the output, and empty output gives
    // no lines.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end + 1;
        lines.push_back(std::regex_replace(output.substr(start, end - start), prefix, ""));
        start = end;
    }
    return lines;
}

// The clock of every log limiter in this program: it moves only when a test moves it.
std::atomic<uint64_t> limiterNowMs{0};
// A plain function, so that it can be handed to the limiters as their time source; the atomic lets
// a reading from any thread see what the test last stored.
uint64_t limiterClock() { return limiterNowMs.load(); }

// The diagnostic lines that `act` prints. The limiters' clock moves on a second first, so that no
// line is held back because of what earlier reads or cases printed.
std::vector<std::string> linesPrintedBy(const std::function<void()>& act) {
    // Installed on every call rather than once, so the capture works in whichever test happens to
    // run first.
    LogLimiter::setTimeSourceForTest(&limiterClock);
    // 1000 ms puts the limiters in a new second. LinesAboutBadFramesAreLimitedPerKind relies on
    // this to see the held-back summaries in its second read.
    limiterNowMs += 1000;
    testsupport::StdoutCapture out;
    // Only what is printed while the capture object lives is collected, so act runs inside its
    // scope and the text is read before it ends.
    act();
    return linesOf(out.text());
}

// The types of the returned events in order, the leftovers as the reader left them, and the
// printed lines.
struct ReadResult {
    std::vector<int> types;
    std::string leftovers;
    std::vector<std::string> lines;
};

// Runs the list-returning reader once over input. Every event must be a message event that carries
// a message, and only its type number is kept.
ReadResult readBytes(const std::string& leftoversIn, const std::string& input) {
    ReadResult result;
    // The reader reads these bytes ahead of input and writes back through the pointer what it
    // could not frame. For example, leftovers "0500 300801" plus input "2002" yield one Login and
    // no leftovers.
    result.leftovers = leftoversIn;
    result.lines = linesPrintedBy([&] {
        for (const networkEventPtr& event :
             MessageSerializer::deserializeMessageArray(input.data(), input.size(), &result.leftovers)) {
            EXPECT_EQ(event->eventType, EventTypes::Message);
            EXPECT_TRUE(event->message);
            result.types.push_back(event->messageType);
        }
    });
    return result;
}

// The type byte is printed as a sign-extended int, so 0x80 shows as 0xffffff80 while bytes below
// 0x80, such as 0x29, print as they are. The reader passes no extra text, so "info" is followed by
// a bare space.
const char* const kUnknown80 = "Unknown message type received (type byte: 0xffffff80) info \n";
// The reader's line for a payload that does not parse; realParsePacket puts its own text before
// the newline, as "from test" at the end shows.
const char* const kParse = "Error in parseing message \n";
// Printed once for each frame the reader refuses, after the line that gives the reason.
const char* const kDrop = "Error in deserializing of message\n";
// The library's own wording when a Ping payload lacks its one required field.
const char* const kPingMissing =
    "Can't parse message of type \"Vemtra.Ping\" because it is missing required fields: ping_serial_num\n";

// The library's complaint about a string field whose text is not UTF-8.
std::string notUtf8(const std::string& field) {
    // Must match the library's line byte for byte, down to the space before the newline; field is
    // the full name, package and message type included.
    return "String field '" + field +
           "' contains invalid UTF-8 data when parsing a protocol buffer. Use the 'bytes' type if you intend to "
           "send raw bytes. \n";
}

// One reader case: hex for the leftovers going in and for the input, then the expected message
// types, the leftovers coming out and the printed lines.
struct ReaderCase {
    const char* what;
    const char* leftoversIn;
    const char* input;
    std::vector<int> types;
    const char* leftoversOut;
    std::vector<std::string> lines;
};

const std::vector<ReaderCase>& readerCases() {
    // Shared by the list-returning and the batch-appending tests, so both forms meet the same
    // expectations. Incomplete frames stay as leftovers. An unknown type byte or a bad payload
    // drops only that frame, and reading goes on at the next length. Text that is not UTF-8 keeps
    // the message and prints a complaint but no drop line. A zero length stops the reader, and it
    // and everything after it stay as leftovers, even good frames.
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
        {"good, missing required field, good", "", "0300 360807 0100 36 0300 360808", {54, 54}, "",
         {kPingMissing, kParse, kDrop}},
        {"a name that is not UTF-8 is kept, with a complaint", "", "0800 30 0800 120361ff62", {48}, "",
         {notUtf8("Vemtra.Login.name")}},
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
        // Leftovers and input go in as raw bytes decoded from the case's hex.
        ReadResult result = readBytes(fromHex(c.leftoversIn), fromHex(c.input));
        EXPECT_EQ(result.types, c.types);
        // Compared as hex so that a mismatch prints readable bytes rather than raw binary.
        EXPECT_EQ(toHex(result.leftovers), toHex(fromHex(c.leftoversOut)));
        EXPECT_EQ(result.lines, c.lines);
    }
}

// The receiver's form appends to a batch it reuses: the same events, leftovers and lines, behind
// whatever the batch already holds.
TEST(MessageSerializer, ReaderAppendsTheSameEventsToACallersBatch) {
    // A default event placed ahead of each case's output. Checking that it is still first shows
    // that the reader appends to the batch and neither clears nor reorders it.
    const networkEventPtr earlier(new NetworkEvent);
    for (const auto& c : readerCases()) {
        SCOPED_TRACE(c.what);
        std::vector<networkEventPtr> batch = {earlier};
        std::string leftovers = fromHex(c.leftoversIn);
        std::string input = fromHex(c.input);
        std::vector<std::string> lines = linesPrintedBy(
            [&] { MessageSerializer::deserializeMessageArray(input.data(), input.size(), &leftovers, &batch); });
        ASSERT_FALSE(batch.empty());
        EXPECT_EQ(batch.front(), earlier);
        std::vector<int> types;
        // Starts at 1 to skip the event that was already in the batch.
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

// What the library's own checking parse writes to its log for `payload` parsed as `prototype`'s type.
std::string libraryParseLog(const google::protobuf::Message& prototype, const std::string& payload) {
    // Static because the handler is a lambda without captures, which converts to the plain
    // function pointer SetLogHandler takes; it is cleared on each call so that only this parse's
    // output is returned.
    static std::string* captured = new std::string;
    captured->clear();
    // The previous handler comes back right after the parse, so only this one parse's log is
    // collected.
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string& message) { *captured += message + "\n"; });
    std::unique_ptr<google::protobuf::Message> message(prototype.New());
    // ParseFromArray is the library's checking parse: it fails when required fields are missing
    // and logs why. Expecting failure makes sure that each case really lacks a field.
    EXPECT_FALSE(message->ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    google::protobuf::SetLogHandler(previous);
    return *captured;
}

// A frame that lacks required fields is refused with the line the library's checking parse writes:
// the message's type and the path of every missing field, those of present sub-messages included.
TEST(MessageSerializer, MissingFieldsAreNamedAsTheLibraryNamesThem) {
    // Each case pairs a frame that lacks required fields with the default instance of its message
    // type, which the library parses the same payload as.
    const struct {
        const char* what;
        const google::protobuf::Message& prototype;
        const char* frame;
    } cases[] = {
        {"empty Ping", Vemtra::Ping::default_instance(), "0100 36"},
        {"ObjectInfo with only its id and a playerdata without health", Vemtra::ObjectInfo::default_instance(),
         "0700 2b 0802 3202 1001"},
        {"TransferControl whose playerInfo lacks host", Vemtra::TransferControl::default_instance(),
         "2b00 33 0802 1222 0a0f0d000000001500000000 1d00000000 120f0d000000001500000000 1d00000000 1a02 0802"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string frame = fromHex(c.frame);
        // substr(3) skips the two length bytes and the type byte, leaving the payload as the
        // reader sees it.
        const std::string libraryLine = libraryParseLog(c.prototype, frame.substr(3));
        // The line must name the type, so an empty or unrelated capture cannot pass the comparison
        // that follows.
        ASSERT_NE(libraryLine.find(c.prototype.GetTypeName()), std::string::npos) << libraryLine;
        ReadResult read = readBytes("", frame);
        EXPECT_TRUE(read.types.empty());
        // The serializer must print the library's line verbatim, then its own parse line and drop
        // line.
        EXPECT_EQ(read.lines, (std::vector<std::string>{libraryLine, kParse, kDrop}));
    }
}

// Text is checked at every depth: each string field whose text is not UTF-8 gets the library's
// complaint naming that field, and valid text in any script gets none. The message is kept.
TEST(MessageSerializer, CheckTextNamesEveryStringFieldThatIsNotUtf8) {
    // 0xff is never valid in UTF-8; cutSequence ends on a lead byte whose continuation byte is
    // missing; valid holds sequences of two and three bytes. Each length is given, and "a\xff" "b"
    // is split so that 'b' is not read as part of the hex escape.
    const std::string stray("a\xff" "b", 3), cutSequence("caf\xc3", 4), valid("zo\xc3\xab \xe6\x97\xa5");
    Vemtra::Login validLogin;
    validLogin.set_logintype(0);
    validLogin.set_name(valid);
    // Copied from validLogin so that the name is the only difference between the two.
    Vemtra::Login login = validLogin;
    login.set_name(stray);
    Vemtra::ObjectInfo info;
    info.mutable_playerdata()->set_name(cutSequence);
    Vemtra::ConnectToNearBy near;
    near.set_host(stray);
    near.set_port(cutSequence);
    Vemtra::TransferControl transfer;
    transfer.mutable_playerinfo()->set_host(stray);
    transfer.mutable_objectinfo()->mutable_playerdata()->set_name(stray);
    Vemtra::TransferControl validTransfer;
    validTransfer.mutable_playerinfo()->set_host("127.0.0.1");
    validTransfer.mutable_objectinfo()->mutable_playerdata()->set_name(valid);
    const struct {
        const char* what;
        const google::protobuf::Message& message;
        std::vector<std::string> lines;
    } cases[] = {
        {"Login with valid text", validLogin, {}},
        {"Login with a stray byte", login, {notUtf8("Vemtra.Login.name")}},
        {"ObjectInfo whose player name ends inside a sequence", info, {notUtf8("Vemtra.PlayerData.name")}},
        {"ConnectToNearBy, both fields", near,
         {notUtf8("Vemtra.ConnectToNearBy.host"), notUtf8("Vemtra.ConnectToNearBy.port")}},
        {"TransferControl, two levels down", transfer,
         {notUtf8("Vemtra.PlayerConnectInfo.host"), notUtf8("Vemtra.PlayerData.name")}},
        {"TransferControl with valid text", validTransfer, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // checkText is called on the messages directly, without framing or parsing, and must print
        // exactly the lines listed, in that order.
        EXPECT_EQ(linesPrintedBy([&] { MessageSerializer::checkText(c.message); }), c.lines);
    }
}

// A flood of frames that lack a field or carry text that is not UTF-8 prints at most ten lines of
// each kind a second; the first line of each kind in the next second tells how many were held back.
TEST(MessageSerializer, LinesAboutBadFramesAreLimitedPerKind) {
    // missing is a Ping without its required field, and notText is the Login whose name is not
    // UTF-8 from the reader cases.
    const std::string missing = fromHex("0100 36"), notText = fromHex("0800 30 0800 120361ff62");
    std::string flood;
    // 25 pairs would print 25 lines of each kind without limits; at 10 a second, 15 of each kind
    // are held back.
    for (int i = 0; i < 25; ++i)
        flood += missing + notText;
    ReadResult first = readBytes("", flood);
    EXPECT_EQ(first.types, std::vector<int>(25, 48)) << "the Logins are kept";
    const std::string utf8 = notUtf8("Vemtra.Login.name");
    // Four kinds: from each Ping the missing-fields, parse and drop lines, and from each Login the
    // UTF-8 complaint, capped at 10 each for 40 in all.
    for (const std::string& line : {std::string(kPingMissing), std::string(kParse), std::string(kDrop), utf8})
        EXPECT_EQ(std::count(first.lines.begin(), first.lines.end(), line), 10) << line;
    EXPECT_EQ(first.lines.size(), 40u);

    // linesPrintedBy moves the clock into the next second, so each kind first reports its 15
    // held-back lines (25 - 10) and then prints its own line.
    ReadResult next = readBytes("", missing + notText);
    const std::string held = "15 similar lines were held back\n";
    EXPECT_EQ(next.lines, (std::vector<std::string>{held, kPingMissing, held, kParse, held, kDrop, held, utf8}));
}

TEST(MessageSerializer, StreamGivesTheSameFramesHoweverItIsCut) {
    // Six frames, two of which are dropped. The ObjectInfo's length 0x18 = 24 makes it the longest
    // frame, 26 bytes with its length.
    const std::string stream = fromHex(
        "0500 3008012002"                   // Login Additional
        "0100 34"                           // CoordinatorWelcome
        "0200 8000"                         // unknown type: dropped
        "1800 2b 0801 1001 1802 220f0d0000803f 150000803f1d0000803f"  // ObjectInfo lacking orientation: dropped
        "0300 360807"                       // Ping
        "0700 2d 088280808030");            // ObjectDestroy
    // The four frames that are kept, in stream order.
    const std::vector<int> expected = {48, 52, 54, 45};

    // Every way of cutting the stream into two reads, then one byte per read.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // Cuts run from 0 to the full size inclusive, so an empty first read and an empty second
        // read are both tried.
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ReadResult first = readBytes("", stream.substr(0, cut));
        // The second read starts from the first one's leftovers, as a receiver would across two
        // socket reads.
        ReadResult second = readBytes(first.leftovers, stream.substr(cut));
        std::vector<int> types = first.types;
        types.insert(types.end(), second.types.begin(), second.types.end());
        EXPECT_EQ(types, expected);
        // The stream ends on a frame boundary, so nothing may remain after the second read.
        EXPECT_EQ(second.leftovers, "");
    }
    std::vector<int> types;
    std::string leftovers;
    // With one byte per read, the leftovers grow until a frame is whole and are emptied once it is
    // read.
    for (char byte : stream) {
        ReadResult r = readBytes(leftovers, std::string(1, byte));
        types.insert(types.end(), r.types.begin(), r.types.end());
        leftovers = r.leftovers;
        // The longest frame is 26 bytes, so until its last byte arrives at most 25 of them can be
        // waiting.
        EXPECT_LT(leftovers.size(), 26u);  // never more than the longest frame being collected
    }
    EXPECT_EQ(types, expected);
    EXPECT_EQ(leftovers, "");
}

// messageIsLongEnough gives the length field when the whole frame is present and 0 otherwise. For
// "0500 3008012002" that is 5, and for "ffff 00" it is 0, since 65535 bytes are declared but one
// follows. startsWithZeroLength is true only when the first two bytes are both zero.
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

// Fills every field that the cases below set on PlayerData, a negative score included.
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
    // 4000000000 lies above 2^31, so the round trip covers values past the signed 32-bit range.
    m->set_timestamp(4000000000u);
    setPosition(m->mutable_position(), 1, -2, 3);
    setOrientation(m->mutable_orientation());
    setPlayerData(m->mutable_playerdata());
}

// build writes the frame of a freshly built message and hands that message out through the
// reference; the caller owns it from then on.
struct WriterCase {
    MessageTypes::MessageType type;
    std::function<std::string(google::protobuf::Message*&)> build;  // frame; leaves the message built
};

template <typename M>
WriterCase writerCase(MessageTypes::MessageType type, std::function<void(M&)> fill) {
    // The message is made with new and passed out through built; EveryFramedMessageRoundTrips
    // takes ownership in a unique_ptr.
    return {type, [fill](google::protobuf::Message*& built) {
                auto* message = new M;
                fill(*message);
                built = message;
                return MessageSerializer::serializeMessage(*message);
            }};
}

Vemtra::TransferControl sampleTransfer() {
    Vemtra::TransferControl transfer;
    transfer.set_id(2);
    setPosition(transfer.mutable_data()->mutable_position(), 1, 2, 3);
    setPosition(transfer.mutable_data()->mutable_velocity(), 0, 0, 10);
    transfer.mutable_playerinfo()->set_qport(2);
    transfer.mutable_playerinfo()->set_host("127.0.0.1");
    setObjectInfo(transfer.mutable_objectinfo());
    return transfer;
}

// One filled message for each framed type, all required fields set, so that each one survives the
// reader's checks; the round-trip test asserts there are 14.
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
                                             // A large unsigned value, so the round trip covers a
                                             // varint several bytes long.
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
        writerCase<Vemtra::TransferControl>(TransferControl, [](auto& m) { m = sampleTransfer(); }),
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
    // Guards against a type being added to or dropped from the list without the test noticing.
    ASSERT_EQ(cases.size(), 14u);
    std::string stream;
    std::vector<std::unique_ptr<google::protobuf::Message>> sent;
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.type);
        google::protobuf::Message* built = nullptr;
        std::string frame = c.build(built);
        sent.emplace_back(built);
        // All required fields set, so the reader will not refuse the message.
        ASSERT_TRUE(built->IsInitialized());
        std::string payload;
        // The library's own bytes for the message, to which the frame's payload must be equal.
        built->AppendPartialToString(&payload);
        ASSERT_EQ(frame.size(), payload.size() + 3);
        // The length counts the type byte as well. For a Login named "alice" the payload is 9
        // bytes, so the frame starts 0a 00 30.
        EXPECT_EQ(static_cast<unsigned char>(frame[0]) | static_cast<unsigned char>(frame[1]) << 8,
                  static_cast<int>(payload.size() + 1));
        EXPECT_EQ(static_cast<unsigned char>(frame[2]), c.type);
        EXPECT_EQ(frame.substr(3), payload);
        stream += frame;
    }

    std::string leftovers;
    // All 14 frames are read in one call from one buffer, so each frame's end must be found
    // exactly for the next one to start right.
    std::list<networkEventPtr> events = MessageSerializer::deserializeMessageArray(stream.data(), stream.size(), &leftovers);
    EXPECT_EQ(leftovers, "");
    ASSERT_EQ(events.size(), cases.size());
    size_t i = 0;
    for (const networkEventPtr& event : events) {
        EXPECT_EQ(event->messageType, cases[i].type);
        // The reader sets only the type and the message, so the qport stays 0 and no TCP socket is
        // attached.
        EXPECT_EQ(event->qport, 0u);
        EXPECT_FALSE(event->getTcpSocket());
        // Compared field by field, so any value changed on the way through fails and the message
        // is printed.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*event->message, *sent[i]))
            << event->message->ShortDebugString();
        ++i;
    }
}

// Through the reader, text that is not UTF-8 is complained about in every framed type that can
// carry it, however deep it lies, and the message is kept.
TEST(MessageSerializer, ReaderComplainsAboutTextInEveryTypeThatCarriesIt) {
    const std::string stray("a\xff" "b", 3);
    Vemtra::Login login;
    login.set_logintype(0);
    login.set_name(stray);
    Vemtra::ObjectInfo info;
    setObjectInfo(&info);
    info.mutable_playerdata()->set_name(stray);
    Vemtra::Welcome welcome;
    welcome.set_id(2);
    welcome.set_qport(2);
    setPlayerData(welcome.mutable_playerdata());
    welcome.mutable_playerdata()->set_name(stray);
    setPosition(welcome.mutable_min(), 0, 0, 0);
    setPosition(welcome.mutable_max(), 1, 1, 1);
    Vemtra::ConnectToNearBy near;
    near.set_host("127.0.0.1");
    near.set_port(stray);
    near.set_isyournewmaster(false);
    setPosition(near.mutable_min(), 0, 0, 0);
    setPosition(near.mutable_max(), 1, 1, 1);
    Vemtra::TransferControl transfer;
    transfer.set_id(2);
    setPosition(transfer.mutable_data()->mutable_position(), 1, 2, 3);
    setPosition(transfer.mutable_data()->mutable_velocity(), 0, 0, 0);
    transfer.mutable_playerinfo()->set_qport(2);
    transfer.mutable_playerinfo()->set_host(stray);
    const struct {
        const google::protobuf::Message& message;
        MessageTypes::MessageType type;
        const char* field;
    } cases[] = {
        {login, MessageTypes::Login, "Vemtra.Login.name"},
        {info, MessageTypes::ObjectInfo, "Vemtra.PlayerData.name"},
        {welcome, MessageTypes::Welcome, "Vemtra.PlayerData.name"},
        {near, MessageTypes::ConnectToNearBy, "Vemtra.ConnectToNearBy.port"},
        {transfer, MessageTypes::TransferControl, "Vemtra.PlayerConnectInfo.host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // getSerializedMsg takes a non-const message, and the cases hold const references.
        google::protobuf::Message& message = const_cast<google::protobuf::Message&>(c.message);
        // The type is given explicitly here, and the frame goes straight to the reader.
        ReadResult read = readBytes("", MessageSerializer::getSerializedMsg(c.type, message));
        // The message is kept: one complaint naming the field and no drop line.
        EXPECT_EQ(read.types, std::vector<int>{c.type});
        EXPECT_EQ(read.lines, std::vector<std::string>{notUtf8(c.field)});
    }
}

TEST(MessageSerializer, KnownFramesHaveTheirProtocolBytes) {
    Vemtra::ServerWelcome welcome;
    welcome.set_qport(0x10001);
    // The payload is 4 bytes, so the length field is 5.
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(welcome)), "05003108818004");
    Vemtra::CoordinatorWelcome empty;
    // A message with no fields still gets a frame: length 1, only the type byte.
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(empty)), "010034");
    Vemtra::TransferPlayerTo transfer;
    transfer.set_playerid(2);
    transfer.set_regionid(0);
    // A field set to zero is still written, so the payload here is 4 bytes.
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(transfer)), "05003508021000");
    Vemtra::Login login;
    login.set_logintype(0);
    login.set_name("alice");
    EXPECT_EQ(toHex(MessageSerializer::serializeMessage(login)), "0a003008001205616c696365");
    // Four bytes, least significant first: 0x00030001 becomes 01 00 03 00.
    EXPECT_EQ(toHex(MessageSerializer::qportToString(0x00030001)), "01000300");
}

TEST(MessageSerializer, MessageMissingARequiredFieldIsWrittenAndRefusedWhenRead) {
    Vemtra::TransferControl message;
    message.set_id(2);
    setPosition(message.mutable_data()->mutable_position(), 0, 0, 0);
    setPosition(message.mutable_data()->mutable_velocity(), 0, 0, 0);
    message.mutable_playerinfo()->set_qport(2);  // host missing
    std::string frame;
    // Writing does not check required fields: it neither throws nor refuses, and the frame is the
    // payload plus 3 header bytes.
    ASSERT_NO_THROW(frame = MessageSerializer::serializeMessage(message));
    ASSERT_EQ(frame.size(), message.ByteSizeLong() + 3);

    ReadResult result = readBytes("", frame);
    EXPECT_TRUE(result.types.empty());
    // The missing field is named by its path from the top message, as the library names it.
    EXPECT_EQ(result.lines, (std::vector<std::string>{"Can't parse message of type \"Vemtra.TransferControl\" "
                                                      "because it is missing required fields: playerInfo.host\n",
                                                      kParse, kDrop}));
}

// A Login whose name makes the payload exactly `payload` bytes long.
Vemtra::Login loginOfPayloadSize(size_t payload) {
    // Payload = 2 (logintype tag and value) + 1 (name tag) + 3 (length varint) + text, so 65534
    // takes 65528 bytes of text. The 3-byte varint holds only for texts from 16384 to 2097151
    // bytes, and the EXPECT_EQ below catches a size outside that range.
    Vemtra::Login login;
    login.set_logintype(0);           // 2 bytes
    login.set_name(std::string(payload - 2 - 1 - 3, 'n'));  // tag, 3-byte length, text
    EXPECT_EQ(login.ByteSizeLong(), payload);
    return login;
}

TEST(MessageSerializer, PayloadsBeyond65534BytesAreNeverFramed) {
    Vemtra::Login largest = loginOfPayloadSize(65534);
    std::string frame = MessageSerializer::serializeMessage(largest);
    // 65534 + 3 = 65537; the length field is 65535 (ffff), the most two bytes can count.
    ASSERT_EQ(frame.size(), 65537u);
    EXPECT_EQ(toHex(frame.substr(0, 3)), "ffff30");
    // The largest frame must also be read back whole, with nothing left over.
    ReadResult read = readBytes("", frame);
    EXPECT_EQ(read.types, std::vector<int>{48});
    EXPECT_EQ(read.leftovers, "");

    // A 65535-byte payload would need a length of 65536, which does not fit in two bytes, so
    // nothing is written and a line says why.
    const struct {
        size_t payload;
        const char* line;
    } tooLong[] = {{65535, "Message type 48 too long to frame (65535 bytes)\n"},
                   {70004, "Message type 48 too long to frame (70004 bytes)\n"}};
    for (const auto& c : tooLong) {
        Vemtra::Login login = loginOfPayloadSize(c.payload);
        EXPECT_EQ(linesPrintedBy([&] { EXPECT_EQ(MessageSerializer::serializeMessage(login), ""); }),
                  std::vector<std::string>{c.line});
    }
}

// Writing in place trusts the measured length to make room for the frame; a length measured for
// anything else is refused before a byte is written, as it would write past that room.
TEST(MessageSerializer, AFrameIsWrittenInPlaceOnlyWithTheLengthMeasuredForIt) {
    Vemtra::Login login;
    login.set_logintype(0);
    login.set_name("alice");
    Vemtra::Login longer = login;
    longer.set_name("alice and bob");
    // 12 = 3 header bytes + 9 bytes of payload.
    const std::size_t measured = MessageSerializer::measureFrame(MessageTypes::Login, login);
    ASSERT_EQ(measured, 12u);  // 0a00 30 0800 1205616c696365
    // The name is 8 bytes longer, so the frame grows from 12 to 20.
    ASSERT_EQ(MessageSerializer::measureFrame(MessageTypes::Login, longer), 20u);
    const struct {
        const char* what;
        std::size_t length;
    } wrong[] = {{"one byte short", measured - 1}, {"one byte over", measured + 1}, {"the longer one's", 20}};
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.what);
        std::string packet = "held";
        EXPECT_THROW(MessageSerializer::appendMeasuredFrame(MessageTypes::Login, login, c.length, &packet),
                     std::logic_error);
        // The throw comes before any byte is appended, so what the packet held before is
        // untouched.
        EXPECT_EQ(packet, "held");
    }
    std::string packet = "held";
    MessageSerializer::appendMeasuredFrame(MessageTypes::Login, login, measured, &packet);
    // The frame is appended after what the packet already held.
    EXPECT_EQ(toHex(packet), toHex("held") + "0a003008001205616c696365");
}

// ---------------------------------------------------------------------------------------------
// Unknown fields.

google::protobuf::UnknownFieldSet* unknownOf(google::protobuf::Message* message) {
    // The set of fields the parser did not know, as held by the message itself; adding to it puts
    // those fields into the serialized payload.
    return message->GetReflection()->MutableUnknownFields(message);
}

// The payload of `message` with the unknown fields that `dirty` puts in (on a copy).
template <typename M>
std::string payloadWith(const M& message, const std::function<void(M&)>& dirty) {
    // Works on a copy, so the caller's message keeps no unknown fields and can serve as the
    // reference.
    M copy = message;
    dirty(copy);
    // The partial form writes the unknown fields as well and does not require the required fields
    // to be set.
    return copy.SerializePartialAsString();
}

// A frame of that type around any payload, well formed or not.
std::string frameAround(MessageTypes::MessageType type, const std::string& payload) {
    // The length counts the type byte, low byte first: a 2-byte payload gives 03 00 and then the
    // type. The payloads used here stay within 65534 bytes.
    const size_t length = payload.size() + 1;
    return std::string{static_cast<char>(length & 0xff), static_cast<char>(length >> 8), static_cast<char>(type)} +
           payload;
}

struct UnknownFieldCase {
    const char* what;
    MessageTypes::MessageType type;
    std::string payload;
    // Null marks a payload the reader must refuse; otherwise the parsed message must equal this
    // one.
    const google::protobuf::Message* clean;  // the message without its unknown fields; null: refused
};

// Every unknown field is gone from the parsed message, at every depth: it equals the message
// without them and takes the same room. A field whose number the type has but whose wire type is
// not that field's is unknown too. A frame that does not parse is refused as it always was.
TEST(MessageSerializer, UnknownFieldsAreGoneFromTheParsedMessageAtEveryDepth) {
    const Vemtra::TransferControl transfer = sampleTransfer();
    const Vemtra::ClientUpdate steering = testsupport::sampleClientUpdate();
    const Vemtra::Login dense = testsupport::denseLoginKnownFields();
    const std::string destroy = fromHex("0807");  // ObjectDestroy id 7
    using Transfer = Vemtra::TransferControl;
    const std::vector<UnknownFieldCase> cases = {
        {"unknown fields at top level, before, between and after the known ones", MessageTypes::ClientUpdate,
         fromHex("4801 5104000000000000ff 5a03616263 650a0b0c0d") + steering.SerializeAsString().substr(0, 22) +
             fromHex("7a00") + steering.SerializeAsString().substr(22) + fromHex("4801"),  // 22: the Orientation
         &steering},
        {"unknown fields in TransferControl's ObjectInfo's Position", MessageTypes::TransferControl,
         payloadWith<Transfer>(transfer,
                               [](Transfer& m) {
                                   unknownOf(m.mutable_objectinfo()->mutable_position())->AddVarint(9, 300);
                                   unknownOf(m.mutable_objectinfo()->mutable_position())->AddLengthDelimited(10, "xyz");
                               }),
         &transfer},
        {"unknown fields at each of three depths", MessageTypes::TransferControl,
         payloadWith<Transfer>(transfer,
                               [](Transfer& m) {
                                   unknownOf(&m)->AddFixed64(100, 1);
                                   unknownOf(m.mutable_objectinfo())->AddLengthDelimited(8, "");
                                   unknownOf(m.mutable_objectinfo()->mutable_playerdata())->AddFixed32(7, 1);
                                   unknownOf(m.mutable_data()->mutable_velocity())->AddVarint(4, 1);
                               }),
         &transfer},
        {"known numbers with another wire type", MessageTypes::TransferControl,
         payloadWith<Transfer>(transfer,
                               [](Transfer& m) {
                                   unknownOf(&m)->AddFixed32(1, 5);                     // id is a varint
                                   unknownOf(m.mutable_objectinfo())->AddVarint(4, 1);  // position is a message
                                   unknownOf(m.mutable_objectinfo()->mutable_position())->AddVarint(1, 2);  // x is fixed32
                                   unknownOf(m.mutable_playerinfo())->AddFixed64(2, 3);  // host is text
                               }),
         &transfer},
        {"unknown groups, nested, at top level and in a sub-message", MessageTypes::TransferControl,
         payloadWith<Transfer>(transfer,
                               [](Transfer& m) {
                                   google::protobuf::UnknownFieldSet* outer = unknownOf(&m)->AddGroup(9);
                                   outer->AddVarint(1, 1);
                                   outer->AddGroup(9)->AddLengthDelimited(2, "in");
                                   unknownOf(m.mutable_objectinfo()->mutable_orientation())->AddGroup(5)->AddFixed32(1, 0);
                               }),
         &transfer},
        {"the densest frame: 65,534 bytes of empty unknown fields", MessageTypes::Login,
         testsupport::denseLoginPayload(65534), &dense},
        {"a truncated unknown field at the end", MessageTypes::ObjectDestroy, destroy + fromHex("5a05 6162"), nullptr},
        // The Position's length ends inside an unknown varint, whose next byte lies after it.
        {"a varint cut by the end of its Position", MessageTypes::ObjectUpdate,
         fromHex("0807 1009 1a11 0d0000803f 1500000040 1d00004040 4880 2805"), nullptr},
        {"an unknown group without its end", MessageTypes::ObjectDestroy, destroy + fromHex("4b 0801"), nullptr},
        {"an unknown group ended by another number", MessageTypes::ObjectDestroy, destroy + fromHex("4b 0801 54"),
         nullptr},
    };
    for (const UnknownFieldCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a well-formed frame header, so only the payload decides whether the frame
        // is kept or refused.
        const std::string frame = frameAround(c.type, c.payload);
        std::string leftovers;
        std::list<networkEventPtr> events;
        const std::vector<std::string> lines = linesPrintedBy(
            [&] { events = MessageSerializer::deserializeMessageArray(frame.data(), frame.size(), &leftovers); });
        EXPECT_EQ(leftovers, "");
        // A refused payload gives the parse and drop lines only, with no line about missing
        // fields.
        if (!c.clean) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(lines, (std::vector<std::string>{kParse, kDrop}));
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const google::protobuf::Message& parsed = *events.front()->message;
        // The reference is made by a serialize and parse round trip of the clean message, so it is
        // built the way the parsed message was.
        std::unique_ptr<google::protobuf::Message> reference(c.clean->New());
        ASSERT_TRUE(reference->ParseFromString(c.clean->SerializeAsString()));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, *reference))
            << parsed.ShortDebugString().substr(0, 300);
        // Equal space shows that the parsed message holds no bytes of the unknown fields, at any
        // depth.
        EXPECT_EQ(parsed.SpaceUsedLong(), reference->SpaceUsedLong());
    }
}

TEST(MessageSerializer, SingleFrameParserFillsTheEvent) {
    networkEventPtr event(new NetworkEvent);
    // This form takes the type byte and the payload, without the two length bytes.
    EXPECT_TRUE(MessageSerializer::deserializeMessage(fromHex("360807"), event));
    EXPECT_EQ(event->eventType, EventTypes::Message);
    EXPECT_EQ(event->messageType, MessageTypes::Ping);
    ASSERT_TRUE(event->message);
    EXPECT_EQ(static_cast<Vemtra::Ping&>(*event->message).ping_serial_num(), 7u);

    networkEventPtr bad(new NetworkEvent);
    EXPECT_EQ(linesPrintedBy([&] {
                  // A lone Ping type byte means an empty payload, which lacks the required field;
                  // the event's message stays unset.
                  EXPECT_FALSE(MessageSerializer::realParsePacket("\x36", 1, bad, "from test"));
                  EXPECT_FALSE(bad->message);
                  // An unknown type byte 0xff prints sign-extended as 0xffffffff, followed by the
                  // caller's text after "info".
                  EXPECT_FALSE(MessageSerializer::realParsePacket("\xff", 1, bad, "from test"));
              }),
              (std::vector<std::string>{kPingMissing, "Error in parseing message from test\n",
                                        "Unknown message type received (type byte: 0xffffffff) info from test\n"}));
}

}  // namespace
