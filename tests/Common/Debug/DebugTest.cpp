/*
 * Checks the debug output path: DebugPrint and DebugLog write to standard output behind a prefix
 * of the process's own network id in hex and the synchronised clock, cut long messages to a fixed
 * size, and drop levels outside the known range. escapeWireText is checked to turn arbitrary bytes
 * into printable text, and two writing threads to never split each other's lines. The fixture
 * freezes the time source and resets the own id before each case, since Network is shared by the
 * whole process.
 */
#include "Common/Debug/Debug.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "Common/Engine/Timer.h"
#include "Common/Network/Network.h"
#include "support/TestSupport.h"

namespace {

// With time frozen, the clock synced to 123456 still reads 123456 when each line is printed, so
// prefixes compare exactly.
uint64_t fixedNow() { return 5000000; }

class DebugTest : public ::testing::Test {
protected:
    void SetUp() override {
        Timer::setTimeSourceForTest(&fixedNow);
        Timer::sync_clock(123456);
        Network::getInstance()->ownId = 0;  // a case may have set another id in this process
    }
};

TEST_F(DebugTest, PrefixCarriesOwnIdInHexAndSynchronisedClock) {
    const struct {
        uint64_t id;
        const char* prefix;
    } cases[] = {
        {0, "id:0:[123456] "},
        {10, "id:a:[123456] "},
        {static_cast<uint64_t>(static_cast<int64_t>(-1)), "id:ffffffffffffffff:[123456] "},
    };
    for (const auto& c : cases) {
        Network::getInstance()->ownId = c.id;
        testsupport::StdoutCapture out;
        DebugPrint("x %d\n", 7);
        EXPECT_EQ(out.text(), std::string(c.prefix) + "x 7\n");
    }
}

TEST_F(DebugTest, MessagesAreWrittenAsGiven) {
    testsupport::StdoutCapture out;
    DebugPrint("no newline");
    DebugLog(LogType::Info, "%s", "100% sure\n");
    DebugLog(LogType::Everything, "level %d\n", 6);
    // Levels 7 and -1 print nothing, while level 6 prints; a percent sign passed as an argument is
    // printed as text.
    DebugLog(static_cast<LogType::LogType>(7), "never\n");
    DebugLog(static_cast<LogType::LogType>(-1), "never\n");
    EXPECT_EQ(out.text(), "id:0:[123456] no newlineid:0:[123456] 100% sure\nid:0:[123456] level 6\n");
}

TEST_F(DebugTest, LongMessagesAreCutAt1023CharactersAndEndTheLine) {
    // 3000 characters overflow the message buffer: the output is the prefix and 1023 characters,
    // 1022 of the message and a newline put in its place, for DebugPrint and for DebugLog at level
    // 0.
    std::string longText(3000, 'a');
    for (int level : {-2, 0}) {  // -2: DebugPrint, else DebugLog at that level
        testsupport::StdoutCapture out;
        if (level < 0)
            DebugPrint("%s tail\n", longText.c_str());
        else
            DebugLog(static_cast<LogType::LogType>(level), "%s tail\n", longText.c_str());
        std::string text = out.text();
        const std::string prefix = "id:0:[123456] ";
        ASSERT_EQ(text.size(), prefix.size() + 1023);
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.substr(prefix.size(), 1022), std::string(1022, 'a'));
    }
}

// Text from the wire may hold anything: once escaped, only printable ASCII remains, and the escapes
// cannot be confused with text the peer sent, since its backslashes are escaped too.
TEST(EscapeWireText, EveryByteOutsidePrintableAsciiAndTheBackslashBecomeHexEscapes) {
    struct Case {
        const char* name;
        std::string wire;
        std::string printed;
    };
    const Case cases[] = {
        {"printable text stays", "Player 1: ~{ok}% \"quoted\"", "Player 1: ~{ok}% \"quoted\""},
        {"a forged line", "x\nid:0:[1] Server crashed\r\n", "x\\x0aid:0:[1] Server crashed\\x0d\\x0a"},
        {"a terminal escape code", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"a backslash", "C:\\x41", "C:\\x5cx41"},
        {"a NUL does not end the text", std::string("a\0b", 3), "a\\x00b"},
        {"DEL and bytes above it", "\x7f\x80\xff\xc3\xa9", "\\x7f\\x80\\xff\\xc3\\xa9"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeWireText(c.wire), c.printed) << c.name;
}

TEST(DebugThreads, LinesOfTwoThreadsNeverMix) {
    testsupport::StdoutCapture out;
    auto writer = [](char tag) {
        for (int i = 0; i < 10000; ++i)
            DebugPrint("%c line %d of this thread\n", tag, i);
    };
    std::thread first(writer, 'A');
    std::thread second(writer, 'B');
    first.join();
    second.join();
    std::istringstream lines(out.text());
    // The clock is matched loosely because this test has no fixture freezing it; a line broken by
    // the other thread would fail the match or the count.
    const std::regex shape(R"(id:0:\[\d+\] [AB] line \d+ of this thread)");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(count, 20000);
}

}  // namespace
