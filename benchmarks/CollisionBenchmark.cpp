// The frame's collision step with many players and projectiles, spread over the own region
// (1000 x 1000 x 2000 units). No pair touches: hits are rare events, and a hit would change the
// world (a destroyed shot, a damaged player) from one iteration to the next. What is measured is
// the all-pairs test itself.
#include <benchmark/benchmark.h>

#include <list>

#include "BenchWorld.h"
#include "Common/Collision/CollisionHandler.h"
#include "Common/Collision/CollisionObject.h"
#include "Common/GameObjects/Transform.h"

namespace {

bool touchesAny(CollisionObject* shot, std::list<Transform*>& others) {
    for (Transform* t : others)
        if (shot->collidesWith(static_cast<CollisionObject*>(t)))
            return true;
    return false;
}

// The world with that many players and projectiles, the projectiles moved until none touches a
// player, a mother ship or another projectile.
bench::World& populate(benchmark::State& state) {
    bench::World& world = bench::World::get();
    world.populate({static_cast<int>(state.range(0)), 0, static_cast<int>(state.range(1))});
    for (Transform* t : world.projectiles()) {
        CollisionObject* shot = static_cast<CollisionObject*>(t);
        for (;;) {
            bool clear = !touchesAny(shot, world.players()) && !touchesAny(shot, world.motherShips());
            for (Transform* other : world.projectiles())
                if (other != t && shot->collidesWith(static_cast<CollisionObject*>(other)))
                    clear = false;
            if (clear)
                break;
            shot->position = world.randomPointInOwnRegion();
        }
    }
    return world;
}

double size(const std::list<Transform*>& list) { return static_cast<double>(list.size()); }

// What every frame runs: players against projectiles, then mother ships against projectiles.
void BM_CollisionStep(benchmark::State& state) {
    bench::World& world = populate(state);
    for (auto _ : state) {
        CollisionHandler::handleCollissionsBetween(&world.players(), &world.projectiles());
        CollisionHandler::handleCollissionsBetween(&world.motherShips(), &world.projectiles());
    }
    double pairs = (size(world.players()) + size(world.motherShips())) * size(world.projectiles());
    state.counters["pairs"] = pairs;
    state.SetItemsProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * pairs));
}
// 500 clients that fire every two seconds keep about 5000 shots of 20 s alive.
BENCHMARK(BM_CollisionStep)
    ->ArgNames({"players", "projectiles"})
    ->ArgsProduct({{10, 100, 1000}, {10, 100, 1000}})
    ->Args({500, 5000});

// With the collide-all option: also projectiles against projectiles and players against players,
// each list against itself (every object meets itself, and every pair comes in both orders).
void BM_CollisionStepCollideAll(benchmark::State& state) {
    bench::World& world = populate(state);
    for (auto _ : state) {
        CollisionHandler::handleCollissionsBetween(&world.players(), &world.projectiles());
        CollisionHandler::handleCollissionsBetween(&world.motherShips(), &world.projectiles());
        CollisionHandler::handleCollissionsBetween(&world.projectiles(), &world.projectiles());
        CollisionHandler::handleCollissionsBetween(&world.players(), &world.players());
    }
    double pairs = (size(world.players()) + size(world.motherShips())) * size(world.projectiles()) +
                   size(world.projectiles()) * size(world.projectiles()) + size(world.players()) * size(world.players());
    state.counters["pairs"] = pairs;
    state.SetItemsProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * pairs));
}
BENCHMARK(BM_CollisionStepCollideAll)
    ->ArgNames({"players", "projectiles"})
    ->Args({100, 100})
    ->Args({100, 1000})
    ->Args({1000, 1000});

}  // namespace
