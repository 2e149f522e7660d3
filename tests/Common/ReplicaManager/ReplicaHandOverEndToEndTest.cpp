// A region server between three scripted neighbours, all four meeting at one corner: a shot is
// handed over to a neighbour and back, and the neighbours that dropped their replicas meanwhile
// are given the shot again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Object.pb.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ScriptedNeighbour.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using peers::Vec3;

const uint64_t kShot = (1ULL << 32) | 7;  // a shot that region 1 created

class EndToEndReplicaHandOver : public ::testing::Test {
protected:
    // The grid of config/four-regions.cfg on free ports: the server runs region 0, the scripted
    // neighbours regions 1 to 3.
    void SetUp() override {
        std::vector<peers::RegionEntry> regions(4);
        for (int id = 0; id < 4; id++) {
            peers::RegionEntry& r = regions[static_cast<size_t>(id)];
            r.id = id;
            float x = id % 2 == 0 ? -1000.0f : 0.0f, y = id < 2 ? -1000.0f : 0.0f;
            r.min = Vec3{x, y, -1000};
            r.max = Vec3{x + 1000, y + 1000, 1000};
            for (int other = 0; other < 4; other++)
                if (other != id)
                    r.neighbours.push_back(other);
            if (id > 0) {
                neighbours.emplace_back(new peers::ScriptedNeighbour(static_cast<uint32_t>(id), 0x10001u * id));
                r.port = neighbours.back()->port();
            } else {
                r.port = testsupport::freePort();
            }
        }
        std::string dir = testsupport::makeTempDir();
        peers::writeRegionConfig(dir + "/regions.cfg", regions);
        server.reset(new peers::ServerProcess(REGION_SERVER_BINARY, dir, dir + "/regions.cfg", regions[0],
                                              coordinator.port()));
    }

    peers::ScriptedNeighbour& neighbour(int id) { return *neighbours.at(static_cast<size_t>(id - 1)); }

    // Lets the coordinator and the neighbours read and answer until `done` holds.
    bool pumpUntil(const std::function<bool()>& done, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            coordinator.pump(0.002);
            for (auto& n : neighbours)
                n->pump(0.002);
        }
        return true;
    }

    static Vemtra::TransferControl transferOf(uint64_t id, const Vec3& at, const Vec3& velocity,
                                              const Vemtra::ObjectInfo& info) {
        Vemtra::TransferControl o;
        o.set_id(id);
        peers::setPosition(o.mutable_data()->mutable_position(), at);
        peers::setPosition(o.mutable_data()->mutable_velocity(), velocity);
        *o.mutable_objectinfo() = info;
        peers::setPosition(o.mutable_objectinfo()->mutable_position(), at);
        return o;
    }

    size_t objectInfos(int id) { return neighbour(id).count(peers::ObjectInfoFrame); }

    peers::ScriptedCoordinator coordinator;
    std::vector<std::unique_ptr<peers::ScriptedNeighbour>> neighbours;
    std::unique_ptr<peers::ServerProcess> server;
};

TEST_F(EndToEndReplicaHandOver, NeighboursThatDroppedTheirReplicaGetItAgainWhenControlComesBack) {
    ASSERT_TRUE(pumpUntil([&] {
        return neighbour(1).linked && neighbour(2).linked && neighbour(3).linked;
    }, 10)) << "the server links to its three neighbours";

    // Region 1 hands the shot over near the corner, flying towards region 1 at 4 units a second.
    Vemtra::ObjectInfo info;
    info.set_id(kShot);
    info.set_objecttype(1);
    info.set_timestamp(0);
    peers::setOrientation(info.mutable_orientation(), peers::Quat{});
    peers::setPosition(info.mutable_projectiledata()->mutable_velocity(), Vec3{4, 0, 0});
    info.mutable_projectiledata()->set_blueteam(false);
    info.mutable_projectiledata()->set_shooterid((1ULL << 32) | 1);
    neighbour(1).send(transferOf(kShot, Vec3{-1, -5, 0}, Vec3{4, 0, 0}, info));
    ASSERT_TRUE(pumpUntil([&] { return objectInfos(2) > 0 && objectInfos(3) > 0; }, 5))
        << "every neighbour near the corner is given the shot";

    // Half a second later it is inside region 1 and goes back there.
    const peers::Record* handedOver = neighbour(1).waitFor(peers::TransferControlFrame, 5);
    ASSERT_NE(handedOver, nullptr);
    ASSERT_EQ(handedOver->as<Vemtra::TransferControl>().id(), kShot);

    // Region 1 carries it to (5,-30,0), out of reach of regions 2 and 3, which drop their
    // replicas, and hands it back at (-1,-5,0), where it stays.
    pumpUntil([] { return false; }, 0.2);
    size_t before2 = objectInfos(2), before3 = objectInfos(3);
    neighbour(1).send(transferOf(kShot, Vec3{-1, -5, 0}, Vec3{0, 0, 0}, info));
    EXPECT_TRUE(pumpUntil([&] { return objectInfos(2) > before2 && objectInfos(3) > before3; }, 3))
        << "regions 2 and 3 are given the shot again";
    EXPECT_TRUE(server->waitForLine("Listening on port", 0.1)) << "the server still runs";
}

}  // namespace
