#include "Server/Console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
