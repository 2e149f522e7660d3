/*
 * Picks single fields out of a protobuf payload without parsing it whole: findField reads one tag
 * after another with readVarint, which advances the caller's pointer, and skips each field's body
 * by its wire type until both number and type match.
 */
#include "tools/loadgen/WireScan.h"

namespace loadgen {

namespace {

bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
    value = 0;
    // At most ten bytes (shifts 0 to 63); for example 0x96 0x01 gives 0x16 | 1 << 7 = 150, while
    // bytes that end still continuing return false.
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        uint8_t byte = *p++;
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool findField(const uint8_t* p, const uint8_t* end, uint32_t number, int wireType, Field& field) {
    while (p < end) {
        uint64_t tag = 0;
        if (!readVarint(p, end, tag))
            return false;
        int type = static_cast<int>(tag & 7);
        bool wanted = (tag >> 3) == number && type == wireType;
        uint64_t value = 0;
        switch (type) {
            case 0:
                if (!readVarint(p, end, value))
                    return false;
                break;
            case 1:
                if (end - p < 8)
                    return false;
                p += 8;
                break;
            case 2:
                if (!readVarint(p, end, value) || value > static_cast<uint64_t>(end - p))
                    return false;
                field.begin = p;
                field.end = p + value;
                p += value;
                break;
            case 5:
                if (end - p < 4)
                    return false;
                // Little-endian; the top byte is widened first so its shift by 24 cannot reach an
                // int's sign bit.
                value = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint64_t>(p[3]) << 24;
                p += 4;
                break;
            default:
                return false;  // groups never occur in this protocol
        }
        if (wanted) {
            field.value = value;
            return true;
        }
    }
    return false;
}

}  // namespace loadgen
