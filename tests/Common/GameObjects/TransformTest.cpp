/*
 * Exercises Transform, the scene graph node. Covered are id composition, construction defaults,
 * init, velocity integration, depth-first update order, nodes attached in the middle of a walk,
 * attaching to the root, to another node or to null, and child destruction and pose operations.
 * Probe logs each update and its own deletion into a vector it does not own, so each test declares
 * the log before any probe on the stack. Spawner attaches to the SceneGraph singleton during its
 * update, and several tests rely on that singleton starting out empty.
 */
#include "Common/GameObjects/Transform.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Common/Scene/SceneGraph.h"
#include "support/TestSupport.h"

namespace {

// Diagnostic lines without their "id:..:[clock] " prefix.
std::string withoutPrefixes(const std::string& text) {
    // Strips the "id:<hex>:[<digits>] " prefix so tests compare only the message text.
    return std::regex_replace(text, std::regex("id:[0-9a-f]+:\\[[0-9]+\\] "), "");
}

// A node that records its updates and its deletion in a shared log.
class Probe : public Transform {
public:
    Probe(uint64_t id, std::string name, std::vector<std::string>* log) : Transform(id), name(std::move(name)), log(log) {}
    ~Probe() override { log->push_back("delete " + name); }
    void realUpdate(float dt) override {
        // The name is logged before the base update runs, so the log records the order in which
        // nodes are visited.
        log->push_back(name);
        Transform::realUpdate(dt);
    }
    std::string name;
    std::vector<std::string>* log;
};

// The id is server × 2^32 + counter. For example, 5/7 gives 21474836480 + 7 = 21474836487. The
// 0x80000000 row shows the high bit is not sign-extended.
TEST(Transform, ObjectIdsPutTheServerIdInTheHighHalf) {
    const struct {
        uint32_t server, counter;
        uint64_t id;
    } cases[] = {
        {5, 7, 5ull * 4294967296ull + 7},
        {1, 0, 0x100000000ull},
        {0, 0, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
        {0x80000000u, 1, 0x8000000000000001ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.server << "/" << c.counter);
        EXPECT_EQ(Transform(c.server, c.counter).id, c.id);
        EXPECT_EQ(Transform(c.id).id, c.id);  // an id from a peer is kept as it is
    }
}

TEST(Transform, ConstructionGivesAnUnattachedNodeOfUnknownKind) {
    Transform t(3, 4);
    EXPECT_EQ(t.type, SceneGraphType::Undefined);
    EXPECT_EQ(t.getType(), SceneGraphType::Undefined);
    EXPECT_TRUE(t.curScale == Vector3(1, 1, 1));
    EXPECT_TRUE(t.position == Vector3(0, 0, 0));
    EXPECT_TRUE(t.velocity == Vector3(0, 0, 0));
    EXPECT_TRUE(t.orientation == Quaternion());
    EXPECT_EQ(t.parent, nullptr);
    EXPECT_TRUE(t.children.empty());
}

// other is a stack object, so this also shows that init drops the links without deleting what they
// point to.
TEST(Transform, InitResetsTreeKindAndScaleButKeepsIdAndPose) {
    Transform t(9);
    Transform other(10);
    t.type = SceneGraphType::Projectile;
    t.parent = &other;
    t.children.push_back(&other);
    t.curScale = Vector3(2, 2, 2);
    t.position = Vector3(1, 2, 3);
    t.velocity = Vector3(4, 5, 6);
    t.orientation = Quaternion(0, 1, 0, 0);
    t.init();
    EXPECT_EQ(t.type, SceneGraphType::Undefined);
    EXPECT_EQ(t.parent, nullptr);
    EXPECT_TRUE(t.children.empty());
    EXPECT_TRUE(t.curScale == Vector3(1, 1, 1));
    EXPECT_EQ(t.id, 9u);
    EXPECT_TRUE(t.position == Vector3(1, 2, 3));
    EXPECT_TRUE(t.velocity == Vector3(4, 5, 6));
    EXPECT_TRUE(t.orientation == Quaternion(0, 1, 0, 0));
}

TEST(Transform, UpdateMovesByVelocityTimesDt) {
    const struct {
        Vector3 start, velocity;
        float dt;
        // The position moves by velocity × dt. For example, (0,0,0) + (-4,8,0.5) × 0.25 =
        // (-1,2,0.125). A zero dt or a zero velocity leaves the position where it was.
        Vector3 end;
    } cases[] = {
        {Vector3(1, 1, 1), Vector3(2, 0, 0), 0.5f, Vector3(2, 1, 1)},
        {Vector3(0, 0, 0), Vector3(-4, 8, 0.5f), 0.25f, Vector3(-1, 2, 0.125f)},
        {Vector3(3, 3, 3), Vector3(100, 100, 100), 0, Vector3(3, 3, 3)},
        {Vector3(3, 3, 3), Vector3(0, 0, 0), 10, Vector3(3, 3, 3)},
    };
    for (const auto& c : cases) {
        Transform t(1);
        t.position = c.start;
        t.velocity = c.velocity;
        t.update(c.dt);
        EXPECT_TRUE(t.position == c.end) << t.position.toString();
        EXPECT_TRUE(t.velocity == c.velocity);
    }
}

TEST(Transform, UpdateRunsTheNodeThenItsChildrenDepthFirstInAttachOrder) {
    std::vector<std::string> log;
    testsupport::StdoutCapture out;  // attaching below a non-root node warns; not the point here
    Probe top(1, "top", &log);
    Probe* a = new Probe(2, "a", &log);
    Probe* b = new Probe(3, "b", &log);
    Probe* a1 = new Probe(4, "a1", &log);
    Probe* a2 = new Probe(5, "a2", &log);
    top.attach(a);
    top.attach(b);
    a->attach(a1);
    a->attach(a2);
    a1->velocity = Vector3(0, 2, 0);
    top.update(0.5f);
    // Each node is visited before its children, and children in attach order. a1 moved 2 × 0.5 = 1
    // along y, so children are integrated too.
    EXPECT_EQ(log, (std::vector<std::string>{"top", "a", "a1", "a2", "b"}));
    EXPECT_TRUE(a1->position == Vector3(0, 1, 0));
    // top lives on the stack, so its heap children are deleted here. Reading out.text() drains the
    // captured warnings.
    top.destroyChildren();
    out.text();
}

// A node that, in its first update, attaches a new node to the scene graph root, as a player does
// when it fires a projectile during the root's walk over its children.
class Spawner : public Probe {
public:
    using Probe::Probe;
    void realUpdate(float dt) override {
        Probe::realUpdate(dt);
        // The null check makes each Spawner create only one node over its lifetime.
        if (spawned == nullptr) {
            spawned = new Probe(100, "shot", log);
            spawned->velocity = Vector3(10, 0, 0);
            // The root is walking its children at this point, and the new node is appended after
            // "after".
            SceneGraph::getInstance()->attach(spawned);
        }
    }
    Probe* spawned = nullptr;
};

TEST(Transform, NodesAttachedDuringTheWalkAreUpdatedInTheSameWalk) {
    std::vector<std::string> log;
    SceneGraph* root = SceneGraph::getInstance();
    Spawner* shooter = new Spawner(1, "shooter", &log);
    root->attach(shooter);
    root->attach(new Probe(2, "after", &log));

    root->update(0.1f);
    // The spawned node is reached later in the same walk and moves 10 × 0.1 = 1 along x.
    EXPECT_EQ(log, (std::vector<std::string>{"shooter", "after", "shot"}));
    ASSERT_NE(shooter->spawned, nullptr);
    EXPECT_TRUE(shooter->spawned->position == Vector3(1, 0, 0));  // moved once, in this frame

    log.clear();
    root->update(0.1f);
    EXPECT_EQ(log, (std::vector<std::string>{"shooter", "after", "shot"}));  // each exactly once per walk
}

TEST(Transform, AttachToTheRootRegistersTheObjectSilently) {
    std::vector<std::string> log;
    SceneGraph* root = SceneGraph::getInstance();
    Probe* p = new Probe(0x500000007ull, "p", &log);
    // The type is set before attaching, and the node then appears in the Projectile list.
    p->type = SceneGraphType::Projectile;
    testsupport::StdoutCapture out;
    root->attach(p);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(p->parent, root);
    EXPECT_EQ(root->children.back(), p);
    EXPECT_EQ(root->getOBjectById(0x500000007ll), p);
    ASSERT_NE(root->getListOfType(SceneGraphType::Projectile), nullptr);
    EXPECT_EQ(root->getListOfType(SceneGraphType::Projectile)->back(), p);
}

TEST(Transform, AttachToAnotherNodeWarnsAndStillRegistersWithTheRoot) {
    std::vector<std::string> log;
    SceneGraph* root = SceneGraph::getInstance();
    Probe* holder = new Probe(1, "holder", &log);
    root->attach(holder);
    Probe* p = new Probe(2, "p", &log);
    p->type = SceneGraphType::Player;

    testsupport::StdoutCapture out;
    holder->attach(p);
    EXPECT_EQ(withoutPrefixes(out.text()), "Attaching transform to other transform.. not the scenegraph\n");
    EXPECT_EQ(p->parent, holder);
    EXPECT_EQ(holder->children, std::list<Transform*>{p});
    // The root's child list holds only holder, but p is still found by id and in the Player list.
    EXPECT_EQ(root->children, std::list<Transform*>{holder});
    EXPECT_EQ(root->getOBjectById(2), p);
    EXPECT_EQ(*root->getListOfType(SceneGraphType::Player), std::list<Transform*>{p});
}

TEST(Transform, AttachNullWarnsAndChangesNothing) {
    SceneGraph* root = SceneGraph::getInstance();
    Transform node(1);
    for (Transform* target : {static_cast<Transform*>(root), &node}) {
        testsupport::StdoutCapture out;
        target->attach(nullptr);
        EXPECT_EQ(withoutPrefixes(out.text()), "Trying to attach null transform\n");
        EXPECT_TRUE(target->children.empty());
    }
    // Both maps are expected empty, which holds only because the scene starts this test empty.
    EXPECT_TRUE(root->typeLists.empty());
    EXPECT_TRUE(root->objectIDMap.empty());
}

TEST(Transform, DestroyChildrenDeletesDepthFirst) {
    std::vector<std::string> log;
    Probe top(1, "top", &log);
    Probe* a = new Probe(20, "a", &log);
    Probe* a1 = new Probe(21, "a1", &log);
    Probe* b = new Probe(30, "b", &log);
    // Linked by hand: destroyChildren concerns only the tree, not the scene graph.
    a->children.push_back(a1);
    top.children = {a, b};

    testsupport::StdoutCapture out;
    top.destroyChildren();
    // The message for a node is printed before its children are visited, but the node is deleted
    // after them: ids come out 20, 21, 30, while deletions come out a1, a, b.
    EXPECT_EQ(withoutPrefixes(out.text()), "Destroying child 20\nDestroying child 21\nDestroying child 30\n");
    EXPECT_EQ(log, (std::vector<std::string>{"delete a1", "delete a", "delete b"}));
    EXPECT_TRUE(top.children.empty());
}

TEST(Transform, DeletingANodeLeavesItsChildrenAlive) {
    std::vector<std::string> log;
    Probe* parent = new Probe(1, "parent", &log);
    Probe* child = new Probe(2, "child", &log);
    parent->children.push_back(child);
    // Deleting a node does not delete its children, so the test deletes child itself.
    delete parent;
    EXPECT_EQ(log, std::vector<std::string>{"delete parent"});
    child->update(0);  // still a live object (the sanitizer would report otherwise)
    delete child;
}

TEST(Transform, PoseOperations) {
    Transform t(1);
    t.translate(Vector3(1, 2, 3));
    t.translate(1, 1, 1);
    // Translations add up: (1,2,3) + (1,1,1) = (2,3,4). Scales multiply per component: (2,3,4) ×
    // (0.5,1,2) = (1,3,8).
    EXPECT_TRUE(t.position == Vector3(2, 3, 4));
    t.scale(Vector3(2, 3, 4));
    t.scale(0.5f, 1, 2);
    EXPECT_TRUE(t.curScale == Vector3(1, 3, 8));

    // rotate composes on the right: orientation * q.
    const Quaternion i(0, 1, 0, 0), j(0, 0, 1, 0);
    t.orientation = i;
    t.rotate(j);
    EXPECT_TRUE(t.orientation == i * j);
    t.orientation = Quaternion();
    t.rotate(3.14159265f / 2, Vector3(0, 0, 1));
    // A quarter turn about z maps the x axis onto y through the rotation matrix.
    const Vector3 turned = t.getRotationMatrix() * Vector3(1, 0, 0);
    EXPECT_NEAR(turned.x, 0, 1e-6f);
    EXPECT_NEAR(turned.y, 1, 1e-6f);
}

}  // namespace
