// What one input of the network fuzz targets leaves on the heap. libFuzzer runs an input a second
// time, then has LeakSanitizer scan the whole heap, whenever the input allocated more blocks than
// it freed, and after a thousand such scans it stops looking for leaks. So everything the server
// allocates for an input's connections must be given back when they close: anything it keeps per
// closed connection until later (a weak reference's count block, a list entry pruned now and then)
// makes every input pay for that scan, a third of the fuzz target's minute, and then switches the
// leak check off for the rest of the run.
//
// The blocks are counted by the test support's allocation counter, which replaces the global
// operator new for the whole program: so this is a program of its own. The scene runs on the
// calling thread, so the thread's own count sees everything.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzScene.h"
#include "support/AllocationCounter.h"

namespace {

struct Seed {
    std::string name;
    std::string bytes;
};

std::vector<Seed> seedsOf(const std::string& target) {
    std::vector<Seed> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VEMTRA_SOURCE_DIR) + "/fuzz/corpus/" + target)) {
        std::ifstream file(entry.path(), std::ios::binary);
        seeds.push_back(Seed{entry.path().filename().string(),
                             std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())});
    }
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

void runTcp(const std::string& input) {
    fuzzscene::Harness::instance().runTcp(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

void runUdp(const std::string& input) {
    fuzzscene::Harness::instance().runUdp(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

struct TargetCase {
    const char* target;
    void (*run)(const std::string&);
};

// The blocks one more run of an input keeps (negative: it gave back more than it took).
int64_t blocksKeptBy(const TargetCase& c, const Seed& seed) {
    const int64_t before = testsupport::blocksHeldByThisThread();
    c.run(seed.bytes);
    return testsupport::blocksHeldByThisThread() - before;
}

// Each seed runs twice first, so that what is made once and kept (the buffers grown to their size,
// the first use of a type) is made; a further run must then give back every block it took. What the
// server does once a second (a log line's window, a rate's turn) may make or free a block in any one
// run, so a seed has three runs to show a balance of 0; what an input's connections leave behind is
// left by every run, and fails all three.
TEST(FuzzSceneAllocation, EverySeedInputGivesBackEveryBlockItTook) {
    const TargetCase cases[] = {{"TcpStreamFuzz", runTcp}, {"UdpDatagramFuzz", runUdp}};
    for (const TargetCase& c : cases) {
        const std::vector<Seed> seeds = seedsOf(c.target);
        ASSERT_FALSE(seeds.empty()) << c.target;
        for (const Seed& seed : seeds) {
            c.run(seed.bytes);
            c.run(seed.bytes);
            std::vector<int64_t> kept;
            while (kept.size() < 3 && (kept.empty() || kept.back() != 0))
                kept.push_back(blocksKeptBy(c, seed));
            EXPECT_EQ(kept.back(), 0) << c.target << " " << seed.name << ": blocks kept by each run "
                                      << ::testing::PrintToString(kept);
        }
    }
}

}  // namespace
