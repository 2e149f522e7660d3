// Heap allocations of parsing frames full of unknown fields: they cost what the frame's known
// fields cost, however many unknown fields come with them.
//
// The allocations are counted by the test support's allocation counter, which replaces the global
// operator new for the whole program: so this is a program of its own.
#include "Common/Network/MessageSerializer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/DenseFrames.h"

namespace {

// What cutting `bytes` into events allocates, with a batch and leftovers that already have room,
// as the packet receiver keeps them from read to read. The events are checked to be Logins.
uint64_t allocationsOfReading(const std::string& bytes, size_t frames) {
    std::vector<networkEventPtr> events;
    events.reserve(frames);
    std::string leftovers;
    leftovers.reserve(16);
    uint64_t before = testsupport::allocationsOfThisThread();
    MessageSerializer::deserializeMessageArray(bytes.data(), bytes.size(), &leftovers, &events);
    uint64_t made = testsupport::allocationsOfThisThread() - before;
    EXPECT_EQ(events.size(), frames);
    for (const networkEventPtr& event : events)
        EXPECT_EQ(event->messageType, MessageTypes::Login);
    EXPECT_EQ(leftovers, "");
    return made;
}

struct DenseCase {
    const char* what;
    size_t frameBytes;  // of one frame
    size_t frames;
};

// The largest frame a TCP peer can send, and a datagram's worth (2,048 bytes less the qport) of one
// frame, each nothing but a Login's type and empty unknown fields: reading them allocates what
// reading the Login alone does. The scan's buffer grows once, on the first frame with something to
// drop, and is reused from then on.
TEST(ParseAllocation, UnknownFieldsCostNoAllocation) {
    const std::string clean = testsupport::denseLoginFrame(3 + 2);  // the Login, no unknown field
    const DenseCase cases[] = {
        {"the densest TCP frame: 65,537 bytes, 32,766 unknown fields", 65537, 1},
        {"the densest datagram: 2,044 bytes of frames after the qport", 2044, 1},
        {"a datagram of 8 dense frames", 2044 / 8, 8},
    };
    for (const DenseCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes;
        for (size_t i = 0; i < c.frames; ++i)
            bytes += testsupport::denseLoginFrame(c.frameBytes);
        std::string cleanFrames;
        for (size_t i = 0; i < c.frames; ++i)
            cleanFrames += clean;
        allocationsOfReading(bytes, c.frames);  // the first read grows the scan's buffer
        const uint64_t cleanCost = allocationsOfReading(cleanFrames, c.frames);
        ASSERT_GE(cleanCost, c.frames) << "each event is allocated";
        EXPECT_EQ(allocationsOfReading(bytes, c.frames), cleanCost);
    }
}

}  // namespace
