// libFuzzer target: a TCP byte stream arriving at the region server, cut into frames by the packet
// receiver and dispatched to the server's handlers. The input is one or more segments, each sent on
// a connection that its first byte picks (a new one, a player's, the linked neighbour's, the
// coordinator's; TcpSender in FuzzScene.h). See FuzzScene.h for the scene and what is reset between
// inputs.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzScene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzscene::Harness::instance().runTcp(data, size);
    return 0;
}
