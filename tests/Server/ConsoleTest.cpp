#include "Server/Console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/MainLoop.h"
#include "Server/RegionHandler.h"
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

// Commands are carried out by the frame's last step: a frame needs the whole hub, here for the one
// region of a table whose box is centred away from the origin.
class ConsoleCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::string config = testsupport::makeTempDir() + "/regions.cfg";
        testsupport::writeFile(config,
                               "1x1x1\n(100,-50,0) (300,150,80)\n0 127.0.0.1 21042 (100,-50,0) (300,150,80) #\n");
        RegionHandler* regions = RegionHandler::getInstance();
        regions->loadRegions(config);
        regions->service = &io;
        regions->myself = regions->getRegion(0);
        ASSERT_NE(regions->myself, nullptr);
        Network::getInstance()->init(static_cast<short>(testsupport::freePort()), &io);
    }
    boost::asio::io_service io;
};

// A player that has lived a while: hurt, moving, turned and away from the spawn point.
Player* battered(uint64_t id, bool replica) {
    Player* p = new Player(id, Team::Red, 100);
    p->setIsReplica(replica);
    p->health = 12;
    p->score = 5;
    p->position = Vector3(290, 140, 5);
    p->velocity = Vector3(3, -4, 5);
    p->orientation = Quaternion(0.5f, 0.5f, 0.5f, 0.5f);
    SceneGraph::getInstance()->attach(p);
    return p;
}

// "reset all" and "ra" answer nothing and respawn every player of the scene, replicas of other
// servers' players included: full health, at rest, unturned, at the centre of the own region; the
// score stays.
TEST_F(ConsoleCommands, ResetAllRespawnsEveryPlayerAndAnswersNothing) {
    mainLoop();  // the first frame prints nothing but clears the step timing
    uint64_t nextId = 0x100;
    for (const char* command : {"reset all", "ra"}) {
        SCOPED_TRACE(command);
        std::vector<Player*> players = {battered(nextId, false), battered(nextId + 1, true)};
        nextId += 2;
        push(command);
        testsupport::StdoutCapture out;
        mainLoop();
        EXPECT_EQ(out.text(), "");
        for (Player* p : players) {
            SCOPED_TRACE(p->isReplica() ? "replica" : "own player");
            EXPECT_EQ(p->health, 100.0f);
            EXPECT_EQ(p->velocity, Vector3(0, 0, 0));
            EXPECT_EQ(p->orientation, Quaternion());
            EXPECT_EQ(p->position, Vector3(200, 50, 40));
            EXPECT_EQ(p->score, 5);
        }
    }
}

// The I/O thread writes diagnostic lines while the main thread answers console commands: every
// output line is one or the other, whole. An answer written in two calls (text, then newline) lets a
// diagnostic line land between them, but only if the other thread takes the output lock in the
// instant between the two calls. So the diagnostic thread here keeps trying to take that lock and
// writes a line each time it gets it, and each answer starts only once that thread is seen writing:
// against a two-call answer nearly every answer of every run is split.
TEST(ConsoleThreads, AnAnswerIsNeverSplitByADiagnosticLineOfAnotherThread) {
    const int answers = 500;
    std::atomic<bool> answering{true};
    std::atomic<int> diagnosticsWritten{0};
    testsupport::StdoutCapture out;
    setvbuf(stdout, nullptr, _IOLBF, 0);  // as the server runs
    std::thread io([&] {
        for (int i = 0; answering; ++i) {
            if (ftrylockfile(stdout) != 0)
                continue;
            DebugPrint("diagnostic %d\n", i);  // the lock is recursive
            funlockfile(stdout);
            ++diagnosticsWritten;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto diagnosticThreadWrites = [&] {
        for (int seen = diagnosticsWritten; diagnosticsWritten < seen + 2;)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        return true;
    };
    int answered = 0;
    for (; answered < answers && diagnosticThreadWrites(); ++answered)
        answer("12 - 345");
    answering = false;
    io.join();
    ASSERT_EQ(answered, answers) << "the diagnostic thread stopped writing";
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
    EXPECT_GE(diagnosticLines, 2 * answers);
}

}  // namespace
