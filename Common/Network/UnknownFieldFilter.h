#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace google {
namespace protobuf {
class Descriptor;
}  // namespace protobuf
}  // namespace google

// Drops, before a message is parsed, every field that its type does not have, at every depth.
//
// A field is known when its message type has a field of that number AND the field is encoded with
// that field's wire type; anything else (a number the type lacks, a known number with another wire
// type, a group: the schema has none) is unknown. The protobuf parser would keep each unknown field
// in the parsed message, one heap entry per field: 65 KB of empty unknown fields become 2 MB of
// entries. The scan walks the encoding once, without allocating, and leaves the bytes to parse:
// the input itself when every field is known, else the known fields copied into a buffer the caller
// reuses (never larger than the input), each enclosing message's length rewritten to what it keeps.
//
// The scan accepts exactly the encodings the library's parse accepts: it refuses what the parse
// refuses at the wire level (a truncated or overlong value, a length past its message's end, a
// group whose end tag is missing or of another number, field number 0, wire types 4 outside a group,
// 6 and 7, nesting deeper than the library's recursion limit). So a frame parses after the scan if
// and only if it parsed before, into the same message less its unknown fields.
//
// The tables are built once from the generated descriptors; a scan only reads them, so one filter
// serves every thread.
class UnknownFieldFilter {
public:
    // The bytes a scan leaves to parse.
    struct Kept {
        const char* data;
        std::size_t size;
    };

    // Tables for each type of `roots` (null entries are allowed and never scanned) and for every
    // message type those hold, at any depth. A schema with group fields is refused (logic_error).
    explicit UnknownFieldFilter(const std::vector<const google::protobuf::Descriptor*>& roots);

    // Scans `size` bytes that encode a message of type roots[root]. False when the encoding is one
    // the library's parse refuses. Otherwise *kept is what to parse: `data` itself when nothing was
    // dropped, else the start of *buffer, which the scan grows (to `size` at most) only then.
    bool scan(std::size_t root, const char* data, std::size_t size, std::vector<char>* buffer, Kept* kept) const;

private:
    class Scan;

    // What the scan does with a field, by its tag: skip a known value of one of four kinds, scan a
    // known message field (the step is then that message type's table, 0 or more), or drop it.
    enum Step : int32_t { kUnknown = -1, kVarint = -2, kFixed32 = -3, kFixed64 = -4, kBytes = -5 };

    // One message type: per field number, the wire types known for it (a bit each) and the table of
    // a message field (else -1), indexed by number (the schema's numbers are small); and the step of
    // each one-byte tag (numbers 1 to 15), worked out beforehand since nearly every tag is one.
    struct Field {
        uint8_t wireTypes = 0;
        int32_t table = -1;
    };
    struct Table {
        std::vector<Field> byNumber;
        std::array<int32_t, 128> byOneByteTag{};
        int32_t stepOf(uint32_t tag) const { return tag < 128 ? byOneByteTag[tag] : stepOf(tag >> 3, tag & 7u); }
        int32_t stepOf(uint32_t number, unsigned wireType) const;
    };

    int32_t tableOf(const google::protobuf::Descriptor* type,
                    std::vector<const google::protobuf::Descriptor*>* built);

    std::vector<Table> tables_;
    std::vector<int32_t> rootTables_;  // by root, -1 for a null root
    int depthLimit_;                   // the library's recursion limit
};
