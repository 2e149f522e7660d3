/*
 * Sets up the end-to-end tests. regionsInARow lays out regions on fresh ports, writeRegionConfig
 * writes them as a configuration file, and ServerProcess runs a server or any program in a
 * ChildProcess and searches its output. lines and anyLineMatches only look at what ChildProcess
 * has collected so far; waitForLine is what reads more.
 */
#include "peers/ServerProcess.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

namespace peers {

namespace {

std::vector<std::string> serverArguments(const std::string& binary, const std::string& configPath,
                                         const RegionEntry& region, int coordPort,
                                         const std::vector<std::string>& extra) {
    // The fixed arguments come first and the extra ones after, so an extra flag that repeats one
    // of them appears later on the command line.
    std::vector<std::string> argv = {binary,
                                     "--port=" + std::to_string(region.port),
                                     "--server-id=" + std::to_string(region.id),
                                     "--configfile=" + configPath,
                                     "--coord-host=127.0.0.1",
                                     "--coord-port=" + std::to_string(coordPort),
                                     "--enable-console=0",
                                     "--log=0",
                                     "--timelimit=2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

std::string point(const Vec3& v) {
    // std::to_string prints six decimals, e.g. 400 becomes "400.000000".
    return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

}  // namespace

std::vector<RegionEntry> regionsInARow(int count, float width) {
    std::vector<RegionEntry> regions;
    for (int i = 0; i < count; ++i) {
        RegionEntry r;
        r.id = i;
        // Each region takes its own port from freePort.
        r.port = testsupport::freePort();
        // With width 400 and i = 1: min (400, -200, -200), max (800, 200, 200).
        r.min = Vec3{width * static_cast<float>(i), -width / 2, -width / 2};
        r.max = Vec3{width * static_cast<float>(i + 1), width / 2, width / 2};
        if (i > 0)
            r.neighbours.push_back(i - 1);
        if (i + 1 < count)
            r.neighbours.push_back(i + 1);
        regions.push_back(r);
    }
    return regions;
}

void writeRegionConfig(const std::string& path, const std::vector<RegionEntry>& regions) {
    // low and high start at the origin, so the world box always contains (0, 0, 0) as well as
    // every region.
    Vec3 low, high;
    for (const RegionEntry& r : regions) {
        low = Vec3{std::min(low.x, r.min.x), std::min(low.y, r.min.y), std::min(low.z, r.min.z)};
        high = Vec3{std::max(high.x, r.max.x), std::max(high.y, r.max.y), std::max(high.z, r.max.z)};
    }
    std::ofstream out(path);
    // Two regions of width 400 give "2x1x1" and the box (0.000000,-200.000000,-200.000000)
    // (800.000000,200.000000,200.000000).
    out << regions.size() << "x1x1\n" << point(low) << " " << point(high) << "\n";
    for (const RegionEntry& r : regions) {
        // Each region's line holds its id, host, port, then its min and max corners, then "#" and
        // its neighbour ids.
        out << r.id << " " << r.host << " " << r.port << " " << point(r.min) << " " << point(r.max) << " #";
        for (int n : r.neighbours)
            out << " " << n;
        out << "\n";
    }
}

ServerProcess::ServerProcess(const std::string& binary, const std::string& workDir, const std::string& configPath,
                             const RegionEntry& region, int coordPort, const std::vector<std::string>& extra)
    : child_(serverArguments(binary, configPath, region, coordPort, extra), workDir) {}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& workDir, bool withInput)
    : child_(argv, workDir, withInput) {}

std::vector<std::string> ServerProcess::lines() const {
    std::vector<std::string> lines;
    const std::string& output = child_.output();
    size_t start = 0;
    // Only lines ended by a newline are returned; a trailing partial line waits for its newline.
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

bool ServerProcess::anyLineMatches(const std::string& pattern) const {
    // The pattern is compiled on every call; an invalid pattern throws std::regex_error.
    std::regex re(pattern);
    for (const std::string& line : lines())
        if (std::regex_search(line, re))
            return true;
    return false;
}

bool ServerProcess::waitForLine(const std::string& pattern, double timeoutSeconds) {
    // ChildProcess waits for plain text only, so read in short slices for a text that never comes
    // and look at the lines between them.
    static const std::string never = "\x01 never printed \x01";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!anyLineMatches(pattern)) {
        // Once the process has ended, one last look over all its output decides.
        if (child_.waitForExit(0))  // ended: nothing more will come
            return anyLineMatches(pattern);
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // Each slice lasts at most 50 ms, so the pattern is rechecked at least that often and the
        // deadline is overshot by little.
        child_.waitForOutput(never, std::min(left, 0.05));
    }
    return true;
}

int ServerProcess::waitForExit(double timeoutSeconds) {
    // -1 is also what a still-running process gives; the status is read only after an exit.
    return child_.waitForExit(timeoutSeconds) ? child_.status() : -1;
}

}  // namespace peers
