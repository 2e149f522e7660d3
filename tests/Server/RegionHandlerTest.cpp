/*
 * Tests the region table that RegionHandler loads from a configuration file: a grid line that sets
 * the number of slots, a line with two corners, then one entry per region with id, host, port, box
 * and the neighbour ids after "#". load() writes the text to a fresh directory and captures what
 * the load prints, and describe() turns each slot into one string so a whole table compares at
 * once. The handler from getInstance() keeps the last table it loaded, so every test loads its own
 * file first. Later tests cover address lookup, the point-in-box rule and the neighbour and link
 * queries, with a fixture that loads three regions and makes region 0 the own one.
 */
#include "Server/RegionHandler.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Network/LoopbackPair.h"
#include "support/TestSupport.h"

namespace {

using testsupport::StdoutCapture;

// The diagnostic lines of `text` without their "id:..:[clock] " prefix.
std::vector<std::string> messageLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first "] " ends the prefix, so "id:3:[12.5] Bad region grid" gives "Bad region
        // grid"; a line without it is kept whole.
        std::size_t prefixEnd = line.find("] ");
        lines.push_back(prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 2));
    }
    return lines;
}

// Loads `content` as the configuration file and returns the lines the load printed.
std::vector<std::string> load(const std::string& content) {
    // A new directory for each load, so an earlier file can never be read by mistake.
    std::string path = testsupport::makeTempDir() + "/regions.cfg";
    testsupport::writeFile(path, content);
    // The capture starts before loadRegions so every line the load prints is caught, and it lasts
    // until text() has been read.
    StdoutCapture capture;
    RegionHandler::getInstance()->loadRegions(path);
    return messageLines(capture.text());
}

std::string text(const Vector3& v) {
    char buffer[96];
    // %g drops trailing zeros, so a corner reads "(1,1,1)" and the expected strings stay short.
    snprintf(buffer, sizeof buffer, "(%g,%g,%g)", v.x, v.y, v.z);
    return buffer;
}

// One slot as "id host:port (min)(max) [neighbours]", or "id -" for a slot no entry named.
std::string describe(const Region& r) {
    std::string s = std::to_string(r.id);
    // An unnamed slot reports only whether it has neighbours, so a test can see that the
    // spawn-area rule gave it some without depending on their ids.
    if (!r.isDefined())
        return s + " -" + (r.nearby.empty() ? "" : " with neighbours");
    s += " " + r.host + ":" + r.port + " " + text(r.min) + text(r.max) + " [";
    // s.back() is '[' only before the first id, so commas go between ids: "[1,0]".
    for (int n : r.nearby)
        s += (s.back() == '[' ? "" : ",") + std::to_string(n);
    return s + "]";
}

std::vector<std::string> describeTable() {
    RegionHandler* handler = RegionHandler::getInstance();
    std::vector<std::string> slots;
    // Slots are listed from 0 to totalRegions - 1, so a table of the wrong size fails the
    // comparison as a whole.
    for (int i = 0; i < handler->totalRegions; i++)
        slots.push_back(describe(handler->regions[i]));
    return slots;
}

// Boxes away from the origin, so that the spawn-area rule stays out of the parsing cases.
const std::string head2 = "2x1x1\n(0,0,0) (30,10,10)\n";
// The two boxes meet at x = 10, and both start at 1, so neither holds the origin.
const std::string box0 = " (1,1,1) (10,10,10) ";
const std::string box1 = " (10,1,1) (20,10,10) ";
// The host and port that the file separates by a blank show joined by ":"; the neighbour list is
// appended by each case.
const std::string slot0 = "0 h0:1000 (1,1,1)(10,10,10) ";
const std::string slot1 = "1 h1:1001 (10,1,1)(20,10,10) ";

// The description of a table of `size` slots, all unnamed but those given.
std::vector<std::string> withUnnamedSlots(int size, const std::vector<std::pair<int, std::string>>& named) {
    std::vector<std::string> slots;
    for (int i = 0; i < size; i++)
        slots.push_back(std::to_string(i) + " -");
    for (const auto& slot : named)
        slots[slot.first] = slot.second;
    return slots;
}

struct ParseCase {
    const char* name;
    std::string file;
    // Expected slots in table order, one describe() string each.
    std::vector<std::string> slots;     // describe() of each slot
    std::vector<std::string> messages;  // the lines the load printed
};

TEST(RegionHandler, LoadsEntriesAndReportsBadOnes) {
    // Rules the cases fix: the grid line alone sets the table size, entries land by id in any
    // order, blanks split neighbour ids but a tab ends the list, a repeated "#" is skipped while
    // "1#0" reads as 10, ids outside the table or naming an unnamed slot are dropped with a
    // message, an entry may span lines, a second entry for an id overwrites host, port and box but
    // adds to the neighbours, and a final line without its line end is lost.
    const std::vector<ParseCase> cases = {
        {"two entries", head2 + "0 h0 1000" + box0 + "#1\n1 h1 1001" + box1 + "#0\n",
         {slot0 + "[1]", slot1 + "[0]"}, {}},
        {"out of order", head2 + "1 h1 1001" + box1 + "#0\n0 h0 1000" + box0 + "#1\n",
         {slot0 + "[1]", slot1 + "[0]"}, {}},
        {"the grid line sets the size: a third entry has a bad id",
         head2 + "0 h0 1000" + box0 + "#\n1 h1 1001" + box1 + "#\n2 h2 1002 (20,1,1) (30,10,10) #0\n",
         {slot0 + "[]", slot1 + "[]"}, {"Region entry with bad id 2 ignored"}},
        {"an unnamed slot is nobody's neighbour", head2 + "0 h0 1000" + box0 + "#1 0\n",
         {slot0 + "[0]", "1 -"}, {"Neighbour id 1 of region 0 names no region: dropped"}},
        {"blanks separate, tabs do not", head2 + "0 h0 1000" + box0 + "# 1  0\n1 h1 1001" + box1 + "#0\t1\n",
         {slot0 + "[1,0]", slot1 + "[0]"}, {}},
        {"a repeated # is dropped", head2 + "0 h0 1000" + box0 + "#1 # 0##\n1 h1 1001" + box1 + "##0\n",
         {slot0 + "[1,0]", slot1 + "[0]"}, {}},
        {"a # between digits joins them", head2 + "0 h0 1000" + box0 + "#1#0\n1 h1 1001" + box1 + "#\n",
         {slot0 + "[]", slot1 + "[]"}, {"Neighbour id 10 of region 0 is outside the table: dropped"}},
        {"neighbour ids outside the table", head2 + "0 h0 1000" + box0 + "#-1 1 2 4294967297 x7 7x\n1 h1 1001" + box1 + "#\n",
         {slot0 + "[1]", slot1 + "[]"},
         {"Neighbour id -1 of region 0 is outside the table: dropped",
          "Neighbour id 2 of region 0 is outside the table: dropped",
          "Neighbour id 4294967297 of region 0 is outside the table: dropped",
          "Neighbour id 7 of region 0 is outside the table: dropped"}},
        {"CR line ends", "2x1x1\r\n(0,0,0) (30,10,10)\r\n0 h0 1000" + box0 + "#1\r\n1 h1 1001" + box1 + "#\r\n",
         {slot0 + "[1]", slot1 + "[]"}, {}},
        {"an entry over several lines", head2 + "\n0\nh0\n1000\n(1,1,1)\n(10,10,10)\n#1\n1 h1 1001" + box1 + "#0\n",
         {slot0 + "[1]", slot1 + "[0]"}, {}},
        {"a line without # takes the next line's neighbours",
         head2 + "0 h0 1000" + box0 + "\n1 h1 1001" + box1 + "#1\n1 h1 1001" + box1 + "#0\n",
         {slot0 + "[1]", slot1 + "[0]"}, {}},
        {"a second entry with the same id adds neighbours and overwrites the rest",
         head2 + "0 old 9" + box1 + "#1\n0 h0 1000" + box0 + "#0\n1 h1 1001" + box1 + "#\n",
         {slot0 + "[1,0]", slot1 + "[]"}, {}},
        {"corners that do not scan stay 0", head2 + "0 h0 1000 (1,1,x) (10,10,10) #\n1 h1 1001 (10,1,1) #\n",
         {"0 h0:1000 (1,1,0)(0,0,0) []", "1 h1:1001 (10,1,1)(0,0,0) []"}, {}},
        {"an entry without id, host or port is skipped and reuses nothing",
         head2 + "0 h0 1000" + box0 + "#\nx h1 1001" + box1 + "#0\n1 h1 #0\n#0\n",
         {slot0 + "[]", "1 -"},
         {"Region entry 2 of the config file lacks its id, host or port: ignored",
          "Region entry 3 of the config file lacks its id, host or port: ignored",
          "Region entry 4 of the config file lacks its id, host or port: ignored"}},
        {"a negative id", head2 + "-1 h0 1000" + box0 + "#\n0 h0 1000" + box0 + "#\n",
         {slot0 + "[]", "1 -"}, {"Region entry with bad id -1 ignored"}},
        {"the last line without its line end is lost", head2 + "0 h0 1000" + box0 + "#1\n1 h1 1001" + box1 + "#0",
         {slot0 + "[]", "1 -"},
         {"Config file ends inside a region entry: its last line was ignored",
          "Neighbour id 1 of region 0 names no region: dropped"}},
        {"blank lines after the last entry are no entry", head2 + "0 h0 1000" + box0 + "#\n\n  \n",
         {slot0 + "[]", "1 -"}, {}},
        {"a # between digits joins them also in a large table",
         "13x1x1\n(0,0,0) (30,10,10)\n0 h0 1000" + box0 + "#1#2\n12 h12 1012" + box1 + "#\n", withUnnamedSlots(13, {{0, slot0 + "[12]"}, {12, "12 h12:1012 (10,1,1)(20,10,10) []"}}), {}},
    };
    for (const ParseCase& c : cases) {
        // Names the case in every failure below.
        SCOPED_TRACE(c.name);
        std::vector<std::string> messages = load(c.file);
        // The file name varies, so the end-of-file report is compared from "ends" on.
        for (std::string& line : messages)
            if (line.find("ends inside") != std::string::npos)
                line = "Config file" + line.substr(line.find("\" ends") + 1);
        EXPECT_EQ(describeTable(), c.slots);
        EXPECT_EQ(messages, c.messages);
    }
}

TEST(RegionHandler, CutsHostAndPortAtTheirScanWidths) {
    // Of the 120 letters 99 go to the host and the next 9 to the port; the 12 left over stop the
    // scan of the first corner.
    load("1x1x1\n(0,0,0) (1,1,1)\n0 " + std::string(120, 'h') + " 12345678901 (1,1,1) (10,10,10) #\n");
    const Region& r = RegionHandler::getInstance()->regions[0];
    EXPECT_EQ(r.host, std::string(99, 'h'));
    // The rest of the host becomes the port; the real port then fails the "(" of the first corner.
    EXPECT_EQ(r.port, std::string(9, 'h'));
    // Neither corner was scanned, so the box stays at its zero start value.
    EXPECT_EQ(text(r.min), "(0,0,0)");
}

TEST(RegionHandler, RejectsGridsItCannotHold) {
    // A zero or negative count, one million slots, and 65536³ = 2^48, which is far beyond an int.
    for (const char* grid : {"0x1x1", "2x-1x1", "1000x1000x1", "65536x65536x65536"}) {
        SCOPED_TRACE(grid);
        // A one-slot table is loaded first, so the check below shows that a bad grid empties the
        // table rather than leaving it as it was.
        load("1x1x1\n(0,0,0) (1,1,1)\n0 h 1 (1,1,1) (2,2,2) #\n");
        ASSERT_EQ(RegionHandler::getInstance()->totalRegions, 1);
        std::vector<std::string> messages = load(std::string(grid) + "\n(0,0,0) (1,1,1)\n0 h 1 (1,1,1) (2,2,2) #\n");
        EXPECT_EQ(RegionHandler::getInstance()->totalRegions, 0);
        EXPECT_EQ(RegionHandler::getInstance()->getRegion(0), nullptr);
        // The bad grid is the only thing reported; the entry after it is not read.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].find("Bad region grid"), 0u) << messages[0];
    }
}

// The configured addresses of each slot, dotted and joined by ",".
std::vector<std::string> describeAddresses() {
    RegionHandler* handler = RegionHandler::getInstance();
    std::vector<std::string> slots;
    for (int i = 0; i < handler->totalRegions; i++) {
        std::string joined;
        // Joins each slot's configured IPv4 addresses with ",", so an empty string means none.
        for (const boost::asio::ip::address_v4& a : handler->regions[i].addresses)
            joined += (joined.empty() ? "" : ",") + a.to_string();
        slots.push_back(joined);
    }
    return slots;
}

TEST(RegionHandler, KnowsNumericHostsAtLoadAndResolvesNamesOnRequest) {
    // "localhost" resolves to 127.0.0.1 (IPv4 only, so never ::1); an .invalid name never resolves;
    // an IPv6 number is no IPv4 address; slot 5 is named by no entry.
    load("6x1x1\n(0,0,0) (1,1,1)\n"
         "0 127.0.0.2 1000 (1,1,1) (2,2,2) #\n"
         "1 localhost 1001 (2,1,1) (3,2,2) #\n"
         "2 no-such-host.invalid 1002 (3,1,1) (4,2,2) #\n"
         "3 ::1 1003 (4,1,1) (5,2,2) #\n"
         "4 127.0.0.300 1004 (5,1,1) (6,2,2) #\n");
    EXPECT_EQ(describeAddresses(), (std::vector<std::string>{"127.0.0.2", "", "", "", "", ""}));
    // Name resolution happens only here, so "localhost" gains its address only after this call.
    RegionHandler::getInstance()->resolveHostNames();
    EXPECT_EQ(describeAddresses(), (std::vector<std::string>{"127.0.0.2", "127.0.0.1", "", "", "", ""}));

    // A later entry for the same id replaces the host, and its address with it.
    load("1x1x1\n(0,0,0) (1,1,1)\n0 127.0.0.2 1000 (1,1,1) (2,2,2) #\n0 localhost 1000 (1,1,1) (2,2,2) #\n");
    EXPECT_EQ(describeAddresses(), std::vector<std::string>{""});
}

TEST(RegionHandler, UnreadableGridNumbersCountAsOne) {
    // "3x" gives 3 along x and 1 for the two counts it could not read, so the table has 3 slots
    // and id 2 is valid.
    load("3x\n(0,0,0) (1,1,1)\n2 h 1 (1,1,1) (2,2,2) #\n");
    EXPECT_EQ(RegionHandler::getInstance()->totalRegions, 3);
    ASSERT_NE(RegionHandler::getInstance()->getRegion(2), nullptr);
}

TEST(RegionHandler, MissingFileIsReportedAndLeavesTheTable) {
    RegionHandler* handler = RegionHandler::getInstance();
    std::string path = testsupport::makeTempDir() + "/none.cfg";
    // The first pass expects no table; the second runs after the one-slot load at the end of the
    // first pass.
    for (int loaded : {0, 1}) {
        SCOPED_TRACE(loaded ? "after a table was loaded" : "at start-up");
        StdoutCapture capture;
        handler->loadRegions(path);
        EXPECT_EQ(messageLines(capture.text()),
                  std::vector<std::string>{"Error could not open config file \"" + path + "\""});
        // A missing file leaves the table as it was, unlike a bad grid, which empties it.
        EXPECT_EQ(handler->totalRegions, loaded);
        EXPECT_EQ(handler->getRegion(0) != nullptr, loaded == 1);
        load("1x1x1\n(0,0,0) (1,1,1)\n0 h 1 (1,1,1) (2,2,2) #\n");
    }
}

TEST(RegionHandler, RegionsHoldingTheOriginBecomeEveryonesNeighbour) {
    std::vector<std::string> messages = load(
        "4x1x1\n(-2000,-1000,-1000) (2000,1000,1000)\n"
        "0 127.0.0.1 21042 (-2000,-1000,-1000) (-1000,1000,1000) #1\n"
        "1 127.0.0.1 21043 (-1000,-1000,-1000) (0,1000,1000) #0 2\n"
        "2 127.0.0.1 21044 (0,-1000,-1000) (1000,1000,1000) #1 3\n"
        "3 127.0.0.1 21045 (1000,-1000,-1000) (2000,1000,1000) #2\n");
    // Regions 1 and 2 have a corner at the origin and are the two reported.
    EXPECT_EQ(messages, (std::vector<std::string>{"1 has a spwanArea", "2 has a spwanArea"}));
    // Each spawn-area region is appended to every other region's list when absent and never to its
    // own: region 0 gains 2, region 3 gains 1, and regions 1 and 2 already list each other.
    std::vector<std::vector<int>> expected = {{1, 2}, {0, 2}, {1, 3}, {2, 1}};
    for (int i = 0; i < 4; i++) {
        const std::list<int>& nearby = RegionHandler::getInstance()->regions[i].nearby;
        EXPECT_EQ(std::vector<int>(nearby.begin(), nearby.end()), expected[i]) << "region " << i;
    }
}

TEST(RegionHandler, AnUnnamedSlotHasNoSpawnAreaAndIsNobodysNeighbour) {
    // Slot 2's zero box holds the origin, but no entry named it.
    std::vector<std::string> messages = load(
        "3x1x1\n(0,0,0) (1,1,1)\n0 h0 1000 (-1,-1,-1) (1,1,1) #\n1 h1 1001 (1,-1,-1) (2,1,1) #\n");
    // Slot 2 holds the origin but is not reported, since no entry named it.
    EXPECT_EQ(messages, std::vector<std::string>{"0 has a spwanArea"});
    EXPECT_EQ(describeTable(),
              (std::vector<std::string>{"0 h0:1000 (-1,-1,-1)(1,1,1) []", "1 h1:1001 (1,-1,-1)(2,1,1) [0]",
                                        "2 - with neighbours"}));
    // getRegion gives null for an unnamed slot even though the slot gained neighbours.
    EXPECT_EQ(RegionHandler::getInstance()->getRegion(2), nullptr);
}

TEST(RegionHandler, SampleConfigurations) {
    struct Sample {
        const char* file;
        std::vector<std::string> spawnLines;
        std::vector<std::vector<int>> nearby;
    };
    const std::vector<Sample> samples = {
        {"one-region.cfg", {"0 has a spwanArea"}, {{}}},
        {"two-regions.cfg", {"0 has a spwanArea", "1 has a spwanArea"}, {{1}, {0}}},
        {"four-regions.cfg",
         {"0 has a spwanArea", "1 has a spwanArea", "2 has a spwanArea", "3 has a spwanArea"},
         {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}},
    };
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.file);
        RegionHandler* handler = RegionHandler::getInstance();
        StdoutCapture capture;
        // The sample files come from the source tree's config directory, with ports counting up
        // from 21042.
        handler->loadRegions(std::string(VEMTRA_SOURCE_DIR) + "/config/" + sample.file);
        EXPECT_EQ(messageLines(capture.text()), sample.spawnLines);
        ASSERT_EQ(handler->totalRegions, static_cast<int>(sample.nearby.size()));
        for (int i = 0; i < handler->totalRegions; i++) {
            Region* r = handler->getRegion(i);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->host, "127.0.0.1");
            EXPECT_EQ(r->port, std::to_string(21042 + i));
            EXPECT_EQ(std::vector<int>(r->nearby.begin(), r->nearby.end()), sample.nearby[i]);
            // Each region's centre lies in its own box and in no other.
            Vector3 centre = r->min + (r->max - r->min) * 0.5f;
            for (int j = 0; j < handler->totalRegions; j++)
                EXPECT_EQ(RegionHandler::pointInBox(centre, handler->regions[j].min, handler->regions[j].max, 0), i == j);
        }
    }
}

TEST(RegionHandler, PointInBoxLowerFacesOutsideUpperFacesInside) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Vector3 p;
        float padding;
        bool inside;
    };
    // The lower face is outside and the upper face inside; padding widens both sides, so with
    // padding 1 x must lie in (-1, 11]; a NaN in any coordinate is outside even with padding 100.
    const std::vector<Case> cases = {
        {{5, 5, 5}, 0, true},     {{0, 5, 5}, 0, false},   {{10, 5, 5}, 0, true},   {{5, 0, 5}, 0, false},
        {{5, 10, 5}, 0, true},    {{5, 5, 0}, 0, false},   {{5, 5, 10}, 0, true},   {{10.001f, 5, 5}, 0, false},
        {{-0.5f, 5, 5}, 1, true}, {{-1, 5, 5}, 1, false},  {{11, 5, 5}, 1, true},   {{11.5f, 5, 5}, 1, false},
        {{5, 5, -1}, 1, false},   {{5, 11, 5}, 1, true},   {{nan, 5, 5}, 0, false}, {{5, nan, 5}, 100, false},
        {{5, 5, nan}, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegionHandler::pointInBox(c.p, Vector3(0, 0, 0), Vector3(10, 10, 10), c.padding), c.inside)
            << text(c.p) << " padding " << c.padding;
}

// Three regions in a row along x; region 0 is the own region and lists itself among its neighbours.
class RegionHandlerQueries : public ::testing::Test {
protected:
    void SetUp() override {
        // Region 0 lists 2, 0, 1 in that order, itself included; regions 1 and 2 list only 0.
        load("3x1x1\n(0,0,0) (30,10,10)\n"
             "0 127.0.0.1 1000 (1,1,1) (10,10,10) #2 0 1\n"
             "1 127.0.0.1 1001 (10,1,1) (20,10,10) #0\n"
             "2 127.0.0.1 1002 (20,1,1) (30,10,10) #0\n");
        // The neighbour queries start from myself, so it is set after every load.
        handler->myself = handler->getRegion(0);
    }

    static std::vector<int> ids(const std::list<Region*>& regions) {
        std::vector<int> result;
        for (Region* r : regions)
            result.push_back(r->id);
        return result;
    }

    // Taken when the fixture is built, before SetUp loads the table.
    RegionHandler* handler = RegionHandler::getInstance();
    // Each pair gives a server and a client end of one connection, used as region links.
    testnet::LoopbackPair link1, link2;
};

TEST_F(RegionHandlerQueries, LookUpById) {
    EXPECT_EQ(handler->getRegion(-1), nullptr);
    EXPECT_EQ(handler->getRegion(3), nullptr);
    for (int id = 0; id < 3; id++)
        EXPECT_EQ(handler->getRegion(id), &handler->regions[id]);
}

TEST_F(RegionHandlerQueries, NeighbourQueriesSkipOrKeepTheRegionItself) {
    Vector3 insideOwn(5, 5, 5);
    // Region 0's own entry in its list is skipped, so a point inside it finds no neighbour.
    EXPECT_EQ(handler->pointInNearbyTo(0, insideOwn, 0), nullptr);
    EXPECT_EQ(handler->pointNearMyself(insideOwn, 0), nullptr);
    // The neighbour list is walked in its order and myself is checked after it, so region 0
    // appears twice.
    EXPECT_EQ(ids(handler->pointInRegions(insideOwn, 0, false)), (std::vector<int>{0, 0}));

    // 12 is in region 1; with a margin of 3 it is also near region 0 (up to 13).
    Vector3 p(12, 5, 5);
    EXPECT_EQ(handler->pointNearMyself(p, 0), handler->getRegion(1));
    EXPECT_EQ(ids(handler->pointInRegions(p, 0, false)), (std::vector<int>{1}));
    // Region 0 ends at 10, so a margin of 3 reaches 13 and takes in 12.
    EXPECT_EQ(ids(handler->pointInRegions(p, 3, false)), (std::vector<int>{0, 1, 0}));
    // Region 2 (from 20) is reached with a margin over 8, listed first among the neighbours.
    EXPECT_EQ(ids(handler->pointInRegions(p, 8.5f, false)), (std::vector<int>{2, 0, 1, 0}));
    // The first match in list order is returned, even though the point lies inside region 1.
    EXPECT_EQ(handler->pointNearMyself(p, 8.5f), handler->getRegion(2));
    // Region 1 lists only 0.
    EXPECT_EQ(handler->pointInNearbyTo(1, Vector3(25, 5, 5), 0), nullptr);
    EXPECT_EQ(handler->pointInNearbyTo(1, Vector3(5, 5, 5), 0), handler->getRegion(0));
    // Ids outside the table give null whatever the margin.
    EXPECT_EQ(handler->pointInNearbyTo(3, p, 100), nullptr);
    EXPECT_EQ(handler->pointInNearbyTo(-1, p, 100), nullptr);
}

// With the TCP check a region counts only while its link is usable: open, and taken by the
// neighbour. A link that is only held (adopted, its login not answered yet) or that has closed and
// is not released yet does not count.
TEST_F(RegionHandlerQueries, TcpCheckKeepsOnlyRegionsWithAUsableLink) {
    Vector3 p(12, 5, 5);
    EXPECT_TRUE(handler->pointInRegions(p, 100, true).empty());
    EXPECT_TRUE(handler->regionsPointIsIn(p, 100).empty());
    // A socket set alone only holds the link; it does not count yet.
    handler->regions[2].setTcpSocket(link2.server);
    EXPECT_TRUE(handler->pointInRegions(p, 100, true).empty()) << "held, not taken";
    EXPECT_TRUE(handler->regionsPointIsIn(p, 100).empty()) << "held, not taken";
    // Marking the connection taken makes region 2 count.
    link2.server->takenAsLink = true;
    EXPECT_EQ(ids(handler->pointInRegions(p, 100, true)), (std::vector<int>{2}));
    testsupport::linkRegion(&handler->regions[1], link1.server);
    // Region 0 has no link and is skipped; 2 comes before 1 as in region 0's list.
    EXPECT_EQ(ids(handler->pointInRegions(p, 100, true)), (std::vector<int>{2, 1}));
    // The same two regions come out as 1, 2 here, against 2, 1 from pointInRegions.
    EXPECT_EQ(ids(handler->regionsPointIsIn(p, 100)), (std::vector<int>{1, 2}));
    // Only region 1 holds x = 12 without a margin.
    EXPECT_EQ(ids(handler->regionsPointIsIn(p, 0)), (std::vector<int>{1}));
    // Closed but still set on region 2, which then no longer counts.
    link2.server->close();
    EXPECT_EQ(ids(handler->pointInRegions(p, 100, true)), (std::vector<int>{1})) << "closed, not released";
    EXPECT_EQ(ids(handler->regionsPointIsIn(p, 100)), (std::vector<int>{1})) << "closed, not released";
}

TEST_F(RegionHandlerQueries, NoOwnRegionMeansNoNeighbours) {
    handler->myself = nullptr;
    // Without an own region there is no list to walk, so even a wide margin finds nothing.
    EXPECT_EQ(handler->pointNearMyself(Vector3(12, 5, 5), 100), nullptr);
    EXPECT_TRUE(handler->pointInRegions(Vector3(5, 5, 5), 100, false).empty());
}

TEST_F(RegionHandlerQueries, LookUpByConnection) {
    EXPECT_EQ(handler->getRegion(link1.server), nullptr);
    EXPECT_EQ(handler->getRegion(tcpConnectionPtr()), nullptr);
    handler->regions[1].setTcpSocket(link1.server);
    handler->regions[2].setTcpSocket(link2.server);
    EXPECT_EQ(handler->getRegion(link1.server), handler->getRegion(1));
    EXPECT_EQ(handler->getRegion(link2.server), handler->getRegion(2));
    // Only the connection set on the region matches; the other end of the same pair does not.
    EXPECT_EQ(handler->getRegion(link1.client), nullptr);
}

TEST_F(RegionHandlerQueries, LookUpByDatagramSourceAndQport) {
    using boost::asio::ip::address;
    using boost::asio::ip::udp;
    // High 16 bits 1 or 2 and low bits 1, giving 65537 and 131073.
    const uint32_t qport1 = (1u << 16) | 1, qport2 = (2u << 16) | 1;
    // Region 0 has the qport of region 1 but no link: it is never matched.
    handler->regions[0].qport = qport1;
    handler->regions[1].qport = qport1;
    handler->regions[2].qport = qport2;
    handler->regions[1].setTcpSocket(link1.server);
    handler->regions[2].setTcpSocket(link2.server);

    udp::endpoint fromLoopback(address::from_string("127.0.0.1"), 40000);
    struct Case {
        udp::endpoint source;
        uint32_t qport;
        int region;  // -1: none
    };
    const std::vector<Case> cases = {
        {fromLoopback, qport1, 1},
        {udp::endpoint(address::from_string("127.0.0.1"), 1), qport1, 1},  // any port
        {fromLoopback, qport1 + 1, -1},
        {fromLoopback, 0, -1},
        {udp::endpoint(address::from_string("127.0.0.2"), 40000), qport1, -1},
        {udp::endpoint(address::from_string("::1"), 40000), qport1, -1},
        {udp::endpoint(address::from_string("::ffff:127.0.0.1"), 40000), qport1, -1},
        {fromLoopback, qport2, 2},  // the qport tells two links from one address apart
    };
    for (const Case& c : cases) {
        udp::endpoint source = c.source;
        Region* expected = c.region < 0 ? nullptr : handler->getRegion(c.region);
        EXPECT_EQ(handler->getRegion(&source, c.qport), expected) << source << " qport " << c.qport;
    }
    // A null source gives null instead of a region.
    EXPECT_EQ(handler->getRegion(static_cast<udp::endpoint*>(nullptr), qport1), nullptr);

    // The inherited CommEndpoint::qport plays no part.
    handler->regions[1].CommEndpoint::qport = qport2;
    EXPECT_EQ(handler->getRegion(&fromLoopback, qport1), handler->getRegion(1));
}

TEST_F(RegionHandlerQueries, SetRegionEndpointMakesThePeerTheRegions) {
    CommEndpoint peer(CommEndpointTypes::Unknown);
    peer.qport = 77;
    peer.setTcpSocket(link1.server);
    peer.setUdpEndpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 1001));
    // Copies the peer's TCP link, inherited qport and UDP endpoint into region 1; ids 3 and -1
    // name no slot, so those calls change nothing.
    handler->setRegionEndpoint(1, &peer);
    handler->setRegionEndpoint(3, &peer);  // no such region: nothing
    handler->setRegionEndpoint(-1, &peer);
    Region* r = handler->getRegion(1);
    EXPECT_EQ(r->getTcpSocket(), link1.server);
    EXPECT_EQ(r->CommEndpoint::qport, 77u);
    // Region's own qport is not set from the peer and stays 0.
    EXPECT_EQ(r->qport, 0u);
    ASSERT_NE(r->getUdpEndpoint(), nullptr);
    EXPECT_EQ(r->getUdpEndpoint()->port(), 1001);
    // The copied link makes region 1 findable by that connection.
    EXPECT_EQ(handler->getRegion(link1.server), r);
    // The other slots keep no link.
    EXPECT_EQ(handler->regions[0].getTcpSocket(), nullptr);
    EXPECT_EQ(handler->regions[2].getTcpSocket(), nullptr);
}

TEST(RegionHandler, ANewRegionIsAnUnlinkedServerPeer) {
    Region r;
    // A Region starts as a server endpoint with no links, qport 0, no entry naming it and zero
    // corners.
    EXPECT_EQ(r.endpointType, CommEndpointTypes::ServerEndpoint);
    EXPECT_EQ(r.getTcpSocket(), nullptr);
    EXPECT_EQ(r.getUdpEndpoint(), nullptr);
    EXPECT_EQ(r.qport, 0u);
    EXPECT_FALSE(r.isDefined());
    EXPECT_EQ(text(r.min), "(0,0,0)");
    EXPECT_EQ(text(r.max), "(0,0,0)");
}

}  // namespace
