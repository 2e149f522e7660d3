// libFuzzer target: the region configuration file. The input is written to a file, loaded into the
// region table (which each load replaces whole) and the table's box and neighbour queries are asked
// for its regions.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzScene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzscene::runConfig(data, size);
    return 0;
}
