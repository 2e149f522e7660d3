#include "Server/MainLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Console.h"
#include "Server/RegionHandler.h"
#include "support/TestSupport.h"

namespace {

// The monotonic clock, from which frames and steps are timed, and the wall clock, which only the
// synchronised clock follows; the wall clock starts at a realistic time since the epoch.
std::atomic<uint64_t> fakeMs{0};
uint64_t fakeNow() { return fakeMs; }
std::atomic<uint64_t> fakeWallMs{1800000000000ull};
uint64_t fakeWall() { return fakeWallMs; }

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the real clock is, so the first frame's step since the frame clock was made is short.
        fakeMs = Timer::getMonotonicTime();
        Timer::setMonotonicSourceForTest(&fakeNow);
        Timer::setTimeSourceForTest(&fakeWall);
    }
};

// Frames need the whole hub: region 0 of the one-region sample, bound to a free port.
class MainLoopFrameTest : public MainLoopTest {
protected:
    void SetUp() override {
        MainLoopTest::SetUp();
        RegionHandler* regions = RegionHandler::getInstance();
        regions->loadRegions(VEMTRA_SOURCE_DIR "/config/one-region.cfg");
        regions->service = &io;
        regions->myself = regions->getRegion(0);
        Network::getInstance()->init(static_cast<short>(testsupport::freePort()), &io);
    }
    boost::asio::io_service io;
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

TEST_F(MainLoopTest, StepAverageHalvesTheOldValueAndSettlesBelowAConstantDuration) {
    const struct {
        uint64_t duration;
        uint64_t settled;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {10, 9}, {33, 32}};
    for (const auto& c : cases) {
        time_used_in_func[SendFunc] = 0;
        for (int frame = 0; frame < 64; ++frame) {
            uint64_t start = fakeMs;
            fakeMs += c.duration;
            EXPECT_EQ(updateTimeUsedInFunc(SendFunc, start), start + c.duration);
        }
        EXPECT_EQ(time_used_in_func[SendFunc], c.settled) << "duration " << c.duration;
    }
    // One step: (old + duration) >> 1, truncated.
    time_used_in_func[ReceiveFunc] = 7;
    updateTimeUsedInFunc(ReceiveFunc, fakeMs - 4);
    EXPECT_EQ(time_used_in_func[ReceiveFunc], 5u);
}

TEST_F(MainLoopTest, FirstPrintIsSilentLaterPrintsShowAndClearTheAverages) {
    {
        testsupport::StdoutCapture out;
        time_used_in_func[ReceiveFunc] = 3;
        PrintOutTimeUsedInFunc();
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(time_used_in_func[ReceiveFunc], 0u);
    }
    const uint64_t values[MaxValues] = {1, 2, 3, 4, 5, 18446744073709551615ull};
    for (int f = 0; f < MaxValues; ++f)
        time_used_in_func[f] = values[f];
    testsupport::StdoutCapture out;
    PrintOutTimeUsedInFunc();
    const std::string prefix = "id:0:[" + std::to_string(Timer::getCurSyncedTime()) + "] ";
    EXPECT_EQ(out.text(), prefix + "####################################################### Time used in : \n" +
                              prefix + "ReceiveFunc 1\n" + prefix + "CollissionFunc 2\n" + prefix +
                              "SceneUpdateFunc 3\n" + prefix + "SendFunc 4\n" + prefix + "ConvertFunc 5\n" + prefix +
                              "ApplyRemoveListFunc 18446744073709551615\n");
    for (uint64_t average : time_used_in_func)
        EXPECT_EQ(average, 0u);
}

TEST_F(MainLoopFrameTest, TimingBlockIsPrintedOnceASecondOfFrameTime) {
    testsupport::StdoutCapture out;
    mainLoop();  // the first frame only clears the averages
    std::vector<int> blockFrames;
    for (int frame = 1; frame <= 95; ++frame) {
        fakeMs += 34;
        testsupport::StdoutCapture frameOut;
        mainLoop();
        if (countOf(frameOut.text(), "# Time used in : \n") == 1)
            blockFrames.push_back(frame);
    }
    // With frames 34 ms apart the accumulator reaches 1.02 at the 30th frame after a block and
    // restarts from 0, not from the excess.
    EXPECT_EQ(blockFrames, (std::vector<int>{30, 60, 90}));
    EXPECT_EQ(out.text(), "");
}

// An object whose own update fails, after moving the frame clock on by a few milliseconds.
struct FailingObject : Transform {
    explicit FailingObject(uint64_t id) : Transform(id) {}
    void realUpdate(float) override {
        fakeMs += 3;
        throw std::runtime_error("broken object");
    }
};

TEST_F(MainLoopFrameTest, AFailingSceneUpdateIsReportedAndTheFrameStillRemoves) {
    SceneGraph* scene = SceneGraph::getInstance();
    auto* failing = new FailingObject(7);
    auto* doomed = new Transform(8);
    scene->attach(failing);
    scene->attach(doomed);
    scene->addToRemoveList(doomed);
    mainLoop();  // the first frame: the timing block is only cleared
    ASSERT_EQ(scene->getOBjectById(8), nullptr) << "removed in the same frame";
    EXPECT_EQ(time_used_in_func[SceneUpdateFunc], 1u) << "the failed step's time still counts: (0 + 3) / 2";

    testsupport::StdoutCapture out;
    fakeMs += 34;
    mainLoop();
    EXPECT_EQ(countOf(out.text(), "] scenegraph update got an execption\n"), 1u) << out.text();
    EXPECT_EQ(scene->getOBjectById(7), failing);
}

// The wall clock steps by an hour between two frames, as when it is corrected after a suspend or set
// by hand. The frame's step is still the 34 ms that passed: a moving object goes 34 ms further, and
// a replica and a player waiting for its client, each heard from just now, stay.
TEST_F(MainLoopFrameTest, AWallClockStepMovesNoObjectFurtherThanAFrameAndExpiresNothing) {
    const int64_t kHourMs = 3600ll * 1000;
    SceneGraph* scene = SceneGraph::getInstance();
    Network* net = Network::getInstance();
    mainLoop();  // the first frame: the timing block is only cleared
    uint32_t nextId = 1;
    for (int64_t step : {kHourMs, -kHourMs}) {
        SCOPED_TRACE("wall clock stepped by " + std::to_string(step) + " ms");
        auto* mover = new Transform(0x100000000ull + nextId++);
        mover->velocity = Vector3(100, 0, 0);
        const uint64_t replicaId = 0x200000000ull + nextId++, waitingId = 0x100000000ull + nextId++;
        auto* replica = new Player(replicaId, Team::Red, 100);
        replica->setIsReplica(true);
        replica->newUpdateMessage(Timer::getCurSyncedTime(), Vector3(10, 10, 10), Quaternion(), true);
        auto* waiting = new Player(waitingId, Team::Blue, 100);
        for (Transform* t : std::initializer_list<Transform*>{mover, replica, waiting})
            scene->attach(t);
        net->messageDispatcher->addPlayerWhoLacksAClient(waiting);
        fakeMs += 34;
        fakeWallMs += 34;
        mainLoop();

        const Vector3 before = mover->position;
        fakeMs += 34;
        fakeWallMs += static_cast<uint64_t>(34 + step);
        mainLoop();
        EXPECT_NEAR(mover->position.distance(before), 100 * 0.034, 1e-3);
        // By id: an object removed in the frame has been freed.
        ASSERT_EQ(scene->getOBjectById(replicaId), replica) << "the replica was removed";
        ASSERT_EQ(scene->getOBjectById(waitingId), waiting) << "the waiting player was removed";
        EXPECT_TRUE(net->messageDispatcher->isWaitingForItsClient(waiting));

        net->wantToDeleteEndpoint(waiting);
        for (Transform* t : std::initializer_list<Transform*>{mover, replica, waiting})
            scene->addToRemoveList(t);
        scene->applyRemoveList();
    }
}

// A dispatcher whose drain fails before any handler runs, as the receive step's own failure would.
struct FailingDrain : MessageDispatcher {
    FailingDrain() : MessageDispatcher(nullptr) {}
    void beginDrain() override { throw std::runtime_error("drain failed"); }
};

// An object that counts its updates.
struct CountedObject : Transform {
    explicit CountedObject(uint64_t id) : Transform(id) {}
    void realUpdate(float) override { ++updates; }
    int updates = 0;
};

// The receive step has no handler of its own: its failure leaves the frame at once, for the
// scheduler to report, and collision, scene update, send, removal, the console and the step's
// timing wait for the next frame.
TEST_F(MainLoopFrameTest, AFailingReceiveStepEndsTheFrameThere) {
    SceneGraph* scene = SceneGraph::getInstance();
    Network* net = Network::getInstance();
    auto* counted = new CountedObject(7);
    auto* doomed = new Transform(8);
    scene->attach(counted);
    scene->attach(doomed);
    mainLoop();  // the first frame: the timing block is only cleared
    ASSERT_EQ(counted->updates, 1);

    MessageDispatcher* dispatcher = net->messageDispatcher;
    FailingDrain failing;
    net->messageDispatcher = &failing;
    scene->addToRemoveList(doomed);
    net->networkSender->broadcastObjectDestroy(doomed);
    push("players");
    time_used_in_func[ReceiveFunc] = 40;
    fakeMs += 34;
    {
        testsupport::StdoutCapture out;
        EXPECT_THROW(mainLoop(), std::runtime_error);
        EXPECT_EQ(out.text(), "") << "the console step ran";
    }
    net->messageDispatcher = dispatcher;
    EXPECT_EQ(counted->updates, 1) << "the scene was updated";
    EXPECT_EQ(scene->getOBjectById(8), doomed) << "the remove list was applied";
    EXPECT_EQ(net->clientMessageSender->tcpBroadcastBuffer_.size(), 1u) << "the broadcast lists were sent";
    EXPECT_EQ(time_used_in_func[ReceiveFunc], 40u) << "the failed step's time was folded in";

    // The next frame does all that was left.
    fakeMs += 34;
    testsupport::StdoutCapture out;
    mainLoop();
    EXPECT_EQ(out.text(), "0\n");  // no players
    EXPECT_EQ(counted->updates, 2);
    EXPECT_EQ(scene->getOBjectById(8), nullptr);
    EXPECT_TRUE(net->clientMessageSender->tcpBroadcastBuffer_.empty());
}

// Names the two sides of every response of the frame's collision step, "A>B" for A's response to B.
std::map<const CollisionObject*, std::string>& names() {
    static auto* n = new std::map<const CollisionObject*, std::string>;
    return *n;
}
std::vector<std::string>& responses() {
    static auto* r = new std::vector<std::string>;
    return *r;
}
void record(const CollisionObject* self, const CollisionObject* other) {
    responses().push_back(names()[self] + ">" + names()[other]);
}

// A player and a shot that note each of their responses and then respond as the game's do.
struct NotedPlayer : Player {
    explicit NotedPlayer(uint64_t id) : Player(id, Team::Red, 100) {}
    void collisionResponse(CollisionObject* other) override {
        record(this, other);
        Player::collisionResponse(other);
    }
};
struct NotedShot : Projectile {
    explicit NotedShot(uint64_t id) : Projectile(id) { shooterID = 0x900000001ULL; }
    void collisionResponse(CollisionObject* other) override {
        record(this, other);
        Projectile::collisionResponse(other);
    }
};

// Players A and B overlap, so do shots S and T; player C and shot U overlap, far from the others.
// Players and shots meet in every frame; shots meet shots and players meet players (each one also
// itself, as a list meets itself) only with the option collide-all.
TEST_F(MainLoopFrameTest, CollideAllAddsShotAgainstShotAndPlayerAgainstPlayer) {
    const std::vector<std::string> always = {"C>U", "U>C"};
    const std::vector<std::string> collideAllOnly = {"A>A", "A>A", "A>B", "A>B", "B>A", "B>A", "B>B", "B>B",
                                                     "C>C", "C>C", "S>S", "S>S", "S>T", "S>T", "T>S", "T>S",
                                                     "T>T", "T>T", "U>U", "U>U"};
    SceneGraph* scene = SceneGraph::getInstance();
    for (bool collideAll : {false, true}) {
        SCOPED_TRACE(collideAll ? "collide-all" : "default");
        shouldCollideAllObjects = collideAll;
        const struct {
            const char* name;
            bool player;
            Vector3 at;
        } objects[] = {{"A", true, {100, 0, 0}},  {"B", true, {101, 0, 0}},   {"C", true, {300, 0, 0}},
                       {"S", false, {200, 0, 0}}, {"T", false, {200.5f, 0, 0}}, {"U", false, {300, 0, 1}}};
        uint64_t id = collideAll ? 0x100000100ULL : 0x100000001ULL;
        for (const auto& o : objects) {
            CollisionObject* object = o.player ? static_cast<CollisionObject*>(new NotedPlayer(id++))
                                               : static_cast<CollisionObject*>(new NotedShot(id++));
            object->position = o.at;
            names()[object] = o.name;
            scene->attach(object);
        }
        responses().clear();
        fakeMs += 34;
        mainLoop();

        std::vector<std::string> expected = always;
        if (collideAll)
            expected.insert(expected.end(), collideAllOnly.begin(), collideAllOnly.end());
        std::sort(expected.begin(), expected.end());
        std::sort(responses().begin(), responses().end());
        EXPECT_EQ(responses(), expected);
        for (SceneGraphType::SceneGraphType kind : {SceneGraphType::Player, SceneGraphType::Projectile})
            for (Transform* t : *scene->getListOfType(kind))
                scene->addToRemoveList(t);
        scene->applyRemoveList();
    }
    shouldCollideAllObjects = false;
}

TEST(MainLoopBandwidth, UsesTheLargestUnitThatApplies) {
    const struct {
        float bw;
        const char* text;
    } cases[] = {{0, "0B"},          {1000, "1000B"},        {1023, "1023B"},     {1024, "1KB"},
                 {1536, "1.5KB"},    {1048576, "1MB"},       {3221225472.0f, "3GB"}, {1234567, "1.17737MB"}};
    for (const auto& c : cases)
        EXPECT_EQ(writeOutBandwidth(c.bw, true), c.text) << c.bw;
}

}  // namespace
