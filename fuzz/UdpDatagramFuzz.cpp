// libFuzzer target: one datagram received on the region server's UDP socket (its first four bytes
// are the sender's qport) and dispatched. The players, the linked neighbour and unknown senders are
// told apart by that qport; every datagram comes from 127.0.0.1. See FuzzScene.h for the scene and
// what is reset between inputs.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzScene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzscene::Harness::instance().runUdp(data, size);
    return 0;
}
