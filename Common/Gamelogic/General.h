#pragma once

#include <cstdint>

#include "Common/Math/Vector3.h"

namespace spwanType {
enum spwanType { Plane = 0, Even = 1, Point = 2 };
}

// Where a team's players start: the box center +- dim/2 on each axis.
struct SpawnArea {
    Vector3 center;
    Vector3 dim;  // the full extent along each axis

    // Plane: a thin wall at x = +500 (red) or -500 (blue); Even: one cube around the origin for both
    // teams; Point (and anything else): the single point x = +500 or -500.
    void SetSpawnType(spwanType::spwanType t, bool blueTeam);
};

// The game rules that belong to no single object: the team scores, the spawn position and the spawn
// areas. A process-wide singleton, used on the main thread only.
//
// Nothing in the server changes the spawn type, so both spawn areas stay the point (0,0,0) and
// spawnIntersectWithBox asks whether a box contains the origin.
class General {
public:
    static General* getInstance();

    // The centre of this server's own region box; (0,0,0) while there is no own region. Read anew at
    // each call: the own region is set after the table that creates this object has been loaded.
    Vector3 getCenterOfCurrentRegion();

    // Whether the box [bMin, bMax] touches (faces, edges and corners included) the red or the blue
    // spawn area.
    bool spawnIntersectWithBox(Vector3 bMin, Vector3 bMax);

    // The spawn machinery; nothing in the server calls it.
    void setSpwanType(spwanType::spwanType t, unsigned int numPlayers);
    Vector3 redStart();
    Vector3 blueStart();
    // random: a point of the box on a 0.01 raster, from the generator seeded with seed_or_id (or, for
    // 0, the calendar time once per process). Otherwise slot seed_or_id of a grid laid over the box,
    // sized for the players now in the scene.
    Vector3 getStartingPointWithin(Vector3 center, Vector3 dim, bool random, int seed_or_id);

    int32_t redTeamScore = 0;
    int32_t blueTeamScore = 0;
    bool justHaveSeededWithTime = false;
    spwanType::spwanType t = spwanType::Point;
    SpawnArea redSpawn;  // both all zero until setSpwanType
    SpawnArea blueSpawn;
    uint32_t numberOfPlayersToInGridToSpawnEven = 2;  // stored, not used
    uint32_t blueCounter = 0;                          // grid slots handed out: blue 2, 4, 6, ...
    uint32_t redCounter = 1;                           // red 3, 5, 7, ...

private:
    General() = default;

    Vector3 startingPoint(const SpawnArea& area, uint32_t& counter);
    Vector3 randomPointWithin(Vector3 center, Vector3 dim, int seed);
    Vector3 gridPointWithin(Vector3 center, Vector3 dim, int id);
};

// Whether two boxes overlap, touching faces, edges and corners included. A NaN corner overlaps
// nothing.
bool boxesCollide(Vector3 min1, Vector3 max1, Vector3 min2, Vector3 max2);
