// libFuzzer target: one frame body (its type byte, then the payload) parsed by the frame reader,
// whose scan drops unknown fields before the parse, against the protobuf library's own parse
// followed by DiscardUnknownFields. Both refuse the payload, or both give the same message: the
// comparison covers unknown fields too, so the reader's message holds none at any depth. The first
// byte is taken modulo the 14 types (42 to 55 stay themselves), so every input is parsed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include "Common/Network/MessageSerializer.h"
#include "Common/Network/MessageTypes.h"
#include "Object.pb.h"

namespace {

// The message class of each type byte from Logout (42) to Pong (55), written out here rather than
// taken from the reader, so that the two are checked against each other too.
const google::protobuf::Message* const kPrototypes[] = {
    &Vemtra::Logout::default_instance(),           &Vemtra::ObjectInfo::default_instance(),
    &Vemtra::ObjectUpdate::default_instance(),     &Vemtra::ObjectDestroy::default_instance(),
    &Vemtra::ClientUpdate::default_instance(),     &Vemtra::Welcome::default_instance(),
    &Vemtra::Login::default_instance(),            &Vemtra::ServerWelcome::default_instance(),
    &Vemtra::ConnectToNearBy::default_instance(),  &Vemtra::TransferControl::default_instance(),
    &Vemtra::CoordinatorWelcome::default_instance(), &Vemtra::TransferPlayerTo::default_instance(),
    &Vemtra::Ping::default_instance(),             &Vemtra::Pong::default_instance(),
};
constexpr int kFirstType = MessageTypes::Logout;
constexpr int kTypes = sizeof(kPrototypes) / sizeof(kPrototypes[0]);

// The reference: the library's parse as the reader did it before the scan (partial, then the
// required fields checked), with the unknown fields discarded afterwards.
std::unique_ptr<google::protobuf::Message> referenceParse(const google::protobuf::Message& prototype,
                                                          const char* payload, size_t size) {
    std::unique_ptr<google::protobuf::Message> message(prototype.New());
    if (!message->ParsePartialFromArray(payload, static_cast<int>(size)) || !message->IsInitialized())
        return nullptr;
    message->DiscardUnknownFields();
    return message;
}

[[noreturn]] void mismatch(const char* what, const std::string& detail) {
    std::fprintf(stderr, "UnknownFieldFuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library's complaints about text that is not UTF-8 would fill the output; the reader's own
    // lines go to standard output, which scripts/fuzz.sh closes.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (size == 0)
        return 0;
    const int typeIndex = data[0] % kTypes;
    std::string body(reinterpret_cast<const char*>(data), size);
    body[0] = static_cast<char>(kFirstType + typeIndex);

    networkEventPtr event = boost::make_shared<NetworkEvent>();
    const bool read = MessageSerializer::realParsePacket(body.data(), body.size(), event, "");
    const std::unique_ptr<google::protobuf::Message> reference =
        referenceParse(*kPrototypes[typeIndex], body.data() + 1, body.size() - 1);

    if (read != (reference != nullptr))
        mismatch(read ? "the reader took a payload the library refuses" : "the reader refused a payload the library takes",
                 read ? event->message->ShortDebugString() : reference->ShortDebugString());
    if (!read)
        return 0;
    if (event->message->GetDescriptor() != reference->GetDescriptor())
        mismatch("the reader parsed another type", event->message->GetTypeName());
    // Compared by their encodings: those hold every field, unknown ones included, bit for bit (a NaN
    // is never equal to itself as a value).
    if (event->message->SerializePartialAsString() != reference->SerializePartialAsString())
        mismatch("the reader's message differs", event->message->ShortDebugString() + "\n" + reference->ShortDebugString());
    return 0;
}
