#include "Common/Gamelogic/General.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/GameObjects/Transform.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/RegionHandler.h"

namespace {

std::string text(const Vector3& v) { return v.toString(); }

void expectVector(const Vector3& actual, const Vector3& expected) {
    EXPECT_FLOAT_EQ(actual.x, expected.x) << text(actual);
    EXPECT_FLOAT_EQ(actual.y, expected.y) << text(actual);
    EXPECT_FLOAT_EQ(actual.z, expected.z) << text(actual);
}

struct BoxCase {
    Vector3 min, max;
    bool touches;
};

TEST(General, SpawnAreasStartAsTheOriginPoint) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<BoxCase> cases = {
        {{-1, -1, -1}, {1, 1, 1}, true},
        {{0, 0, 0}, {5, 5, 5}, true},      // the origin on a corner
        {{-5, -5, -5}, {0, 0, 0}, true},   // and on the opposite corner
        {{-1, 0, -1}, {1, 1, 1}, true},    // on a face
        {{1, 1, 1}, {2, 2, 2}, false},
        {{-1, -1, 1}, {1, 1, 2}, false},   // holds the origin in x and y, not in z
        {{-2, -1, -1}, {-1, 1, 1}, false},
        {{-1, 0.5f, -1}, {1, 1, 1}, false},
        {{nan, -1, -1}, {1, 1, 1}, false},
        {{-1, -1, -1}, {1, 1, nan}, false},
    };
    General* general = General::getInstance();
    for (const BoxCase& c : cases)
        EXPECT_EQ(general->spawnIntersectWithBox(c.min, c.max), c.touches) << text(c.min) << text(c.max);
    EXPECT_EQ(general->t, spwanType::Point);
    EXPECT_EQ(general->redTeamScore, 0);
    EXPECT_EQ(general->blueTeamScore, 0);
}

TEST(General, PlaneSpawnAreasAreWallsAtPlusAndMinus500) {
    General* general = General::getInstance();
    general->setSpwanType(spwanType::Plane, 6);
    EXPECT_EQ(general->numberOfPlayersToInGridToSpawnEven, 6u);
    const std::vector<BoxCase> cases = {
        {{495, -5, -5}, {505, 5, 5}, true},      // red
        {{-505, -5, -5}, {-495, 5, 5}, true},    // blue
        {{500.5f, 250, 250}, {600, 300, 300}, true},   // red's far corner
        {{500.6f, 0, 0}, {600, 1, 1}, false},
        {{-1, -1, -1}, {1, 1, 1}, false},
        {{495, 251, -5}, {505, 260, 5}, false},
    };
    for (const BoxCase& c : cases)
        EXPECT_EQ(general->spawnIntersectWithBox(c.min, c.max), c.touches) << text(c.min) << text(c.max);
}

TEST(General, SpawnTypesPlaceTheAreas) {
    struct Case {
        spwanType::spwanType type;
        bool blueTeam;
        Vector3 center, dim;
    };
    const std::vector<Case> cases = {
        {spwanType::Plane, false, {500, 0, 0}, {1, 500, 500}},
        {spwanType::Plane, true, {-500, 0, 0}, {1, 500, 500}},
        {spwanType::Even, false, {0, 0, 0}, {750, 750, 750}},
        {spwanType::Even, true, {0, 0, 0}, {750, 750, 750}},
        {spwanType::Point, false, {500, 0, 0}, {0, 0, 0}},
        {spwanType::Point, true, {-500, 0, 0}, {0, 0, 0}},
        {static_cast<spwanType::spwanType>(3), true, {-500, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.blueTeam ? " blue" : " red"));
        SpawnArea area;
        area.SetSpawnType(c.type, c.blueTeam);
        expectVector(area.center, c.center);
        expectVector(area.dim, c.dim);
    }
}

TEST(General, SpawnPointIsTheCentreOfTheOwnRegionAtEachCall) {
    General* general = General::getInstance();
    RegionHandler* regions = RegionHandler::getInstance();
    regions->myself = nullptr;
    expectVector(general->getCenterOfCurrentRegion(), Vector3(0, 0, 0));

    // The own region is set after General exists, and may change: the centre is never cached.
    Region cube, box;
    cube.min = Vector3(-100, -100, -100);
    cube.max = Vector3(100, 100, 100);
    box.min = Vector3(0, 0, 0);
    box.max = Vector3(400, 200, 100);
    regions->myself = &cube;
    expectVector(general->getCenterOfCurrentRegion(), Vector3(0, 0, 0));
    regions->myself = &box;
    expectVector(general->getCenterOfCurrentRegion(), Vector3(200, 100, 50));
    regions->myself = nullptr;
    expectVector(general->getCenterOfCurrentRegion(), Vector3(0, 0, 0));
}

TEST(General, BoxesCollideWhenTheyTouch) {
    const Vector3 min1(0, 0, 0), max1(10, 10, 10);
    const std::vector<BoxCase> cases = {
        {{2, 2, 2}, {3, 3, 3}, true},       // inside
        {{-5, -5, -5}, {15, 15, 15}, true}, // around
        {{10, 0, 0}, {20, 10, 10}, true},   // shared face x
        {{0, 10, 0}, {10, 20, 10}, true},   // shared face y
        {{0, 0, 10}, {10, 10, 20}, true},   // shared face z
        {{10, 10, 0}, {20, 20, 10}, true},  // shared edge
        {{10, 10, 10}, {20, 20, 20}, true}, // shared corner
        {{-5, -5, -5}, {0, 0, 0}, true},    // shared corner below
        {{10.5f, 0, 0}, {20, 10, 10}, false},
        {{0, 10.5f, 0}, {10, 20, 10}, false},
        {{0, 0, 10.5f}, {10, 10, 20}, false},
        {{-10, 0, 0}, {-0.5f, 10, 10}, false},
        {{0, -10, 0}, {10, -0.5f, 10}, false},
        {{0, 0, -10}, {10, 10, -0.5f}, false},
        {{std::nanf(""), 0, 0}, {10, 10, 10}, false},
    };
    for (const BoxCase& c : cases) {
        EXPECT_EQ(boxesCollide(min1, max1, c.min, c.max), c.touches) << text(c.min) << text(c.max);
        EXPECT_EQ(boxesCollide(c.min, c.max, min1, max1), c.touches) << "swapped " << text(c.min) << text(c.max);
    }
}

// Random points lie in the box on a 0.01 raster; one seed gives one point.
TEST(General, RandomStartingPointsLieInTheBox) {
    General* general = General::getInstance();
    const Vector3 center(10, -20, 30), dim(4, 6, 0.5f);
    for (int seed = 1; seed <= 200; seed++) {
        Vector3 p = general->getStartingPointWithin(center, dim, true, seed);
        for (int axis = 0; axis < 3; axis++) {
            float low = center[axis] - dim[axis] / 2, high = center[axis] + dim[axis] / 2;
            EXPECT_GT(p[axis], low) << "seed " << seed << " " << text(p);
            EXPECT_LE(p[axis], high + 1e-4f) << "seed " << seed << " " << text(p);
            float steps = (p[axis] - low) * 100;
            EXPECT_NEAR(steps, std::round(steps), 0.05f) << "seed " << seed << " " << text(p);
        }
        Vector3 again = general->getStartingPointWithin(center, dim, true, seed);
        EXPECT_TRUE(again == p) << "seed " << seed;
    }
    EXPECT_FALSE(general->justHaveSeededWithTime);
    general->getStartingPointWithin(center, dim, true, 0);
    EXPECT_TRUE(general->justHaveSeededWithTime);
}

TEST(General, RandomPointsOnAxesTooThinForARasterStepStayAtTheCentre) {
    General* general = General::getInstance();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Vector3 p = general->getStartingPointWithin(Vector3(500, 1, 2), Vector3(0, 0.005f, nan), true, 3);
    expectVector(p, Vector3(500, 1, 2));
}

// A grid of about as many cells as there are players, shaped like the box.
TEST(General, GridStartingPoints) {
    General* general = General::getInstance();
    const Vector3 cube(750, 750, 750), origin(0, 0, 0);
    struct Case {
        int players;
        Vector3 center, dim;
        int id;
        Vector3 expected;
    };
    // With no player the grid is one cell at the box's lower corner; a zero or negative extent gives
    // one cell on that axis too. With 8 players the cube gets 3 x 3 x 2 cells of 250 x 250 x 375;
    // slot 5 is x 2, y 1, z 0 and slot 13 is x 1, y 1, z 1; ids are reduced into the 18 slots.
    const std::vector<Case> cases = {
        {0, origin, cube, 0, {-375, -375, -375}},
        {0, Vector3(1, 2, 3), cube, 7, {-374, -373, -372}},
        {0, origin, Vector3(0, 10, 10), 1, {0, -5, -5}},
        {0, origin, Vector3(10, 0, -10), 1, {-5, 0, 5}},
        {8, origin, cube, 5, {125, -125, -375}},
        {8, origin, cube, 13, {-125, -125, 0}},
        {8, origin, cube, 13 + 18, {-125, -125, 0}},
        {8, origin, cube, 13 - 18, {-125, -125, 0}},
        {8, origin, cube, -5, {-125, -125, 0}},
        {8, origin, Vector3(0, 750, 750), 4, {0, -375, -375}},
        // 16 players in a box twice as long in y: x 2, then y 4 and z 2 from that x, made 3 x 5 x 2;
        // slot 29 is x 2, y 4, z 1.
        {16, origin, Vector3(100, 200, 100), 29, {2 * (100.0f / 3) - 50, 60, 0}},
    };
    int attached = 0;
    for (const Case& c : cases) {
        for (; attached < c.players; attached++) {
            Transform* player = new Transform(static_cast<uint64_t>(attached + 1));
            player->type = SceneGraphType::Player;
            SceneGraph::getInstance()->attach(player);
        }
        SCOPED_TRACE(std::to_string(c.players) + " players, id " + std::to_string(c.id) + ", dim " + text(c.dim));
        expectVector(general->getStartingPointWithin(c.center, c.dim, false, c.id), c.expected);
    }
}

TEST(General, StartsFollowTheSpawnType) {
    General* general = General::getInstance();
    // Point: the area's centre.
    general->setSpwanType(spwanType::Point, 2);
    expectVector(general->redStart(), Vector3(500, 0, 0));
    expectVector(general->blueStart(), Vector3(-500, 0, 0));

    // Even: the next grid slot of the team (red 3, 5, ...; blue 2, 4, ...); without players the
    // grid is the single cell at the lower corner of the cube.
    general->setSpwanType(spwanType::Even, 2);
    std::vector<uint32_t> red, blue;
    for (int i = 0; i < 2; i++) {
        expectVector(general->redStart(), Vector3(-375, -375, -375));
        red.push_back(general->redCounter);
        expectVector(general->blueStart(), Vector3(-375, -375, -375));
        blue.push_back(general->blueCounter);
    }
    EXPECT_EQ(red, (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(blue, (std::vector<uint32_t>{2, 4}));

    // Plane: a random point of the team's wall.
    general->setSpwanType(spwanType::Plane, 2);
    for (int i = 0; i < 20; i++) {
        Vector3 r = general->redStart(), b = general->blueStart();
        EXPECT_TRUE(r.x > 499.5f && r.x <= 500.5f && std::fabs(r.y) <= 250 && std::fabs(r.z) <= 250) << text(r);
        EXPECT_TRUE(b.x > -500.5f && b.x <= -499.5f && std::fabs(b.y) <= 250 && std::fabs(b.z) <= 250) << text(b);
    }
    EXPECT_TRUE(general->justHaveSeededWithTime);
}

}  // namespace
