#include "Common/Network/UnknownFieldFilter.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/Protobuf/HexBytes.h"
#include "Object.pb.h"
#include "support/SampleMessages.h"

using testhex::fromHex;
using testhex::toHex;

namespace {

// The scan's roots in these tests.
enum Root : size_t { kObjectUpdate, kTransferControl };

const UnknownFieldFilter& filter() {
    static const UnknownFieldFilter* f =
        new UnknownFieldFilter({Vemtra::ObjectUpdate::descriptor(), Vemtra::TransferControl::descriptor()});
    return *f;
}

const google::protobuf::Message& prototypeOf(Root root) {
    if (root == kObjectUpdate)
        return Vemtra::ObjectUpdate::default_instance();
    return Vemtra::TransferControl::default_instance();
}

struct Outcome {
    bool scanned = false;
    std::string kept;
    bool inPlace = false;
};

Outcome scan(Root root, const std::string& payload) {
    std::vector<char> buffer;
    UnknownFieldFilter::Kept kept{nullptr, 0};
    Outcome outcome;
    outcome.scanned = filter().scan(root, payload.data(), payload.size(), &buffer, &kept);
    if (outcome.scanned) {
        outcome.kept.assign(kept.data, kept.size);
        outcome.inPlace = kept.data == payload.data();
        EXPECT_LE(buffer.size(), payload.size()) << "the buffer never outgrows the input";
    }
    return outcome;
}

// What the library's own parse makes of the payload: whether it takes it (required fields aside, as
// they are checked after the scan) and, if so, the message without its unknown fields.
std::unique_ptr<google::protobuf::Message> libraryParse(Root root, const std::string& payload) {
    std::unique_ptr<google::protobuf::Message> message(prototypeOf(root).New());
    if (!message->ParsePartialFromArray(payload.data(), static_cast<int>(payload.size())))
        return nullptr;
    message->DiscardUnknownFields();
    return message;
}

// The scan agrees with the library on `payload`: both refuse it, or the kept bytes parse into the
// message the library parses, less its unknown fields.
void expectSameAsLibrary(Root root, const std::string& payload) {
    std::unique_ptr<google::protobuf::Message> expected = libraryParse(root, payload);
    Outcome outcome = scan(root, payload);
    ASSERT_EQ(outcome.scanned, expected != nullptr) << toHex(payload);
    if (!expected)
        return;
    std::unique_ptr<google::protobuf::Message> parsed(prototypeOf(root).New());
    ASSERT_TRUE(parsed->ParsePartialFromString(outcome.kept)) << toHex(outcome.kept);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *expected))
        << parsed->ShortDebugString() << " / " << expected->ShortDebugString();
}

// `depth` unknown groups inside each other, number 9, around one varint.
std::string nestedGroups(int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i)
        bytes += fromHex("4b");
    bytes += fromHex("0801");
    for (int i = 0; i < depth; ++i)
        bytes += fromHex("4c");
    return bytes;
}

// A Position field (number 3 of ObjectUpdate) around `content`, its length a varint.
std::string positionAround(const std::string& content) {
    std::string field = fromHex("1a");
    size_t length = content.size();
    for (; length >= 0x80; length >>= 7)
        field += static_cast<char>(0x80 | (length & 0x7f));
    return field + static_cast<char>(length) + content;
}

const std::string kPosition = fromHex("0d0000803f 1500000040 1d00004040");  // x 1, y 2, z 3

struct WireCase {
    const char* what;
    std::string payload;
    bool takes;        // whether the library (and so the scan) takes it
};

// Where the library refuses an encoding, the scan refuses it too, and where the library takes one,
// the scan keeps exactly its known fields: at the corners of varints, tags, lengths and groups.
TEST(UnknownFieldFilter, RefusesWhatTheLibraryRefusesAndKeepsWhatItKeeps) {
    const std::vector<WireCase> cases = {
        {"nothing", "", true},
        {"a varint of 10 bytes", fromHex("08 ffffffffffffffffff01"), true},
        {"a varint of 11 bytes", fromHex("08 ffffffffffffffffffff01"), false},
        {"an unknown varint of 10 bytes", fromHex("48 8080808080808080807f"), true},
        {"an unknown varint of 11 bytes", fromHex("48 808080808080808080807f"), false},
        {"a varint cut by the end", fromHex("0807 1080"), false},
        {"a tag in 5 bytes", fromHex("8880808000 01"), true},
        {"a tag in 5 bytes whose bits past 32 fall away: field 1", fromHex("8880808010 01"), true},
        {"a tag in 6 bytes", fromHex("888080808000 01"), false},
        {"tag 0", fromHex("0807 00"), false},
        {"field number 0, length-delimited", fromHex("0200"), false},
        {"wire type 6", fromHex("0807 4e"), false},
        {"wire type 7", fromHex("0807 4f00"), false},
        {"an end tag outside any group", fromHex("0807 4c"), false},
        {"an unknown fixed64", fromHex("49 0102030405060708"), true},
        {"a fixed64 cut by the end", fromHex("49 01020304050607"), false},
        {"a fixed32 cut by the end", fromHex("4d 010203"), false},
        {"an unknown length past the end", fromHex("5a05 616263"), false},
        {"an unknown length in 5 bytes", fromHex("5a8380808000 616263"), true},
        {"an unknown length in 6 bytes", fromHex("5a838080808000 616263"), false},
        {"unknown bytes that are no message", fromHex("5a03 ffffff"), true},
        {"a Position with an unknown field", positionAround(kPosition + fromHex("4801")), true},
        {"a Position cut inside its last value", fromHex("1a0e") + kPosition, false},
        {"a Position whose length ends inside an unknown varint", positionAround(kPosition + fromHex("48")) +
                                                                     fromHex("0128"),
         false},
        {"an end tag inside a Position", positionAround(fromHex("4c")), false},
        {"tag 0 inside a Position", positionAround(kPosition + fromHex("00")), false},
        {"the position's number as a varint", fromHex("1805"), true},
        {"an unknown group", fromHex("4b 0801 5a00 4c"), true},
        {"an unknown group whose end tag takes 5 bytes", fromHex("4b 0801 cc80808000"), true},
        {"an unknown group ended by another number", fromHex("4b 0801 54"), false},
        {"an unknown group without its end", fromHex("4b 0801"), false},
        {"tag 0 inside a group", fromHex("4b 00 4c"), false},
        {"a group ended by an end tag inside a Position", fromHex("4b") + positionAround(fromHex("4c")), false},
        {"groups 100 deep", nestedGroups(100), true},
        {"groups 101 deep", nestedGroups(101), false},
        {"groups 99 deep in a Position", positionAround(kPosition + nestedGroups(99)), true},
        {"groups 100 deep in a Position", positionAround(kPosition + nestedGroups(100)), false},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(libraryParse(kObjectUpdate, c.payload) != nullptr, c.takes) << "the library's own verdict";
        expectSameAsLibrary(kObjectUpdate, c.payload);
    }
}

struct KeptCase {
    const char* what;
    Root root;
    std::string payload;
    std::string kept;
    bool inPlace;
};

// The kept bytes themselves: the input as it is when every field is known, else the known fields
// with each enclosing length rewritten in as many bytes as it had.
TEST(UnknownFieldFilter, KeepsTheKnownBytesAndRewritesEnclosingLengths) {
    const std::vector<KeptCase> cases = {
        {"all known: read in place", kObjectUpdate, fromHex("0807 1009") + positionAround(kPosition),
         fromHex("0807 1009") + positionAround(kPosition), true},
        {"unknown first, between and last", kObjectUpdate, fromHex("4801 0807 5a00 1009 4d01020304"),
         fromHex("0807 1009"), false},
        {"only unknown fields", kObjectUpdate, fromHex("4801 5a00 4b4c"), "", false},
        {"an unknown field in a Position", kObjectUpdate,
         fromHex("0807") + positionAround(kPosition + fromHex("4801")) + fromHex("2805"),
         fromHex("0807") + positionAround(kPosition) + fromHex("2805"), false},
        {"a Position's length in 3 bytes keeps 3 bytes", kObjectUpdate, fromHex("1a918000") + kPosition + fromHex("4801"),
         fromHex("1a8f8000") + kPosition, false},
        {"lengths rewritten two levels up", kTransferControl, fromHex("0802 1215 0a11") + kPosition + fromHex("4801 1200"),
         fromHex("0802 1213 0a0f") + kPosition + fromHex("1200"), false},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Root root = c.root;
        Outcome outcome = scan(root, c.payload);
        ASSERT_TRUE(outcome.scanned);
        EXPECT_EQ(toHex(outcome.kept), toHex(c.kept));
        EXPECT_EQ(outcome.inPlace, c.inPlace);
        expectSameAsLibrary(root, c.payload);
    }
}

// Frames changed at random (bytes overwritten, put in, taken out, cut short) from ones with unknown
// fields at every depth: on each the scan and the library agree.
TEST(UnknownFieldFilter, AgreesWithTheLibraryOnRandomlyDamagedFrames) {
    Vemtra::TransferControl transfer;
    transfer.set_id(2);
    transfer.mutable_data()->mutable_position()->set_x(1);
    transfer.mutable_data()->mutable_position()->set_y(2);
    transfer.mutable_data()->mutable_position()->set_z(3);
    *transfer.mutable_data()->mutable_velocity() = transfer.data().position();
    transfer.mutable_playerinfo()->set_qport(2);
    transfer.mutable_playerinfo()->set_host("127.0.0.1");
    Vemtra::ObjectUpdate update = testsupport::sampleObjectUpdate(7);
    *transfer.mutable_objectinfo()->mutable_position() = update.position();
    *transfer.mutable_objectinfo()->mutable_orientation() = update.orientation();
    transfer.mutable_objectinfo()->set_id(2);
    transfer.mutable_objectinfo()->set_objecttype(0);
    transfer.mutable_objectinfo()->set_timestamp(9);
    auto unknownOf = [](google::protobuf::Message* m) { return m->GetReflection()->MutableUnknownFields(m); };
    unknownOf(&transfer)->AddGroup(20)->AddVarint(1, 5);
    unknownOf(transfer.mutable_objectinfo()->mutable_position())->AddLengthDelimited(9, "ab");
    unknownOf(transfer.mutable_data()->mutable_velocity())->AddFixed64(3, 1);
    unknownOf(&update)->AddFixed32(2, 300);  // the timestamp's number with another wire type
    unknownOf(update.mutable_position())->AddFixed32(1 << 20, 1);
    const struct {
        Root root;
        std::string payload;
    } seeds[] = {{kTransferControl, transfer.SerializePartialAsString()}, {kObjectUpdate, update.SerializePartialAsString()}};

    // The library complains about text that is not UTF-8, which damage makes often; not of interest here.
    struct QuietLibrary {
        google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(nullptr);
        ~QuietLibrary() { google::protobuf::SetLogHandler(previous); }
    } quiet;
    std::mt19937 random(20261213);
    for (const auto& seed : seeds) {
        for (int i = 0; i < 20000; ++i) {
            std::string payload = seed.payload;
            const int changes = 1 + static_cast<int>(random() % 3);
            for (int k = 0; k < changes && !payload.empty(); ++k) {
                const size_t at = random() % payload.size();
                const char byte = static_cast<char>(random());
                switch (random() % 4) {
                    case 0: payload[at] = byte; break;
                    case 1: payload.insert(at, 1, byte); break;
                    case 2: payload.erase(at, 1); break;
                    default: payload.resize(at); break;
                }
            }
            SCOPED_TRACE(toHex(payload));
            expectSameAsLibrary(seed.root, payload);
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}

}  // namespace
