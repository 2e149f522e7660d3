#include "Common/Gamelogic/General.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <list>

#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

namespace {

// One coordinate of a random point of [center - dim/2, center + dim/2) on a 0.01 raster. An axis
// thinner than one raster step (or not a number) has no slot to pick, so it stays at the centre.
float randomCoordinate(float center, float dim) {
    float c = dim * 100;
    if (!(c >= 1.0f))
        return center;
    int range = c < 2147483648.0f ? static_cast<int>(c) : INT_MAX;
    int r = rand() % range;
    return center - (r - c / 2) / 100;
}

// The number of grid slots along one axis, from its computed value. An axis without extent, or
// whose value is no usable number (a division by a zero extent), gets one slot; a huge value is
// capped so that the product of the three extents stays exact.
uint64_t gridExtent(float value, float dimComponent) {
    const float maxExtent = 65535.0f;
    if (!(dimComponent > 0) || !(value >= 0) || !std::isfinite(value))
        return 1;
    return static_cast<uint64_t>(std::min(value, maxExtent));
}

uint64_t makeOdd(uint64_t size) { return size % 2 == 0 ? size + 1 : size; }

float gridCoordinate(uint64_t cord, uint64_t size, float dim, float center) {
    return static_cast<float>(cord) * (dim / static_cast<float>(size)) - dim / 2 + center;
}

bool touchesArea(const SpawnArea& area, const Vector3& bMin, const Vector3& bMax) {
    Vector3 half = area.dim * 0.5f;
    return boxesCollide(bMin, bMax, area.center - half, area.center + half);
}

}  // namespace

void SpawnArea::SetSpawnType(spwanType::spwanType t, bool blueTeam) {
    float side = blueTeam ? -500.0f : 500.0f;
    switch (t) {
    case spwanType::Plane:
        center = Vector3(side, 0, 0);
        dim = Vector3(1, 500, 500);
        break;
    case spwanType::Even:
        center = Vector3(0, 0, 0);
        dim = Vector3(750, 750, 750);
        break;
    default:
        center = Vector3(side, 0, 0);
        dim = Vector3(0, 0, 0);
        break;
    }
}

General* General::getInstance() {
    // Created on first use, thread-safely, and never destroyed.
    static General* instance = new General();
    return instance;
}

Vector3 General::getCenterOfCurrentRegion() {
    Region* own = RegionHandler::getInstance()->myself;
    if (own == nullptr)
        return Vector3(0, 0, 0);
    return own->min + (own->max - own->min) * 0.5f;
}

bool General::spawnIntersectWithBox(Vector3 bMin, Vector3 bMax) {
    return touchesArea(redSpawn, bMin, bMax) || touchesArea(blueSpawn, bMin, bMax);
}

void General::setSpwanType(spwanType::spwanType type, unsigned int numPlayers) {
    t = type;
    redSpawn.SetSpawnType(type, false);
    blueSpawn.SetSpawnType(type, true);
    numberOfPlayersToInGridToSpawnEven = numPlayers;
}

Vector3 General::redStart() { return startingPoint(redSpawn, redCounter); }

Vector3 General::blueStart() { return startingPoint(blueSpawn, blueCounter); }

Vector3 General::startingPoint(const SpawnArea& area, uint32_t& counter) {
    switch (t) {
    case spwanType::Plane:
        return getStartingPointWithin(area.center, area.dim, true, 0);
    case spwanType::Even:
        counter += 2;
        return getStartingPointWithin(area.center, area.dim, false, static_cast<int>(counter));
    default:
        return area.center;
    }
}

Vector3 General::getStartingPointWithin(Vector3 center, Vector3 dim, bool random, int seed_or_id) {
    return random ? randomPointWithin(center, dim, seed_or_id) : gridPointWithin(center, dim, seed_or_id);
}

Vector3 General::randomPointWithin(Vector3 center, Vector3 dim, int seed) {
    if (seed != 0) {
        srand(static_cast<unsigned>(seed));
    } else if (!justHaveSeededWithTime) {
        srand(static_cast<unsigned>(time(nullptr)));
        justHaveSeededWithTime = true;
    }
    // One draw per axis, in the order x, y, z.
    float x = randomCoordinate(center.x, dim.x);
    float y = randomCoordinate(center.y, dim.y);
    float z = randomCoordinate(center.z, dim.z);
    return Vector3(x, y, z);
}

Vector3 General::gridPointWithin(Vector3 center, Vector3 dim, int id) {
    std::list<Transform*>* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
    float n = players ? static_cast<float>(players->size()) : 0.0f;

    // A grid of about n cells shaped like the box: xSize along x, and y and z in the box's proportions.
    uint64_t xSize = gridExtent(std::trunc(std::pow(n / (dim.y / dim.x) / (dim.z / dim.x), 0.33333334f)), dim.x);
    // y and z follow the x extent before it is made odd.
    uint64_t ySize = gridExtent(std::trunc(static_cast<float>(xSize) * dim.y / dim.x), dim.y);
    uint64_t zSize = gridExtent(std::trunc(static_cast<float>(xSize) * dim.z / dim.x), dim.z);
    xSize = makeOdd(xSize);
    ySize = makeOdd(ySize);
    if (zSize == 0)
        zSize = 1;

    // The slot, reduced into the grid also for a negative id.
    int64_t cells = static_cast<int64_t>(xSize * ySize * zSize);
    uint64_t slot = static_cast<uint64_t>((id % cells + cells) % cells);
    uint64_t zCord = slot / (xSize * ySize);
    uint64_t rest = slot % (xSize * ySize);
    uint64_t xCord = rest % xSize;
    uint64_t yCord = rest / xSize;
    return Vector3(gridCoordinate(xCord, xSize, dim.x, center.x), gridCoordinate(yCord, ySize, dim.y, center.y),
                   gridCoordinate(zCord, zSize, dim.z, center.z));
}

bool boxesCollide(Vector3 min1, Vector3 max1, Vector3 min2, Vector3 max2) {
    // Written as the overlap on every axis rather than a separation on one, so a NaN corner overlaps
    // nothing; for numbers both forms agree.
    return min1.x <= max2.x && min2.x <= max1.x && min1.y <= max2.y && min2.y <= max1.y && min1.z <= max2.z &&
           min2.z <= max1.z;
}
