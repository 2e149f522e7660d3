// The frame's scene update with many players and projectiles: every object's own update (boosters,
// prediction, replication, the move) with the messages it queues. Between two measured frames the
// clients' steering is applied and the queues are emptied, as the receive and send steps would.
// Projectiles are kept alive, so the world keeps its size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "support/AllocationCounter.h"
#include "BenchWorld.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"

namespace {

// Frames 34 ms apart, as the scheduler runs them. The wall clock moves on by as much in every frame,
// so the predictors get their samples at the times a running server would stamp them.
const uint64_t FRAME_MS = 34;
const float FRAME_SECONDS = FRAME_MS / 1000.0f;
std::atomic<uint64_t> frameClockMs{0};
uint64_t frameClock() { return frameClockMs; }

void runFrame(SceneGraph* scene) {
    frameClockMs += FRAME_MS;
    scene->update(FRAME_SECONDS);
}

// The number of frames in a list of packets without a qport.
std::size_t framesIn(const MessageSender::bufferList& packets) {
    std::size_t frames = 0;
    for (const MessageSender::packetPtr& packet : packets)
        for (std::size_t at = 0; at + 2 <= packet->size(); ++frames)
            at += 2 + (static_cast<unsigned char>((*packet)[at]) | static_cast<unsigned char>((*packet)[at + 1]) << 8);
    return frames;
}

// What the clients' ClientUpdates of one frame leave in the players: nothing (idle players drift and
// send their pose once a second), or forward thrust in every frame with a new heading once a second,
// the players' changes spread over the second (all maneuvering, as the load generator's clients).
class Steering {
public:
    explicit Steering(bool maneuvering) : maneuvering_(maneuvering) {
        for (int i = 0; i < 64; ++i)
            headings_.push_back(bench::World::get().randomOrientation());
    }
    void apply(std::list<Transform*>& players, uint64_t frame) {
        if (!maneuvering_)
            return;
        std::size_t i = 0;
        for (Transform* t : players) {
            Player* player = static_cast<Player*>(t);
            player->orientation = headings_[((frame + i) / FRAMES_PER_HEADING + i) % headings_.size()];
            player->boostersOn = Player::THRUST_FORWARD;
            ++i;
        }
    }

private:
    enum { FRAMES_PER_HEADING = 30 };
    bool maneuvering_;
    std::vector<Quaternion> headings_;
};

void sceneUpdate(benchmark::State& state, bool maneuvering) {
    bench::World& world = bench::World::get();
    world.populate({static_cast<int>(state.range(0)), 0, static_cast<int>(state.range(1))});
    SceneGraph* scene = SceneGraph::getInstance();
    MessageSender& clients = *Network::getInstance()->clientMessageSender;
    Steering steering(maneuvering);
    if (frameClockMs == 0) {
        frameClockMs = Timer::getCurrentTime();
        Timer::setTimeSourceForTest(&frameClock);
    }
    // A few frames first, so velocities and predictions are those of a running game.
    for (uint64_t frame = 0; frame < 60; ++frame) {
        steering.apply(world.players(), frame);
        runFrame(scene);
        world.dropQueued();
    }

    uint64_t frame = 0;
    double updates = 0;
    double allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        steering.apply(world.players(), frame++);
        for (Transform* t : world.projectiles())
            static_cast<Projectile*>(t)->life = Projectile::LIFETIME;
        uint64_t before = testsupport::allocationsOfThisThread();
        state.ResumeTiming();

        runFrame(scene);

        state.PauseTiming();
        allocations += static_cast<double>(testsupport::allocationsOfThisThread() - before);
        updates += static_cast<double>(framesIn(clients.udpBroadcastBuffer_));
        if (!scene->removeList2.empty())
            state.SkipWithError("an object asked to be removed; the world would shrink");
        world.dropQueued();
        state.ResumeTiming();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["updates/frame"] = updates / frames;
    state.counters["allocs/frame"] = allocations / frames;
    state.SetItemsProcessed(
        static_cast<int64_t>(frames * static_cast<double>(world.players().size() + world.projectiles().size())));
}

void BM_SceneUpdateIdle(benchmark::State& state) { sceneUpdate(state, false); }
void BM_SceneUpdateManeuvering(benchmark::State& state) { sceneUpdate(state, true); }

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"players", "projectiles"})->ArgsProduct({{10, 100, 1000}, {0, 1000}})->Args({500, 5000});
}
BENCHMARK(BM_SceneUpdateIdle)->Apply(sizes);
BENCHMARK(BM_SceneUpdateManeuvering)->Apply(sizes);

}  // namespace
