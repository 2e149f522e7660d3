#pragma once

// The densest input a peer can send: frames whose payload is nothing but empty length-delimited
// fields of a number the message type lacks, two bytes each on the wire. Parsed as they are, each
// such field becomes one heap entry of the message.

#include <cstddef>
#include <string>

#include "Object.pb.h"

namespace testsupport {

// A Login payload of exactly `payloadBytes` bytes (at least 2): its loginType (2 bytes), then empty
// fields number 15 (tag 0x7a, length 0), and a last field with one byte of text when the count is odd.
inline std::string denseLoginPayload(std::size_t payloadBytes) {
    std::string payload("\x08\x01", 2);  // loginType = 1 (Additional)
    while (payloadBytes - payload.size() >= 2 && payloadBytes - payload.size() != 3)
        payload.append("\x7a\x00", 2);
    if (payloadBytes - payload.size() == 3)
        payload.append("\x7a\x01x", 3);
    return payload;
}

// That payload framed: 2 length bytes, the type byte, the payload.
inline std::string denseLoginFrame(std::size_t frameBytes) {
    const std::string payload = denseLoginPayload(frameBytes - 3);
    const std::size_t length = payload.size() + 1;
    std::string frame;
    frame += static_cast<char>(length & 0xff);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(48);  // Login
    return frame + payload;
}

// The Login that every dense frame carries once its unknown fields are gone.
inline Vemtra::Login denseLoginKnownFields() {
    Vemtra::Login login;
    login.set_logintype(1);
    return login;
}

}  // namespace testsupport
