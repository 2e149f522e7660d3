/*
 * Pins the Vemtra Object.proto schema and its wire behaviour through protobuf descriptors and the
 * generated classes. Schema tests walk the file descriptor against kMessagesInOrder, the per-field
 * table kSchema and a fixed serialized descriptor size. Golden tests build each message with
 * builder lambdas and check its encoding against hex bytes from testhex, and that the bytes parse
 * back to an equal message. Parse tests capture the library's log with LibraryLog, so a missing
 * required field can be told apart from malformed input. The remaining tests pin partial
 * serialisation and generated behaviour: defaults, Clear, deep copies, unknown fields and repeated
 * fields.
 */
#include "Object.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Protobuf/HexBytes.h"

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using testhex::fromHex;
using testhex::toHex;

namespace {

// ---------------------------------------------------------------------------------------------
// The schema, field by field, as the wire protocol fixes it.

const FieldDescriptor::Label REQ = FieldDescriptor::LABEL_REQUIRED;
// REQ and OPT are shorthands that keep each kSchema row to one line.
const FieldDescriptor::Label OPT = FieldDescriptor::LABEL_OPTIONAL;

struct FieldRow {
    const char* message;
    const char* name;
    int number;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
    const char* messageType;  // full name of a message-typed field, else ""
};

// Rows are grouped by message and listed in declaration order. Together with the index check and
// the per-message row count below, every declared field has exactly one row and every row names a
// real field.
const FieldRow kSchema[] = {
    {"Position", "x", 1, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"Position", "y", 2, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"Position", "z", 3, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"Orientation", "x", 1, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"Orientation", "y", 2, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"Orientation", "z", 3, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"Orientation", "w", 4, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"ObjectInfo", "id", 1, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"ObjectInfo", "objectType", 2, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"ObjectInfo", "timestamp", 3, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"ObjectInfo", "position", 4, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"ObjectInfo", "orientation", 5, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Orientation"},
    {"ObjectInfo", "playerdata", 6, OPT, FieldDescriptor::TYPE_MESSAGE, "Vemtra.PlayerData"},
    {"ObjectInfo", "projectiledata", 7, OPT, FieldDescriptor::TYPE_MESSAGE, "Vemtra.ProjectileData"},
    {"PlayerData", "health", 1, REQ, FieldDescriptor::TYPE_FLOAT, ""},
    {"PlayerData", "blueTeam", 2, OPT, FieldDescriptor::TYPE_BOOL, ""},
    {"PlayerData", "name", 3, OPT, FieldDescriptor::TYPE_STRING, ""},
    {"PlayerData", "score", 4, OPT, FieldDescriptor::TYPE_INT32, ""},
    {"PlayerData", "redTeamScore", 5, OPT, FieldDescriptor::TYPE_INT32, ""},
    {"PlayerData", "blueTeamScore", 6, OPT, FieldDescriptor::TYPE_INT32, ""},
    {"ServerObjectData", "position", 1, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"ServerObjectData", "velocity", 2, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"ProjectileData", "velocity", 1, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"ProjectileData", "blueTeam", 2, REQ, FieldDescriptor::TYPE_BOOL, ""},
    {"ProjectileData", "shooterId", 3, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"ObjectUpdate", "id", 1, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"ObjectUpdate", "timestamp", 2, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"ObjectUpdate", "position", 3, OPT, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"ObjectUpdate", "orientation", 4, OPT, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Orientation"},
    {"ObjectUpdate", "latency_serial_num", 5, OPT, FieldDescriptor::TYPE_UINT32, ""},
    {"ObjectDestroy", "id", 1, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"Logout", "logoutAsType", 1, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"Login", "loginType", 1, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"Login", "name", 2, OPT, FieldDescriptor::TYPE_STRING, ""},
    {"Login", "serverId", 3, OPT, FieldDescriptor::TYPE_UINT32, ""},
    {"Login", "qport", 4, OPT, FieldDescriptor::TYPE_UINT32, ""},
    {"Login", "timestamp", 5, OPT, FieldDescriptor::TYPE_UINT32, ""},
    {"ServerWelcome", "qport", 1, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"CoordinatorWelcome", "timestamp", 1, OPT, FieldDescriptor::TYPE_UINT32, ""},
    {"ConnectToNearBy", "host", 1, REQ, FieldDescriptor::TYPE_STRING, ""},
    {"ConnectToNearBy", "port", 2, REQ, FieldDescriptor::TYPE_STRING, ""},
    {"ConnectToNearBy", "isYourNewMaster", 3, REQ, FieldDescriptor::TYPE_BOOL, ""},
    {"ConnectToNearBy", "min", 4, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"ConnectToNearBy", "max", 5, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"PlayerConnectInfo", "qport", 1, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"PlayerConnectInfo", "host", 2, REQ, FieldDescriptor::TYPE_STRING, ""},
    {"TransferControl", "id", 1, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"TransferControl", "data", 2, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.ServerObjectData"},
    {"TransferControl", "playerInfo", 3, OPT, FieldDescriptor::TYPE_MESSAGE, "Vemtra.PlayerConnectInfo"},
    {"TransferControl", "objectInfo", 4, OPT, FieldDescriptor::TYPE_MESSAGE, "Vemtra.ObjectInfo"},
    {"TransferPlayerTo", "playerId", 1, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"TransferPlayerTo", "regionId", 2, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"Welcome", "id", 1, REQ, FieldDescriptor::TYPE_UINT64, ""},
    {"Welcome", "qport", 2, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"Welcome", "playerdata", 3, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.PlayerData"},
    {"Welcome", "min", 4, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"Welcome", "max", 5, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Position"},
    {"ClientUpdate", "orientation", 1, REQ, FieldDescriptor::TYPE_MESSAGE, "Vemtra.Orientation"},
    {"ClientUpdate", "boostersOn", 2, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"ClientUpdate", "latency_serial_num", 3, OPT, FieldDescriptor::TYPE_UINT32, ""},
    {"Ping", "ping_serial_num", 1, REQ, FieldDescriptor::TYPE_UINT32, ""},
    {"Pong", "ping_serial_num", 1, REQ, FieldDescriptor::TYPE_UINT32, ""},
};

// The file declares its messages in this order, and the test below compares them position by
// position.
const char* const kMessagesInOrder[] = {
    "Position",      "Orientation",        "ObjectInfo",      "PlayerData",        "ServerObjectData",
    "ProjectileData", "ObjectUpdate",      "ObjectDestroy",   "Logout",            "Login",
    "ServerWelcome", "CoordinatorWelcome", "ConnectToNearBy", "PlayerConnectInfo", "TransferControl",
    "TransferPlayerTo", "Welcome",         "ClientUpdate",    "Ping",              "Pong",
};

// The file descriptor is reached through one of its generated messages. All messages of
// Object.proto share it.
const FileDescriptor* schemaFile() { return Vemtra::ObjectInfo::descriptor()->file(); }

TEST(ObjectSchema, FileHoldsTheTwentyMessagesInOrderAndNothingElse) {
    const FileDescriptor* file = schemaFile();
    EXPECT_EQ(file->name(), "Object.proto");
    EXPECT_EQ(file->package(), "Vemtra");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    // An ASSERT, so the loop below never reads past the end of kMessagesInOrder when the counts
    // differ.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(kMessagesInOrder)));
    for (int i = 0; i < file->message_type_count(); ++i) {
        const Descriptor* message = file->message_type(i);
        EXPECT_EQ(message->name(), kMessagesInOrder[i]) << "message " << i;
        EXPECT_EQ(message->nested_type_count(), 0) << message->name();
        EXPECT_EQ(message->enum_type_count(), 0) << message->name();
        EXPECT_EQ(message->extension_range_count(), 0) << message->name();
        EXPECT_EQ(message->oneof_decl_count(), 0) << message->name();
    }
}

TEST(ObjectSchema, EveryFieldMatchesTheProtocolTable) {
    const FileDescriptor* file = schemaFile();
    for (const FieldRow& row : kSchema) {
        SCOPED_TRACE(std::string(row.message) + "." + row.name);
        // FindMessageTypeByName takes the name without the package, which is why the rows hold
        // short names like "Position".
        const Descriptor* message = file->FindMessageTypeByName(row.message);
        ASSERT_NE(message, nullptr);
        const FieldDescriptor* field = message->FindFieldByName(row.name);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), row.number);
        EXPECT_EQ(field->label(), row.label);
        EXPECT_EQ(field->type(), row.type);
        // Scalar fields have no message type and compare as an empty name, matching the "" in
        // their rows.
        EXPECT_EQ(field->message_type() ? field->message_type()->full_name() : std::string(), row.messageType);
        // With no declared defaults, an unset field reads as its type's zero value.
        EXPECT_FALSE(field->has_default_value());
        EXPECT_FALSE(field->is_packed());
        // Fields are numbered 1..n in declaration order.
        EXPECT_EQ(field->index(), row.number - 1);
    }
    // No field beyond the table.
    for (const char* name : kMessagesInOrder) {
        // Counts the table rows for this message. Since each row was found above, equal counts
        // mean the message has no field the table leaves out.
        int rows = 0;
        for (const FieldRow& row : kSchema)
            rows += std::string(row.message) == name;
        EXPECT_EQ(file->FindMessageTypeByName(name)->field_count(), rows) << name;
    }
}

TEST(ObjectSchema, SerializedFileDescriptorHasItsDocumentedSize) {
    google::protobuf::FileDescriptorProto proto;
    schemaFile()->CopyTo(&proto);
    // The serialized descriptor's size changes whenever a name, number, type or label changes,
    // including anything the table does not cover.
    EXPECT_EQ(proto.ByteSizeLong(), 1758u);
    EXPECT_FALSE(proto.has_options());
}

// ---------------------------------------------------------------------------------------------
// Golden encodings, checked both ways: the built message encodes to the bytes, and the bytes parse
// back into an equal message.

void setPosition(Vemtra::Position* p, float x, float y, float z) {
    p->set_x(x);
    p->set_y(y);
    p->set_z(z);
}

// All four components are required, so w = 1 and the zeros are set explicitly to make the identity
// a complete message.
void setIdentity(Vemtra::Orientation* o) {
    o->set_x(0);
    o->set_y(0);
    o->set_z(0);
    o->set_w(1);
}

// build makes a fresh message on each call, so the encode and parse tests never share an instance.
struct GoldenCase {
    const char* what;
    std::function<std::unique_ptr<Message>()> build;
    const char* payloadHex;
};

// M must be given explicitly, because a lambda is not a std::function and cannot be used to deduce
// M. The result hides the concrete type behind Message.
template <typename M>
std::function<std::unique_ptr<Message>()> builder(std::function<void(M&)> fill) {
    return [fill] {
        auto message = std::make_unique<M>();
        fill(*message);
        return std::unique_ptr<Message>(std::move(message));
    };
}

const std::vector<GoldenCase>& goldenCases() {
    // Built once and shared by both golden tests. The spaces in the hex only group the bytes by
    // field.
    static const std::vector<GoldenCase> cases = {
        {"Position{1,2,3}", builder<Vemtra::Position>([](auto& m) { setPosition(&m, 1, 2, 3); }),
         "0d0000803f 1500000040 1d00004040"},
        {"Orientation identity: w is field 4",
         builder<Vemtra::Orientation>([](auto& m) { setIdentity(&m); }),
         "0d00000000 1500000000 1d00000000 250000803f"},
        {"PlayerData with a negative score (10-byte varint)",
         builder<Vemtra::PlayerData>([](auto& m) {
             m.set_health(100);
             m.set_blueteam(true);
             m.set_name("Player");
             // An int32 of -1 is encoded sign-extended to 64 bits, which is why it takes a
             // ten-byte varint.
             m.set_score(-1);
             // Set optional fields are written even when zero, so these zeros appear in the
             // encoding.
             m.set_redteamscore(0);
             m.set_blueteamscore(0);
         }),
         "0d0000c842 1001 1a06506c61796572 20ffffffffffffffffff01 2800 3000"},
        {"Login NearServer",
         builder<Vemtra::Login>([](auto& m) {
             m.set_logintype(2);
             m.set_serverid(3);
             m.set_qport(196609);
             m.set_timestamp(123);
         }),
         "0802 1803 2081800c 287b"},
        {"Login Additional",
         builder<Vemtra::Login>([](auto& m) {
             m.set_logintype(1);
             m.set_qport(196610);
         }),
         "0801 2082800c"},
        {"ServerWelcome", builder<Vemtra::ServerWelcome>([](auto& m) { m.set_qport(196609); }), "0881800c"},
        {"Ping", builder<Vemtra::Ping>([](auto& m) { m.set_ping_serial_num(7); }), "0807"},
        {"ConnectToNearBy: the port travels as text",
         builder<Vemtra::ConnectToNearBy>([](auto& m) {
             m.set_host("127.0.0.1");
             m.set_port("21042");
             // isYourNewMaster is required, so false must be set and is encoded.
             m.set_isyournewmaster(false);
             setPosition(m.mutable_min(), 0, 0, 0);
             setPosition(m.mutable_max(), 1, 1, 1);
         }),
         "0a093132372e302e302e31 12053231303432 1800 220f0d000000001500000000 1d00000000 "
         "2a0f0d0000803f150000803f1d0000803f"},
        {"ObjectDestroy with a 64-bit id", builder<Vemtra::ObjectDestroy>([](auto& m) { m.set_id(3ull << 32 | 2); }),
         "088280808030"},
        {"ClientUpdate",
         builder<Vemtra::ClientUpdate>([](auto& m) {
             setIdentity(m.mutable_orientation());
             m.set_boosterson(0x40000001);
             m.set_latency_serial_num(5);
         }),
         "0a14 0d00000000 1500000000 1d00000000 250000803f 1081808080 04 1805"},
        {"TransferPlayerTo with a region id beyond 32 bits",
         builder<Vemtra::TransferPlayerTo>([](auto& m) {
             m.set_playerid(1);
             m.set_regionid((1ull << 32) + 2);
         }),
         "0801 108280808010"},
        {"CoordinatorWelcome without timestamp", builder<Vemtra::CoordinatorWelcome>([](auto&) {}), ""},
        {"ObjectInfo of a projectile",
         builder<Vemtra::ObjectInfo>([](auto& m) {
             m.set_id(5);
             m.set_objecttype(1);
             m.set_timestamp(1000);
             setPosition(m.mutable_position(), 1, 2, 3);
             setIdentity(m.mutable_orientation());
             // The velocity is nested inside projectiledata, a message within a message within
             // ObjectInfo.
             setPosition(m.mutable_projectiledata()->mutable_velocity(), 0, 0, 100);
             m.mutable_projectiledata()->set_blueteam(true);
             m.mutable_projectiledata()->set_shooterid(4);
         }),
         "0805 1001 18e807 220f0d0000803f15000000401d00004040 2a140d0000000015000000001d00000000250000803f"
         " 3a15 0a0f 0d00000000 1500000000 1d0000c842 1001 1804"},
        {"ObjectUpdate without orientation",
         builder<Vemtra::ObjectUpdate>([](auto& m) {
             m.set_id(7);
             m.set_timestamp(300);
             setPosition(m.mutable_position(), -1, 0.5f, 0);
             // Orientation is optional in ObjectUpdate, so leaving it unset still gives a complete
             // message.
             m.set_latency_serial_num(9);
         }),
         "0807 10ac02 1a0f0d000080bf150000003f1d00000000 2809"},
    };
    return cases;
}

TEST(ObjectGolden, MessagesEncodeToTheProtocolBytes) {
    for (const GoldenCase& c : goldenCases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Message> message = c.build();
        // Guards the table: each case must set every required field, so its bytes describe a
        // message a receiver accepts.
        ASSERT_TRUE(message->IsInitialized());
        std::string bytes;
        // AppendPartialToString is the serialiser the senders use, as the ObjectSerialize section
        // states.
        ASSERT_TRUE(message->AppendPartialToString(&bytes));
        // Comparing hex text gives a readable diff, and toHex(fromHex(...)) normalises the table's
        // spacing.
        EXPECT_EQ(toHex(bytes), toHex(fromHex(c.payloadHex)));
        EXPECT_EQ(message->ByteSizeLong(), bytes.size());
    }
}

TEST(ObjectGolden, ProtocolBytesParseIntoTheSameMessages) {
    for (const GoldenCase& c : goldenCases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Message> expected = c.build();
        // New() gives an empty message of the same concrete type as the expected one.
        std::unique_ptr<Message> parsed(expected->New());
        std::string bytes = fromHex(c.payloadHex);
        // ParseFromArray also checks required fields, so each golden payload must be complete.
        ASSERT_TRUE(parsed->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *expected))
            << parsed->ShortDebugString() << " vs " << expected->ShortDebugString();
    }
}

// ---------------------------------------------------------------------------------------------
// Parsing enforces required fields; the library reports the missing ones.

class LibraryLog {
public:
    // The constructor swaps in record and clears the captured text, and the destructor restores
    // the previous handler. Capture therefore lasts exactly for the LibraryLog object's scope.
    LibraryLog() { previous_ = google::protobuf::SetLogHandler(&LibraryLog::record); text().clear(); }
    ~LibraryLog() { google::protobuf::SetLogHandler(previous_); }
    static std::string& text() {
        // The string is allocated once and never freed, so it stays valid for the rest of the
        // program.
        static std::string* captured = new std::string;
        return *captured;
    }

private:
    // Only the message is kept, one per line. The level, file and line are dropped.
    static void record(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        text() += message + "\n";
    }
    google::protobuf::LogHandler* previous_;
};

// Produces an empty instance of each schema message through the generated factory, in
// kMessagesInOrder order.
std::vector<std::unique_ptr<Message>> oneOfEachMessage() {
    std::vector<std::unique_ptr<Message>> messages;
    for (const char* name : kMessagesInOrder) {
        const Descriptor* d = schemaFile()->FindMessageTypeByName(name);
        messages.emplace_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    }
    return messages;
}

// CoordinatorWelcome is the only message in the table with no required field, so it is the only
// one an empty payload completes. The LibraryLog keeps the other messages' missing-field reports
// out of the output.
TEST(ObjectParse, EmptyPayloadIsOnlyAValidCoordinatorWelcome) {
    for (auto& message : oneOfEachMessage()) {
        LibraryLog log;
        bool parsed = message->ParseFromArray("", 0);
        EXPECT_EQ(parsed, message->GetTypeName() == "Vemtra.CoordinatorWelcome") << message->GetTypeName();
    }
}

// The library's whole log of one parse: it reports a payload that lacks a required field, naming
// its path, and says nothing about one that is not valid wire format, so the log tells which of
// the two refused a payload.
struct ParseCase {
    const char* what;
    Message* target;
    const char* payloadHex;
    bool parses;
    std::string log;  // exactly what the library logs; "" for nothing
};

// Builds the exact line the library logs when parsing stops for missing required fields. paths
// lists dotted field paths.
std::string missingFields(const std::string& type, const std::string& paths) {
    return "Can't parse message of type \"" + type + "\" because it is missing required fields: " + paths + "\n";
}

TEST(ObjectParse, RequiredFieldsAreCheckedAtParseTime) {
    Vemtra::ObjectInfo objectInfo;
    Vemtra::ObjectUpdate objectUpdate;
    Vemtra::Login login;
    Vemtra::Position position;
    Vemtra::TransferControl transferControl;
    // The targets are reused across cases. Parsing starts from a cleared message, as
    // ParseStartsFromAClearedMessage checks, so values left from an earlier case do not matter.
    const ParseCase cases[] = {
        {"ObjectInfo whose present playerdata lacks health", &objectInfo,
         "0802 1000 1800 220f0d000000001500000000 1d00000000 2a14 0d00000000 1500000000 1d00000000 250000803f"
         " 3202 1001",
         false, missingFields("Vemtra.ObjectInfo", "playerdata.health")},
        {"ObjectUpdate without position or orientation", &objectUpdate, "0807 1005", true, ""},
        {"Login of an unknown kind", &login, "0803", true, ""},
        {"Position missing z", &position, "0d0000803f 1500000040", false, missingFields("Vemtra.Position", "z")},
        {"TransferControl whose playerInfo lacks host", &transferControl,
         "0802 1222 0a0f0d000000001500000000 1d00000000 120f0d000000001500000000 1d00000000 1a02 0802",
         false, missingFields("Vemtra.TransferControl", "playerInfo.host")},
        // Malformed wire input: refused before any required field is looked at, without a word.
        {"truncated float", &position, "0d0000803f 1500000040 1d0000", false, ""},
        {"length running past the end", &objectUpdate, "0807 1005 1a10 0d0000803f", false, ""},
        {"end-group marker where a field belongs", &position, "0d0000803f 1500000040 1d00004040 0c", false, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryLog log;
        std::string bytes = fromHex(c.payloadHex);
        EXPECT_EQ(c.target->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())), c.parses);
        // The log must match exactly. Malformed cases therefore have to log nothing at all, and
        // missing-field cases exactly one line.
        EXPECT_EQ(LibraryLog::text(), c.log);
    }
    // The path of the missing field inside the present sub-message is named.
    LibraryLog log;
    // This repeats the first case but only searches the log for the path, so it keeps passing if
    // the wording around the path changes.
    std::string bytes = fromHex(
        "0802 1000 1800 220f0d000000001500000000 1d00000000 2a14 0d00000000 1500000000 1d00000000 250000803f 3202 1001");
    EXPECT_FALSE(objectInfo.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_NE(LibraryLog::text().find("playerdata.health"), std::string::npos) << LibraryLog::text();
}

TEST(ObjectParse, ParseStartsFromAClearedMessage) {
    Vemtra::ObjectUpdate update;
    update.set_latency_serial_num(99);
    setPosition(update.mutable_position(), 1, 1, 1);
    std::string bytes = fromHex("0807 1005");
    // The payload sets only id and timestamp. The previously set optional fields must then read as
    // absent.
    ASSERT_TRUE(update.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_FALSE(update.has_latency_serial_num());
    EXPECT_FALSE(update.has_position());
    EXPECT_EQ(update.id(), 7u);
}

// ---------------------------------------------------------------------------------------------
// Senders write with the partial serialisers: a message lacking a required field is written as it
// is (its receiver refuses it), and never throws.

TEST(ObjectSerialize, PartialSerialisersWriteIncompleteMessagesWithoutComplaint) {
    Vemtra::TransferControl message;
    message.set_id(2);
    setPosition(message.mutable_data()->mutable_position(), 0, 0, 0);
    setPosition(message.mutable_data()->mutable_velocity(), 0, 0, 0);
    // host is required in PlayerConnectInfo and left unset, so the whole message is not
    // initialized.
    message.mutable_playerinfo()->set_qport(2);  // host left unset
    ASSERT_FALSE(message.IsInitialized());

    LibraryLog log;
    // Appending keeps the existing "prefix", so the check below also shows the two serialisers
    // write identical bytes.
    std::string appended = "prefix";
    ASSERT_TRUE(message.AppendPartialToString(&appended));
    // The buffer is sized exactly by ByteSizeLong, as SerializePartialToArray needs at least that
    // much room.
    std::string array(message.ByteSizeLong(), '\0');
    ASSERT_TRUE(message.SerializePartialToArray(&array[0], static_cast<int>(array.size())));
    // Writing an incomplete message logs nothing.
    EXPECT_EQ(LibraryLog::text(), "");
    EXPECT_EQ(appended, "prefix" + array);
    // These are the same bytes the TransferControl parse case refuses.
    EXPECT_EQ(toHex(array),
              toHex(fromHex("0802 1222 0a0f0d000000001500000000 1d00000000 120f0d000000001500000000 1d00000000"
                            " 1a02 0802")));

    Vemtra::TransferControl received;
    // The receiver refuses these bytes and names the missing field's path in the log.
    EXPECT_FALSE(received.ParseFromArray(array.data(), static_cast<int>(array.size())));
    EXPECT_NE(LibraryLog::text().find("playerInfo.host"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Generated behaviour the handlers rely on.

TEST(ObjectSemantics, AbsentSubMessagesReadAsDefaultsAndClearKeepsThemAllocated) {
    Vemtra::ObjectInfo info;
    EXPECT_FALSE(info.has_position());
    // An absent sub-message reads as its default instance, whose fields are unset and zero.
    EXPECT_EQ(info.position().x(), 0.0f);
    EXPECT_FALSE(info.position().has_x());

    Vemtra::Position* position = info.mutable_position();
    EXPECT_TRUE(info.has_position());  // reading through mutable_ makes the field present
    info.Clear();
    EXPECT_FALSE(info.has_position());
    // Clear drops presence but keeps the sub-object, so the same pointer comes back.
    EXPECT_EQ(info.mutable_position(), position);
}

TEST(ObjectSemantics, CopyIsDeepAndKeepsUnknownFields) {
    // A player ObjectInfo followed by field 15 (varint 1), which the schema does not know.
    Vemtra::ObjectInfo source;
    std::string bytes = fromHex(
        "0802 1000 1800 220f0d000000001500000000 1d00000000 2a14 0d00000000 1500000000 1d00000000 250000803f"
        " 3207 0d0000c842 1001 7801");
    ASSERT_TRUE(source.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));

    // The copy is deep: changing its sub-messages leaves the source's values unchanged.
    Vemtra::ObjectInfo copy(source);
    copy.mutable_playerdata()->set_health(1);
    copy.mutable_position()->set_x(9);
    EXPECT_EQ(source.playerdata().health(), 100.0f);
    EXPECT_EQ(source.position().x(), 0.0f);

    std::string resent;
    // Because the unknown field came last in the input, re-encoding a copy reproduces the input
    // exactly.
    Vemtra::ObjectInfo(source).AppendPartialToString(&resent);
    EXPECT_EQ(toHex(resent), toHex(bytes));  // the unknown field travels on, after the known ones
}

TEST(ObjectSemantics, RepeatedFieldsKeepTheLastScalarAndMergeSubMessages) {
    // id 1 then id 2; position {x 1} then position {y 2, z 3}.
    Vemtra::ObjectUpdate update;
    std::string bytes = fromHex("0801 0802 1005 1a05 0d0000803f 1a0a 1500000040 1d00004040");
    ASSERT_TRUE(update.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // For a scalar field seen twice, the last value wins. Sub-messages seen twice merge, so x
    // comes from the first position and y and z from the second.
    EXPECT_EQ(update.id(), 2u);
    EXPECT_EQ(update.position().x(), 1.0f);
    EXPECT_EQ(update.position().y(), 2.0f);
    EXPECT_EQ(update.position().z(), 3.0f);
}

}  // namespace
