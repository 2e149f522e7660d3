// The stress program against a real region server (with the coordinator program): a datagram flood
// far beyond the server's receive ring, and a thousand short-lived clients. The server's console on
// its standard input tells what it still holds afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tools/LocalGame.h"
#include "peers/ScriptedClient.h"

namespace {

using testsupport::ChildProcess;

const double kWait = 20.0;
const char* const kNothing = "\x01";  // text no program prints: a wait for it only reads output

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// One region server with its console on a pipe, and the coordinator program.
class ServerWithConsole {
public:
    ServerWithConsole() : game(peers::regionsInARow(1, 1000)) {
        game.startCoordinator({});
        const peers::RegionEntry& region = game.regions.at(0);
        server.reset(new ChildProcess(
            {REGION_SERVER_BINARY, "--port=" + std::to_string(region.port), "--server-id=0",
             "--configfile=" + game.config, "--coord-host=127.0.0.1",
             "--coord-port=" + std::to_string(game.coordPort), "--enable-console=1", "--log=0", "--timelimit=3"},
            game.dir, true));
    }

    bool ready() {
        return game.coordinator->waitForLine("^Coordinator listening on", kWait) &&
               server->waitForOutput("Got coordinator welcome", kWait);
    }

    int port() const { return game.port(0); }

    // Runs the stress program to its end, reading the server's output meanwhile so that the server
    // never blocks on a full pipe. The program's status, or -1 when it ran out of time.
    int runStress(const std::vector<std::string>& options, std::string& output, double timeoutSeconds) {
        std::unique_ptr<ChildProcess> tool = startStress(options);
        finish(*tool, timeoutSeconds);
        output = tool->output();
        return tool->status();
    }

    std::unique_ptr<ChildProcess> startStress(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {toolstest::toolBinary("stress")};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::unique_ptr<ChildProcess>(new ChildProcess(argv, game.dir));
    }

    // Reads the output of the server and of the tool until the tool has printed `text`; false when
    // it did not in time.
    bool readUntilToolSays(ChildProcess& tool, const std::string& text, double timeoutSeconds) {
        auto start = std::chrono::steady_clock::now();
        while (!tool.waitForOutput(text, 0.02) && secondsSince(start) < timeoutSeconds)
            server->waitForOutput(kNothing, 0.02);
        return tool.output().find(text) != std::string::npos;
    }

    // Reads the output of both until the tool has ended or the time is up.
    void finish(ChildProcess& tool, double timeoutSeconds) {
        auto start = std::chrono::steady_clock::now();
        while (!tool.waitForExit(0.02) && secondsSince(start) < timeoutSeconds)
            server->waitForOutput(kNothing, 0.02);
    }

    // Fills the pipe of the server's standard output, through the server's own descriptor, until
    // it takes no more: the next line either of the server's threads prints then waits until the
    // test reads the pipe again. The filler is empty lines.
    void blockOutput() {
        int fd = open(("/proc/" + std::to_string(server->pid()) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const std::string page(4096, '\n');
        while (write(fd, page.data(), page.size()) > 0) {
        }
        while (write(fd, "\n", 1) > 0) {  // what is left of the last page
        }
        close(fd);
    }

    // Types a console command and returns the number the server answers, or -1 when no answer
    // came. The answer is a line holding only digits; diagnostic lines start with "id:".
    long ask(const std::string& command) {
        size_t from = server->output().size();
        server->writeInput(command + "\n");
        static const std::regex number("(^|\n)([0-9]+)\n");
        auto start = std::chrono::steady_clock::now();
        while (secondsSince(start) < 5) {
            server->waitForOutput(kNothing, 0.05);
            std::smatch match;
            std::string fresh = server->output().substr(from);
            if (std::regex_search(fresh, match, number))
                return std::stol(match[2]);
        }
        return -1;
    }

    // Asks until the server answers `wanted` or the time is up; the last answer.
    long askUntil(const std::string& command, long wanted, double timeoutSeconds) {
        auto start = std::chrono::steady_clock::now();
        long answer = ask(command);
        while (answer != wanted && secondsSince(start) < timeoutSeconds) {
            server->waitForOutput(kNothing, 0.5);
            answer = ask(command);
        }
        return answer;
    }

    // The server's output less its once-a-second timing lines, for failure messages.
    std::string output() {
        std::vector<std::string> lines;
        std::istringstream in(server->output());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return "server:\n" + toolstest::LocalGame::indented(lines);
    }

    toolstest::LocalGame game;
    std::unique_ptr<ChildProcess> server;
};

// The game thread stalls (its output blocked) while a logged-in player keeps sending: far more
// datagram events arrive than the receive ring holds. One source holds at most half of the ring
// (2,500 of its 5,000 events), so the flood's later datagrams, its newest ClientUpdate among them,
// are dropped unparsed while the game thread stalls: the tool has to send its newest datagram again
// (a ring that kept every source's newest would need no resend), and once the
// game thread runs again the resent update is applied and the player's Ping and the console are
// answered.
TEST(StressTool, FloodBeyondTheReceiveRingWhileTheGameThreadStallsKeepsOnlyTheSourcesShare) {
    ServerWithConsole s;
    ASSERT_TRUE(s.ready()) << s.output() << s.game.output();

    // The pause lets the game thread reach its next line of output (one at least every second)
    // and block there before the flood starts.
    std::unique_ptr<ChildProcess> tool =
        s.startStress({"flood", "--port=" + std::to_string(s.port()), "--events=20000", "--per-datagram=40",
                       "--rate=100000", "--hostile-every=0", "--pause=2.5"});
    ASSERT_TRUE(s.readUntilToolSays(*tool, "is alive", kWait)) << tool->output() << s.output();
    s.blockOutput();
    ASSERT_TRUE(tool->waitForOutput("flood: sent", kWait)) << tool->output();
    s.finish(*tool, 60);

    EXPECT_EQ(tool->status(), 0) << tool->output() << s.output();
    EXPECT_NE(tool->output().find("newest serial 500 applied (sent again"), std::string::npos) << tool->output();
    EXPECT_NE(tool->output().find("ping answered"), std::string::npos) << tool->output();
    EXPECT_GE(s.ask("players"), 0) << "the console no longer answers" << s.output();
}

// A flood of datagrams from a player mixed with hostile datagrams of four kinds: the server keeps
// answering pings and its console, applies the player's last update, and logs each kind of
// rejected input at most 10 times a second, the rest counted in a "held back" line.
TEST(StressTool, HostileFloodKeepsTheServerAnsweringAndItsLogWithinTheLimit) {
    ServerWithConsole s;
    ASSERT_TRUE(s.ready()) << s.output() << s.game.output();

    std::string flood;
    auto start = std::chrono::steady_clock::now();
    int status = s.runStress({"flood", "--port=" + std::to_string(s.port()), "--events=200000", "--per-datagram=40",
                              "--rate=100000", "--hostile-every=2"},
                             flood, 60);
    double seconds = secondsSince(start);
    ASSERT_EQ(status, 0) << flood << s.output();
    EXPECT_NE(flood.find("newest serial 5000 applied"), std::string::npos) << flood;
    EXPECT_NE(flood.find("ping answered"), std::string::npos) << flood;

    EXPECT_GE(s.ask("players"), 0) << "the console no longer answers" << s.output();
    const std::string text = s.server->output();
    const char* const kinds[] = {
        "Argh execption in handle udp recive error",
        "Error has leftovers after UDP",
        "Ignoring message type 44 from a peer of type -1",
        "Ignoring a login that came by datagram",
    };
    // Ten lines a second and one "held back" line before the first of each second, for every
    // second the flood and the tool's login took, with one more second for the edges.
    const size_t allowed = 11 * static_cast<size_t>(std::ceil(seconds) + 1);
    for (const char* kind : kinds) {
        size_t lines = countOf(text, kind);
        EXPECT_GE(lines, 1u) << kind;
        EXPECT_LE(lines, allowed) << kind << " in " << seconds << " s";
    }
    // The flood lasts more than a second, so every kind has lines held back and later counted.
    EXPECT_GE(countOf(text, "similar lines were held back"), 4u);
}

// A thousand clients connect, log in as a player or a watcher and leave at different points of the
// login, sixteen at a time, while one player stays logged in. Every watcher that waits for them gets
// the players' ObjectInfos (the staying player's at least). Afterwards the server holds no player and
// no watcher (a player the coordinator returned after its client left waits at most 15 s for it),
// and a fresh client still logs in and comes alive.
TEST(StressTool, ChurnLeavesNoPlayerOrWatcherBehind) {
    ServerWithConsole s;
    ASSERT_TRUE(s.ready()) << s.output() << s.game.output();

    std::string churn;
    int status = s.runStress({"churn", "--port=" + std::to_string(s.port()), "--cycles=1000", "--parallel=16"},
                             churn, 60);
    ASSERT_EQ(status, 0) << churn << s.output();
    EXPECT_NE(churn.find("churn: 1000 cycles"), std::string::npos) << churn;
    EXPECT_NE(churn.find(", 0 failed"), std::string::npos) << churn;
    // Of the 500 watchers, the 250 that stay past their login.
    EXPECT_NE(churn.find("500 watchers (250 got the players' ObjectInfos before leaving)"), std::string::npos)
        << churn;

    EXPECT_EQ(s.askUntil("watchers", 0, 5), 0) << s.output();
    EXPECT_EQ(s.askUntil("players", 0, 25), 0) << s.output();

    peers::ScriptedClient fresh("fresh");
    ASSERT_TRUE(fresh.loginFirst(s.port(), kWait));
    ASSERT_TRUE(fresh.waitForWelcome(kWait)) << s.output();
    bool alive = false;
    auto start = std::chrono::steady_clock::now();
    while (!alive && secondsSince(start) < kWait) {
        fresh.sendClientUpdate();
        alive = fresh.waitFor(peers::ObjectUpdateFrame, 0.25, [&](const peers::Record& r) {
            return r.message && r.as<Vemtra::ObjectUpdate>().id() == fresh.id;
        }) != nullptr;
    }
    EXPECT_TRUE(alive) << s.output();
    EXPECT_EQ(s.ask("players"), 1) << s.output();
}

// Options that make no sense end the program at once with status 2 and say why.
TEST(StressTool, BadOptionsEndWithStatus2) {
    const std::string dir = testsupport::makeTempDir();
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{}, "the mode must be flood or churn"},
        {{"soak"}, "the mode must be flood or churn"},
        {{"flood", "--port=0"}, "bad --port"},
        {{"flood", "--per-datagram=41"}, "bad --per-datagram"},
        {{"churn", "--parallel=0"}, "bad --parallel"},
        {{"churn", "--cycles=many"}, "cycles"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {toolstest::toolBinary("stress")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        testsupport::ProcessResult result = testsupport::runProcess(argv, dir, 20);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

}  // namespace
