/*
 * Reads a region configuration: after two header lines, each entry is an id part up to a '#'
 * holding id, host, port and two corner points, with the rest of that line skipped; centre and
 * contains work on that corner box, and findRegion looks a region up by id.
 */
#include "tools/common/RegionConfig.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tools {

peers::Vec3 RegionInfo::centre() const {
    return peers::Vec3{min.x + (max.x - min.x) * 0.5f, min.y + (max.y - min.y) * 0.5f, min.z + (max.z - min.z) * 0.5f};
}

// Bounds are inclusive, so a point on a shared face belongs to both regions.
bool RegionInfo::contains(const peers::Vec3& p) const {
    return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y && min.z <= p.z && p.z <= max.z;
}

namespace {

// Skips the grid line and the world-box line; false when the file has fewer lines.
bool skipHeader(std::istream& in) {
    std::string line;
    return static_cast<bool>(std::getline(in, line)) && static_cast<bool>(std::getline(in, line));
}

RegionInfo scanEntry(const std::string& idPart, const std::string& path) {
    RegionInfo r;
    char host[100] = {0};
    char port[10] = {0};
    // The widths 99 and 9 leave room for the terminator; the port is read as text so that strtol
    // can reject trailing characters, as in "80x".
    int fields = std::sscanf(idPart.c_str(), "%d %99s %9s (%f,%f,%f) (%f,%f,%f)", &r.id, host, port, &r.min.x,
                             &r.min.y, &r.min.z, &r.max.x, &r.max.y, &r.max.z);
    char* end = nullptr;
    long number = std::strtol(port, &end, 10);
    if (fields != 9 || *end != '\0' || number < 1 || number > 65535)
        throw std::runtime_error(path + ": cannot read the region entry \"" + idPart + "\"");
    r.host = host;
    r.port = static_cast<int>(number);
    return r;
}

}  // namespace

std::vector<RegionInfo> loadRegionConfig(const std::string& path) {
    std::ifstream in(path);
    if (!in || !skipHeader(in))
        throw std::runtime_error(path + ": cannot read the region configuration");
    std::stringstream rest;
    rest << in.rdbuf();
    std::vector<RegionInfo> regions;
    std::string text = rest.str();
    // Each entry's id part runs up to its "#"; its neighbour part up to the end of that line.
    for (size_t start = 0;;) {
        size_t hash = text.find('#', start);
        if (hash == std::string::npos)
            break;
        size_t newline = text.find('\n', hash);
        if (newline == std::string::npos)  // bytes after the last newline are no entry
            break;
        // Start jumps past the whole line, so the neighbour part after the '#' is never scanned.
        regions.push_back(scanEntry(text.substr(start, hash - start), path));
        start = newline + 1;
    }
    if (regions.empty())
        throw std::runtime_error(path + ": no region entries");
    return regions;
}

// The pointer refers into the given vector and is null when no region has that id; it stays valid
// only while that vector is unchanged.
const RegionInfo* findRegion(const std::vector<RegionInfo>& regions, int id) {
    for (const RegionInfo& r : regions)
        if (r.id == id)
            return &r;
    return nullptr;
}

}  // namespace tools
