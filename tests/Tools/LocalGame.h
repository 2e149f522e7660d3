#pragma once

// A local game for the tests of the tools: a region configuration on free loopback ports in a temp
// folder, the coordinator program and one region-server per region (as the process harness starts
// it: no console, no measurement file, a time limit as a backstop). Everything is killed when the object goes.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace toolstest {

// The programs built next to region-server.
inline std::string toolBinary(const std::string& name) {
    std::string server = REGION_SERVER_BINARY;
    return server.substr(0, server.rfind('/') + 1) + name;
}

using peers::hexId;

// Four regions of the given width round the origin, two by two in x and y, each the neighbour of
// the other three; ids as in config/four-regions.cfg: 0 (-x,-y), 1 (+x,-y), 2 (-x,+y), 3 (+x,+y).
inline std::vector<peers::RegionEntry> regionsTwoByTwo(float width) {
    std::vector<peers::RegionEntry> regions;
    for (int id = 0; id < 4; ++id) {
        peers::RegionEntry r;
        r.id = id;
        r.port = testsupport::freePort();
        float x0 = id % 2 == 0 ? -width : 0, y0 = id < 2 ? -width : 0;
        r.min = peers::Vec3{x0, y0, -width / 2};
        r.max = peers::Vec3{x0 + width, y0 + width, width / 2};
        for (int other = 0; other < 4; ++other)
            if (other != id)
                r.neighbours.push_back(other);
        regions.push_back(r);
    }
    return regions;
}

inline peers::Vec3 centreOf(const peers::RegionEntry& r) {
    return peers::Vec3{(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2, (r.min.z + r.max.z) / 2};
}

class LocalGame {
public:
    explicit LocalGame(std::vector<peers::RegionEntry> regionList)
        : regions(std::move(regionList)),
          dir(testsupport::makeTempDir()),
          config(dir + "/regions.cfg"),
          coordPort(testsupport::freePort()) {
        peers::writeRegionConfig(config, regions);
    }

    // The coordinator program on its port with this configuration, and the given options.
    void startCoordinator(std::vector<std::string> options) {
        std::vector<std::string> argv = {toolBinary("coordinator"), "--port=" + std::to_string(coordPort),
                                         "--configfile=" + config, "--seconds=150"};
        argv.insert(argv.end(), options.begin(), options.end());
        coordinator.reset(new peers::ServerProcess(argv, dir));
    }

    // Every region's server.
    void startServers() {
        for (const peers::RegionEntry& r : regions)
            servers.emplace_back(new peers::ServerProcess(REGION_SERVER_BINARY, dir, config, r, coordPort));
    }

    // Waits until every server has the coordinator's welcome and every link between neighbours is
    // up (the lower id connects and hears the other's welcome).
    bool waitForLinks(double timeoutSeconds) {
        for (const peers::RegionEntry& r : regions) {
            peers::ServerProcess& server = *servers.at(static_cast<size_t>(r.id));
            if (!server.waitForLine("Got coordinator welcome", timeoutSeconds))
                return false;
            for (int n : r.neighbours)
                if (n > r.id && !server.waitForLine("Server connected \\(id:" + std::to_string(n) + "\\)",
                                                    timeoutSeconds))
                    return false;
        }
        return true;
    }

    // What the processes printed, less the servers' once-a-second timing lines, for failure
    // messages.
    std::string output() {
        std::string text = "coordinator:\n";
        if (coordinator)
            text += indented(readRest(*coordinator));
        for (size_t i = 0; i < servers.size(); ++i)
            text += "server " + std::to_string(i) + ":\n" + indented(readRest(*servers[i]));
        return text;
    }

    // The lines of a process, after reading what it printed since it was last read.
    static std::vector<std::string> readRest(peers::ServerProcess& process) {
        process.waitForLine("\x01", 0.1);
        return process.lines();
    }

    static std::string indented(const std::vector<std::string>& lines) {
        static const char* const timing[] = {"Time used", "Func ", "] TCP ", "] UDP ", "Num UDP packages"};
        std::string text;
        for (const std::string& line : lines) {
            bool noise = false;
            for (const char* t : timing)
                noise = noise || line.find(t) != std::string::npos;
            if (!noise)
                text += "  " + line + "\n";
        }
        return text;
    }

    int port(int regionId) const { return regions.at(static_cast<size_t>(regionId)).port; }

    const std::vector<peers::RegionEntry> regions;
    const std::string dir;
    const std::string config;
    const int coordPort;
    std::unique_ptr<peers::ServerProcess> coordinator;
    std::vector<std::unique_ptr<peers::ServerProcess>> servers;
};

}  // namespace toolstest
