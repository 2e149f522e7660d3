// The coordinator program against real region servers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Tools/LocalGame.h"
#include "peers/ScriptedClient.h"

namespace {

using toolstest::hexId;
using toolstest::LocalGame;

const double kWait = 20.0;
const uint32_t kFire = 1u << 30;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pumps the clients and reads the coordinator's output until `done` holds; `each` runs between.
bool playUntil(std::vector<peers::ScriptedClient*> clients, peers::ServerProcess& coordinator,
               const std::function<bool()>& done, double timeoutSeconds, const std::function<void()>& each = nullptr) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (secondsSince(start) > timeoutSeconds)
            return false;
        for (peers::ScriptedClient* c : clients)
            c->pump(0.01);
        coordinator.waitForLine("\x01", 0.01);  // reads what it printed meanwhile
        if (each)
            each();
    }
    return true;
}

// The client's own player as its servers last described it: at that point with that health.
bool playerIs(const peers::ScriptedClient& client, const peers::Vec3& where, float health) {
    auto found = client.objects.find(client.id);
    if (found == client.objects.end())
        return false;
    const Vemtra::ObjectInfo& info = found->second;
    return info.position().x() == where.x && info.position().y() == where.y && info.position().z() == where.z &&
           info.playerdata().health() == health;
}

// Two regions side by side; with --respawn=next every player comes back on the other server. Two
// new players log in to server 0 and come back together at the centre of region 1. There one shoots
// the other three times; the coordinator holds the killed player for its delay and then returns it
// on server 0, which takes it over, while server 1 lets go of its dead copy and sends the client on.
TEST(CoordinatorTool, KilledPlayerComesBackInTheOtherRegionAfterTheDelay) {
    LocalGame game(peers::regionsInARow(2, 200));
    game.startCoordinator({"--delay=1.5", "--respawn=next"});
    ASSERT_TRUE(game.coordinator->waitForLine("^Coordinator listening on", kWait)) << game.output();
    game.startServers();
    ASSERT_TRUE(game.waitForLinks(kWait)) << game.output();
    const peers::Vec3 centre0 = toolstest::centreOf(game.regions[0]);
    const peers::Vec3 centre1 = toolstest::centreOf(game.regions[1]);
    peers::ServerProcess& coordinator = *game.coordinator;

    peers::ScriptedClient shooter("shooter"), victim("victim");
    for (peers::ScriptedClient* c : {&shooter, &victim}) {
        ASSERT_TRUE(c->loginFirst(game.port(0), kWait));
        ASSERT_TRUE(c->waitForWelcome(kWait));
        c->sendClientUpdate();  // its address: only now is the new player handed to the coordinator
    }
    std::string victimId = hexId(victim.id);

    // New players do not wait: both come back at once on server 1.
    ASSERT_TRUE(playUntil({&shooter, &victim}, coordinator, [&] {
        return victim.masterPort == game.port(1) && shooter.masterPort == game.port(1) &&
               playerIs(victim, centre1, 100) && playerIs(shooter, centre1, 100);
    }, kWait)) << game.output();
    EXPECT_TRUE(coordinator.waitForLine("^player " + victimId + " joined on server 0$", 0.1));
    EXPECT_TRUE(coordinator.waitForLine("^moved player " + victimId + " from server 0 to server 1$", 0.1));
    EXPECT_TRUE(game.servers[1]->waitForLine("Yay we found a client for a player \\(id:" + victimId + "\\)", kWait));

    // Shots leave from where both stand, so each one hits the victim; the third kills it. The
    // victim keeps sending too: a killed player goes to the coordinator only once its server
    // knows the client's address, and the datagram sent with the login may come before the login.
    auto nextShot = std::chrono::steady_clock::now();
    auto fire = [&] {
        if (std::chrono::steady_clock::now() < nextShot)
            return;
        shooter.sendClientUpdate(kFire);
        victim.sendClientUpdate();
        nextShot += std::chrono::milliseconds(600);
    };
    const std::string died = "^player " + victimId + " died on server 1 \\(health -[0-9.]+\\), back in 1.5 s$";
    ASSERT_TRUE(playUntil({&shooter, &victim}, coordinator, [&] { return coordinator.waitForLine(died, 0); }, kWait,
                          fire))
        << game.output();
    auto death = std::chrono::steady_clock::now();

    const std::string revived = "^revived player " + victimId + " on server 0$";
    ASSERT_TRUE(playUntil({&shooter, &victim}, coordinator, [&] { return coordinator.waitForLine(revived, 0); }, kWait))
        << game.output();
    EXPECT_GE(secondsSince(death), 1.3) << "the killed player waits for the delay";
    EXPECT_TRUE(coordinator.waitForLine("^moved player " + victimId + " from server 1 to server 0$", 1.0));

    // Server 0 takes the revived player over through the client's watcher connection, and the
    // client moves its datagrams there, where its player is fresh at the centre of region 0.
    ASSERT_TRUE(playUntil({&victim}, coordinator, [&] {
        return victim.masterPort == game.port(0) && playerIs(victim, centre0, 100);
    }, kWait)) << game.output();
    EXPECT_TRUE(game.servers[0]->waitForLine("got control over player \\(id:" + victimId + "\\)", kWait));
    EXPECT_TRUE(game.servers[1]->waitForLine("Got dispatchTransferPlayerTo \\(id:" + victimId + "\\)", kWait));
    // It is alive there: steering moves it, and its server reports where to.
    const peers::Record* moved = nullptr;
    ASSERT_TRUE(playUntil({&victim}, coordinator, [&] {
        victim.sendClientUpdate(0x1);  // thrust along +z
        moved = victim.waitFor(peers::ObjectUpdateFrame, 0.05, [&](const peers::Record& r) {
            const auto& update = r.as<Vemtra::ObjectUpdate>();
            return update.id() == victim.id && update.position().z() > centre0.z + 1;
        });
        return moved != nullptr;
    }, kWait)) << game.output();
    EXPECT_EQ(moved->as<Vemtra::ObjectUpdate>().position().x(), centre0.x);
    // Only the victim died.
    EXPECT_FALSE(coordinator.waitForLine("^player " + hexId(shooter.id) + " died", 0.1));
}

// Options that do not make sense end the program at once with status 2 and say why.
TEST(CoordinatorTool, BadOptionsEndWithStatus2) {
    const std::string dir = testsupport::makeTempDir();
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"--respawn=elsewhere"}, "bad --respawn 'elsewhere'"},
        {{"--respawn=-1"}, "bad --respawn '-1'"},
        {{"--delay=-1"}, "bad --delay"},
        {{"--port=70000"}, "bad --port 70000"},
        {{"--configfile=" + dir + "/missing.cfg"}, "missing.cfg: cannot read the region configuration"},
        {{"--spawn=1,2"}, "bad --spawn '1,2'"},
        {{"--seconds=soon"}, "the argument ('soon') for option '--seconds' is invalid"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {toolstest::toolBinary("coordinator")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        testsupport::ProcessResult result = testsupport::runProcess(argv, dir, 20);
        EXPECT_EQ(result.status, 2) << c.options[0] << ": " << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

}  // namespace
