#include "Server/Console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/Debug/Debug.h"
#include "support/TestSupport.h"

namespace {

std::vector<std::string> popAll() {
    std::vector<std::string> lines;
    for (std::string s; pop(s);)
        lines.push_back(s);
    return lines;
}

TEST(Console, StackGivesTheNewestLineFirst) {
    std::string s = "untouched";
    EXPECT_FALSE(pop(s));
    EXPECT_EQ(s, "untouched");
    for (const char* line : {"players", "score", "", "pl "})
        push(line);
    EXPECT_EQ(popAll(), (std::vector<std::string>{"pl ", "", "score", "players"}));
}

TEST(Console, InputServerPushesEveryLineAsReadAndStopsAtTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
    close(fds[0]);
    const std::string input = "players\nScore\n\nreset all \r\nsh";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    InputServer server;
    std::thread console(server);
    console.join();  // returns because the input ended
    EXPECT_EQ(popAll(), (std::vector<std::string>{"sh", "reset all \r", "", "Score", "players"}));
}

TEST(ConsoleThreads, PushAndPopFromTwoThreadsLoseNothing) {
    std::thread typist([] {
        for (int i = 0; i < 20000; ++i)
            push(std::to_string(i));
    });
    size_t taken = 0;
    std::string s;
    while (taken < 20000)
        if (pop(s))
            ++taken;
    typist.join();
    EXPECT_FALSE(pop(s));
}

// The I/O thread writes diagnostic lines while the main thread answers console commands: every
// output line is one or the other, whole. An answer written in two calls (text, then newline) lets
// a diagnostic line land between them.
TEST(ConsoleThreads, AnAnswerIsNeverSplitByADiagnosticLineOfAnotherThread) {
    const int answers = 20000;
    std::atomic<bool> answering{true};
    testsupport::StdoutCapture out;
    std::thread io([&] {
        for (int i = 0; answering; ++i)
            DebugPrint("diagnostic %d\n", i);
    });
    for (int i = 0; i < answers; ++i)
        answer("12 - 345");
    answering = false;
    io.join();
    std::istringstream lines(out.text());

    auto isDiagnostic = [](const std::string& line) {  // id:<hex>:[<clock>] diagnostic <n>
        size_t text = line.find("] diagnostic ");
        return line.compare(0, 3, "id:") == 0 && text != std::string::npos &&
               line.find_first_not_of("0123456789", text + 13) == std::string::npos;
    };
    int answerLines = 0, diagnosticLines = 0;
    std::vector<std::string> broken;
    for (std::string line; std::getline(lines, line);) {
        if (line == "12 - 345")
            ++answerLines;
        else if (isDiagnostic(line))
            ++diagnosticLines;
        else if (broken.size() < 5)
            broken.push_back(line);
    }
    EXPECT_EQ(broken, std::vector<std::string>{});
    EXPECT_EQ(answerLines, answers);
    EXPECT_GT(diagnosticLines, 0);
}

}  // namespace
