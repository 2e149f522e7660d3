#pragma once

// What the load generator reads of the server's traffic, without parsing whole messages: at a few
// hundred thousand datagrams a second a protobuf parse of every ObjectUpdate would cost the
// generator more than the server spends sending them. It walks the frame headers
// ([length: 2 bytes little-endian = 1 + payload size][type byte][payload]) and picks single fields
// out of a payload by their tags.

#include <cstddef>
#include <cstdint>

namespace loadgen {

// A field of a protobuf payload: [begin, end) of its bytes for a length-delimited field, or its
// value for a varint.
struct Field {
    uint64_t value = 0;
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
};

// Finds the first field with this number and wire type (0: varint, 2: length-delimited, 5: 32 bits,
// whose bits land in value) in the payload [p, end). False when it is missing or the payload is
// malformed before it.
bool findField(const uint8_t* p, const uint8_t* end, uint32_t number, int wireType, Field& field);

// Calls visit(type, payload, payloadSize) for each whole frame at the front of [data, data + size)
// and returns the bytes of the whole frames visited. It stops at the first frame that is not
// complete, and at a frame length of 0, which no frame has (*bad is set then).
template <typename Visit>
size_t forEachFrame(const uint8_t* data, size_t size, Visit&& visit, bool* bad = nullptr) {
    size_t at = 0;
    while (size - at >= 2) {
        size_t length = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        if (length == 0) {
            if (bad)
                *bad = true;
            break;
        }
        if (size - at - 2 < length)
            break;
        visit(data[at + 2], data + at + 3, length - 1);
        at += 2 + length;
    }
    return at;
}

}  // namespace loadgen
