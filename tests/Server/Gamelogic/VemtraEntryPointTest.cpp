/*
 * Checks that after init the red and blue mother ships are the scene's first two children and its
 * only mother ships, each with id 0 and a 40-radius collider, placed at x = 500 and x = -500, and
 * that queuing both for removal leaves both in place.
 */
#include "Server/Gamelogic/VemtraEntryPoint.h"

#include <gtest/gtest.h>

#include <list>

#include "Common/Collision/Sphere.h"
#include "Common/GameObjects/Ship.h"
#include "Common/Scene/SceneGraph.h"

namespace {

TEST(VemtraEntryPointTest, TheTwoMotherShipsAreTheFirstObjectsOfTheScene) {
    VemtraEntryPoint game;
    game.init();
    SceneGraph* scene = SceneGraph::getInstance();
    ASSERT_NE(game.redMother, nullptr);
    ASSERT_NE(game.blueMother, nullptr);
    // std::list equality compares order too, so this also requires red to be attached before blue.
    EXPECT_EQ(scene->children, (std::list<Transform*>{game.redMother, game.blueMother}));
    EXPECT_EQ(*scene->getListOfType(SceneGraphType::MotherShip),
              (std::list<Transform*>{game.redMother, game.blueMother}));

    struct Expected {
        Ship* ship;
        Team::Team team;
        Vector3 position;
    };
    // Each row pairs a ship with its team and position, so the loop applies one set of checks to
    // both mothers.
    const Expected ships[] = {{game.redMother, Team::Red, {500, 0, 0}}, {game.blueMother, Team::Blue, {-500, 0, 0}}};
    for (const Expected& e : ships) {
        EXPECT_EQ(e.ship->id, 0u);
        EXPECT_EQ(e.ship->type, SceneGraphType::MotherShip);
        EXPECT_EQ(e.ship->team, e.team);
        EXPECT_EQ(e.ship->position, e.position);
        EXPECT_EQ(e.ship->parent, scene);
        EXPECT_FLOAT_EQ(e.ship->sphereCollider->radius, 40);
    }
    // Both have id 0: the map refers to the one attached last, and neither can be removed.
    EXPECT_EQ(scene->getOBjectById(0), game.blueMother);
    scene->addToRemoveList(game.redMother);
    scene->addToRemoveList(game.blueMother);
    scene->applyRemoveList();
    EXPECT_EQ(scene->getListOfType(SceneGraphType::MotherShip)->size(), 2u);
}

}  // namespace
