#pragma once

// The process harness of the end-to-end tests: a region configuration on free loopback ports, and
// a running region-server whose output lines can be awaited. The server is killed when the object
// goes away.

#include <string>
#include <vector>

#include "peers/ScriptedPeer.h"
#include "support/TestSupport.h"

namespace peers {

struct RegionEntry {
    int id = 0;
    int port = 0;
    Vec3 min, max;
    std::vector<int> neighbours;
};

// `count` regions side by side along x, each a cube of the given width starting at x = 0, each the
// neighbour of the ones beside it, each on a port that was free.
std::vector<RegionEntry> regionsInARow(int count, float width);

// Writes the configuration file: the grid line (count x 1 x 1), the world box around all regions,
// then one line per region.
void writeRegionConfig(const std::string& path, const std::vector<RegionEntry>& regions);

class ServerProcess {
public:
    // Starts `binary` in workDir for one region, with a coordinator on 127.0.0.1:coordPort, no
    // console, no measurement file and a two-minute time limit as a backstop; `extra` arguments
    // come last and win over these.
    ServerProcess(const std::string& binary, const std::string& workDir, const std::string& configPath,
                  const RegionEntry& region, int coordPort, const std::vector<std::string>& extra = {});
    // Any program: for tests of the harness itself. With `withInput` its standard input is a pipe
    // that typeLine writes to (a server started with its console enabled reads commands there).
    ServerProcess(const std::vector<std::string>& argv, const std::string& workDir, bool withInput = false);

    // Reads output until a line (standard output and standard error) matches the regular
    // expression somewhere, or the time is up; lines seen earlier count too.
    bool waitForLine(const std::string& pattern, double timeoutSeconds);
    // The complete lines so far.
    std::vector<std::string> lines() const;
    // Waits for the process to end; its status, or -1 if it still runs.
    int waitForExit(double timeoutSeconds);
    // Writes one line to the program's standard input (started withInput).
    void typeLine(const std::string& line) { child_.writeInput(line + "\n"); }
    void kill() { child_.kill(); }
    pid_t pid() const { return child_.pid(); }

private:
    bool anyLineMatches(const std::string& pattern) const;

    testsupport::ChildProcess child_;
};

}  // namespace peers
