// The coordinator for running region servers: it welcomes every server that logs in with its clock,
// and returns every dead player it is handed alive with full health and no velocity at a spawn
// point: the centre of the returning server's region when it has the region configuration, else a
// fixed point. A player that was killed can be made to wait, and can come back on another server,
// which then takes it over while the old one lets go of its dead copy and sends the client on.
// It runs until its time is up, or until SIGINT or SIGTERM, and then prints what it did.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <boost/program_options.hpp>

#include "peers/ScriptedCoordinator.h"
#include "tools/common/Options.h"
#include "tools/common/RegionConfig.h"
#include "tools/common/StopSignal.h"

namespace po = boost::program_options;

namespace {

struct Settings {
    int port = 21040;
    std::string configFile;
    std::string spawn;
    double delaySeconds = 0;
    std::string respawn = "same";
    double seconds = 0;
};

// "x,y,z" -> the point; false when the text is not three numbers.
bool parsePoint(const std::string& text, peers::Vec3& point) {
    std::istringstream in(text);
    char comma1 = 0, comma2 = 0;
    in >> point.x >> comma1 >> point.y >> comma2 >> point.z;
    return in && comma1 == ',' && comma2 == ',' && (in >> std::ws).eof();
}

std::string pointText(const peers::Vec3& p) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g,%g,%g)", p.x, p.y, p.z);
    return text;
}

// Where players come back, from the options: checked before the coordinator opens its port.
struct Respawn {
    bool nextServer = false;
    int serverId = -1;  // -1: the server it died on
    std::map<uint32_t, peers::Vec3> spawnPoints;
    peers::Vec3 spawnPosition;
};

// "same", "next" or a server id.
void readPolicy(const std::string& policy, Respawn& respawn) {
    if (policy == "same")
        return;
    if (policy == "next") {
        respawn.nextServer = true;
        return;
    }
    char* end = nullptr;
    long id = std::strtol(policy.c_str(), &end, 10);
    if (policy.empty() || *end != '\0' || id < 0 || id > 0xffff)
        throw po::error("bad --respawn '" + policy + "': expected same, next or a server id");
    respawn.serverId = static_cast<int>(id);
}

// A fixed point when one is given, else each region's centre from the configuration, else the
// origin.
void readSpawnPoints(const Settings& settings, Respawn& respawn) {
    if (!settings.spawn.empty()) {
        if (!parsePoint(settings.spawn, respawn.spawnPosition))
            throw po::error("bad --spawn '" + settings.spawn + "': expected x,y,z");
        return;
    }
    if (settings.configFile.empty())
        return;
    for (const tools::RegionInfo& region : tools::loadRegionConfig(settings.configFile))
        respawn.spawnPoints[static_cast<uint32_t>(region.id)] = region.centre();
}

void apply(const Settings& settings, const Respawn& respawn, peers::ScriptedCoordinator& coordinator) {
    coordinator.respawnInNextServer = respawn.nextServer;
    coordinator.respawnServerId = respawn.serverId;
    coordinator.spawnPoints = respawn.spawnPoints;
    coordinator.spawnPosition = respawn.spawnPosition;
    coordinator.reviveDelaySeconds = settings.delaySeconds;
    coordinator.resetOrientation = true;  // a returned player is a fresh one
    coordinator.trace = &std::cout;
}

void describe(const Settings& settings, const peers::ScriptedCoordinator& coordinator) {
    for (const auto& entry : coordinator.spawnPoints)
        std::cout << "spawn point of server " << entry.first << ": " << pointText(entry.second) << "\n";
    if (coordinator.spawnPoints.empty())
        std::cout << "spawn point of every server: " << pointText(coordinator.spawnPosition) << "\n";
    std::string where = coordinator.respawnInNextServer ? "on the next server"
                        : coordinator.respawnServerId >= 0 ? "on server " + std::to_string(coordinator.respawnServerId)
                                                           : "on the same server";
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f", settings.delaySeconds);
    std::cout << "killed players come back after " << delay << " s " << where << std::endl;
}

void run(const Settings& settings, peers::ScriptedCoordinator& coordinator) {
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (!tools::stopRequested && (settings.seconds <= 0 || elapsed() < settings.seconds)) {
        coordinator.pump(0.02);  // a signal ends the wait early
        coordinator.forgetClosedServers();
        coordinator.returnDuePlayers();
    }
    const auto& c = coordinator.counts();
    std::cout << "Coordinator stopped after " << static_cast<long>(elapsed()) << " s: "
              << coordinator.connectedServers().size() << " servers connected, " << c.joined << " players joined, "
              << c.died << " died, " << c.revived << " revived (" << c.moved << " on another server), "
              << c.dropped << " dropped, " << coordinator.waitingPlayers() << " still waiting" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    po::options_description options("Allowed options");
    options.add_options()
        ("help", "produce help message")
        ("port", po::value<int>(&settings.port)->default_value(21040), "port to listen on (127.0.0.1)")
        ("configfile", po::value<std::string>(&settings.configFile),
         "region configuration: players come back at the centre of their server's region")
        ("spawn", po::value<std::string>(&settings.spawn), "where every player comes back instead, x,y,z")
        ("delay", po::value<double>(&settings.delaySeconds)->default_value(0),
         "seconds a killed player waits before it comes back (new players never wait)")
        ("respawn", po::value<std::string>(&settings.respawn)->default_value("same"),
         "where a player comes back: same (its server), next (the next logged-in server by id) or a server id")
        ("seconds", po::value<double>(&settings.seconds)->default_value(0), "stop after this many seconds, 0 = never");
    std::unique_ptr<peers::ScriptedCoordinator> coordinator;
    try {
        if (!tools::parseCommandLine(argc, argv, options))
            return 1;
        if (settings.port < 1 || settings.port > 65535)
            throw po::error("bad --port " + std::to_string(settings.port));
        if (settings.delaySeconds < 0)
            throw po::error("bad --delay: negative");
        Respawn respawn;
        readPolicy(settings.respawn, respawn);
        readSpawnPoints(settings, respawn);
        coordinator.reset(new peers::ScriptedCoordinator(settings.port));
        apply(settings, respawn, *coordinator);
    } catch (const std::exception& e) {
        std::cerr << "coordinator: " << e.what() << "\n";
        return 2;
    }

    tools::onStopSignals();
    std::cout << "Coordinator listening on 127.0.0.1:" << coordinator->port() << std::endl;
    describe(settings, *coordinator);
    try {
        run(settings, *coordinator);
    } catch (const std::exception& e) {
        std::cerr << "coordinator: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
