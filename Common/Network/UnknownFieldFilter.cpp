#include "Common/Network/UnknownFieldFilter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using WireFormatLite = google::protobuf::internal::WireFormatLite;

// The longest varints the library reads: a tag or a length in 5 bytes, any other value in 10.
constexpr int kTagOrLengthBytes = 5;
constexpr int kValueBytes = 10;

uint8_t bitOf(WireFormatLite::WireType wireType) { return static_cast<uint8_t>(1u << wireType); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables

UnknownFieldFilter::UnknownFieldFilter(const std::vector<const Descriptor*>& roots)
    : depthLimit_(google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit()) {
    std::vector<const Descriptor*> built;  // the type of each table, to find it again
    for (const Descriptor* root : roots)
        rootTables_.push_back(root ? tableOf(root, &built) : -1);
}

// The table of `type`, built on first use. Its index is taken before its fields are looked at, so
// a type that holds itself refers to its own table.
int32_t UnknownFieldFilter::tableOf(const Descriptor* type, std::vector<const Descriptor*>* built) {
    auto found = std::find(built->begin(), built->end(), type);
    if (found != built->end())
        return static_cast<int32_t>(found - built->begin());
    const int32_t index = static_cast<int32_t>(tables_.size());
    built->push_back(type);
    tables_.emplace_back();

    std::vector<Field> byNumber;
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->type() == FieldDescriptor::TYPE_GROUP)
            throw std::logic_error("the field scan does not descend into groups: " + field->full_name());
        const size_t number = static_cast<size_t>(field->number());
        if (byNumber.size() <= number)
            byNumber.resize(number + 1);
        Field& entry = byNumber[number];
        entry.wireTypes = bitOf(WireFormatLite::WireTypeForFieldType(
            static_cast<WireFormatLite::FieldType>(field->type())));
        // A repeated number may arrive packed or not, whichever way it was declared.
        if (field->is_packable())
            entry.wireTypes |= bitOf(WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
        if (field->type() == FieldDescriptor::TYPE_MESSAGE)
            entry.table = tableOf(field->message_type(), built);
    }
    Table& table = tables_[static_cast<size_t>(index)];
    table.byNumber = std::move(byNumber);
    for (uint32_t tag = 0; tag < table.byOneByteTag.size(); ++tag)
        table.byOneByteTag[tag] = table.stepOf(tag >> 3, tag & 7u);
    return index;
}

int32_t UnknownFieldFilter::Table::stepOf(uint32_t number, unsigned wireType) const {
    if (number >= byNumber.size() || !((byNumber[number].wireTypes >> wireType) & 1u))
        return kUnknown;
    switch (wireType) {
        case WireFormatLite::WIRETYPE_VARINT: return kVarint;
        case WireFormatLite::WIRETYPE_FIXED32: return kFixed32;
        case WireFormatLite::WIRETYPE_FIXED64: return kFixed64;
        default: return byNumber[number].table >= 0 ? byNumber[number].table : kBytes;  // length-delimited
    }
}

// ---------------------------------------------------------------------------------------------
// The scan

// One pass over the input. Kept bytes are not copied field by field: they form a run from `run_`
// up to the field being read, which is copied out only when a field after it is dropped (and at the
// end). Until the first drop nothing is copied, and the input is parsed as it is.
class UnknownFieldFilter::Scan {
public:
    Scan(const UnknownFieldFilter& filter, const char* data, std::size_t size, std::vector<char>* buffer)
        : filter_(filter), p_(data), run_(data), begin_(data), size_(size), buffer_(buffer) {}

    const char* end() const { return begin_ + size_; }

    // The fields of a message of that table up to `end`, which they must reach exactly.
    bool message(int32_t table, const char* end, int depthLeft) {
        const Table& fields = filter_.tables_[static_cast<size_t>(table)];
        while (p_ < end) {
            if (!field(fields, end, depthLeft))
                return false;
        }
        return true;
    }

    // What to parse once the whole input was scanned.
    Kept kept() {
        if (!out_)
            return {begin_, size_};
        copyRun(end());
        return {out_, written_};
    }

private:
    // One field of a message: a known one is kept (a message field scanned in turn), an unknown one
    // dropped whole.
    bool field(const Table& fields, const char* end, int depthLeft) {
        const char* start = p_;
        uint32_t tag;
        if (!readTag(end, &tag))
            return false;
        const int32_t step = fields.stepOf(tag);
        switch (step) {
            case kVarint: return skipVarint(end);
            case kFixed32: return skip(4, end);
            case kFixed64: return skip(8, end);
            case kBytes: return skipLengthDelimited(end);
            case kUnknown:
                if (!skipUnknown(tag, end, depthLeft))
                    return false;
                drop(start);
                return true;
            default: return nested(step, end, depthLeft);
        }
    }

    // The value of a field that is not known: in a message, or anywhere in a dropped group.
    bool skipUnknown(uint32_t tag, const char* end, int depthLeft) {
        if ((tag >> 3) == 0)
            return false;
        switch (tag & 7u) {
            case WireFormatLite::WIRETYPE_VARINT: return skipVarint(end);
            case WireFormatLite::WIRETYPE_FIXED64: return skip(8, end);
            case WireFormatLite::WIRETYPE_FIXED32: return skip(4, end);
            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: return skipLengthDelimited(end);
            case WireFormatLite::WIRETYPE_START_GROUP: return skipGroup(tag, end, depthLeft);
            default: return false;  // an end tag outside a group ends the message early; 6 and 7 do not exist
        }
    }

    // A message field: its fields are scanned in turn, and when some of them were dropped its length
    // is rewritten, in as many bytes as it had (a varint may carry high zero groups), so the kept
    // bytes never outgrow the input.
    bool nested(int32_t table, const char* end, int depthLeft) {
        const char* sizeAt = p_;
        std::size_t size;
        if (!readSize(end, &size) || depthLeft == 0)
            return false;
        const std::size_t sizeOut = outputOffset(sizeAt);
        const int sizeBytes = static_cast<int>(p_ - sizeAt);
        const std::size_t contentOut = outputOffset(p_);
        if (!message(table, p_ + size, depthLeft - 1))
            return false;
        const std::size_t keptSize = outputOffset(p_) - contentOut;
        if (keptSize != size)
            writeVarint(sizeOut, sizeBytes, keptSize);
        return true;
    }

    // An unknown group, skipped up to the end tag of its own number.
    bool skipGroup(uint32_t startTag, const char* end, int depthLeft) {
        if (depthLeft == 0)
            return false;
        while (p_ < end) {
            uint32_t tag;
            if (!readTag(end, &tag))
                return false;
            if ((tag & 7u) == WireFormatLite::WIRETYPE_END_GROUP)
                return tag == startTag + 1;
            if (!skipUnknown(tag, end, depthLeft - 1))
                return false;
        }
        return false;
    }

    // Reading. A value must lie wholly before `end`, its message's end, as the library demands.

    bool readVarint(const char* end, int maxBytes, uint64_t* value) {
        if (p_ < end && static_cast<uint8_t>(*p_) < 0x80) {  // nearly every tag, length and small value
            *value = static_cast<uint8_t>(*p_++);
            return true;
        }
        uint64_t result = 0;
        for (int i = 0; i < maxBytes && p_ + i < end; ++i) {
            const uint8_t byte = static_cast<uint8_t>(p_[i]);
            result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
            if (byte < 0x80) {
                p_ += i + 1;
                *value = result;
                return true;
            }
        }
        return false;
    }

    // A tag is the low 32 bits of its varint, as the library truncates it.
    bool readTag(const char* end, uint32_t* tag) {
        uint64_t value;
        if (!readVarint(end, kTagOrLengthBytes, &value))
            return false;
        *tag = static_cast<uint32_t>(value);
        return true;
    }

    bool readSize(const char* end, std::size_t* size) {
        uint64_t value;
        if (!readVarint(end, kTagOrLengthBytes, &value) || value > static_cast<uint64_t>(end - p_))
            return false;
        *size = static_cast<std::size_t>(value);
        return true;
    }

    bool skipVarint(const char* end) {
        uint64_t ignored;
        return readVarint(end, kValueBytes, &ignored);
    }

    bool skip(std::size_t bytes, const char* end) {
        if (bytes > static_cast<std::size_t>(end - p_))
            return false;
        p_ += bytes;
        return true;
    }

    bool skipLengthDelimited(const char* end) {
        std::size_t size;
        return readSize(end, &size) && skip(size, end);
    }

    // Writing.

    // Where the input byte at `at` (not before the run) lands in the kept bytes.
    std::size_t outputOffset(const char* at) const { return written_ + static_cast<std::size_t>(at - run_); }

    // Drops the bytes from `start` to the current position: the run before them is copied out.
    void drop(const char* start) {
        if (!out_) {
            if (buffer_->size() < size_)
                buffer_->resize(size_);
            out_ = buffer_->data();
        }
        copyRun(start);
        run_ = p_;
    }

    void copyRun(const char* upTo) {
        const std::size_t bytes = static_cast<std::size_t>(upTo - run_);
        if (bytes != 0)
            std::memcpy(out_ + written_, run_, bytes);
        written_ += bytes;
    }

    // A varint of exactly `bytes` bytes at `at` in the kept bytes (a length already copied out).
    void writeVarint(std::size_t at, int bytes, std::size_t value) {
        for (int i = 0; i < bytes; ++i) {
            uint8_t byte = static_cast<uint8_t>((value >> (7 * i)) & 0x7f);
            if (i + 1 < bytes)
                byte |= 0x80;
            out_[at + static_cast<std::size_t>(i)] = static_cast<char>(byte);
        }
    }

    const UnknownFieldFilter& filter_;
    const char* p_;
    const char* run_;  // start of the kept bytes not yet copied out
    const char* const begin_;
    const std::size_t size_;
    std::vector<char>* buffer_;
    char* out_ = nullptr;  // the buffer's bytes, from the first drop on
    std::size_t written_ = 0;
};

bool UnknownFieldFilter::scan(std::size_t root, const char* data, std::size_t size, std::vector<char>* buffer,
                              Kept* kept) const {
    if (root >= rootTables_.size() || rootTables_[root] < 0)
        return false;
    Scan scan(*this, data, size, buffer);
    if (!scan.message(rootTables_[root], scan.end(), depthLimit_))
        return false;
    *kept = scan.kept();
    return true;
}
