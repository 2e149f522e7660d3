#pragma once

// The region configuration file as the tools need it: every region's id, server address and box.
// It reads the file the way the region server does for the usual layout: a grid line, a world-box
// line, then entries "id host port (x,y,z) (x,y,z) #neighbours", where the "#" ends an entry's id
// part, so an entry may run over several lines until its "#".

#include <string>
#include <vector>

#include "peers/ScriptedPeer.h"

namespace tools {

struct RegionInfo {
    int id = 0;
    std::string host;
    int port = 0;
    peers::Vec3 min, max;

    peers::Vec3 centre() const;
    bool contains(const peers::Vec3& p) const;
};

// The regions of the file in the order it lists them. Throws std::runtime_error with a message
// naming the file when it cannot be read, holds no region, or an entry does not scan.
std::vector<RegionInfo> loadRegionConfig(const std::string& path);

// The region with that id, or null.
const RegionInfo* findRegion(const std::vector<RegionInfo>& regions, int id);

}  // namespace tools
