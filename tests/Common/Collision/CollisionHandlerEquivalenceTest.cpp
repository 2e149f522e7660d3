// The collision step skips pairs that cannot touch. These tests check, over random scenes, that it
// still calls exactly the responses, in exactly the order, that testing every pair in nested loops
// calls: the reference below is those loops, written out plainly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "Common/Collision/CollisionHandler.h"
#include "Common/Collision/CollisionObject.h"
#include "Common/Collision/Sphere.h"
#include "Common/Math/Quaternion.h"

namespace {

// (responding object, other object), one per call of collisionResponse.
typedef std::vector<std::pair<const CollisionObject*, const CollisionObject*>> Responses;

class Logged : public CollisionObject {
public:
    Logged(uint64_t id, Responses* log) : CollisionObject(id), log(log) {}
    void collisionResponse(CollisionObject* other) override { log->emplace_back(this, other); }
    Responses* log;
};

// Every pair of l1 (outer) and l2 (inner), both in list order.
Responses referenceResponses(const std::list<Transform*>& l1, const std::list<Transform*>& l2) {
    Responses expected;
    for (Transform* first : l1)
        for (Transform* second : l2) {
            if (first == nullptr || second == nullptr)
                continue;
            CollisionObject* a = static_cast<CollisionObject*>(first);
            CollisionObject* b = static_cast<CollisionObject*>(second);
            if (a->collidesWith(b)) {
                expected.emplace_back(a, b);
                expected.emplace_back(b, a);
            }
        }
    return expected;
}

// How the objects of one list are made.
struct Mix {
    int count;
    float radius;         // of the usual sphere (4 player, 1 projectile, 40 mother ship)
    float segmentShare;   // objects given a segment of length up to 20 instead
    float oddShare;       // objects given an odd collider or position (see oddOne)
    float nullShare;      // NULL entries
};

struct SceneShape {
    const char* name;
    float spread;   // objects lie in a cube of this edge...
    bool lattice;   // ...on whole-number points, so that many pairs touch exactly
    float sameSpotShare;  // objects put exactly on an earlier object's position
    std::vector<Mix> lists;
};

class Scene {
public:
    Scene(const SceneShape& shape, unsigned seed) : shape(shape), random(seed) {
        for (const Mix& mix : shape.lists) {
            lists.emplace_back();
            for (int i = 0; i < mix.count; ++i)
                lists.back().push_back(chance(mix.nullShare) ? nullptr : make(mix));
        }
    }

    // The handler's responses for (l1, l2) must be the reference's; returns how many there were.
    size_t compare(size_t first, size_t second) {
        std::list<Transform*>* l1 = &lists[first];
        std::list<Transform*>* l2 = &lists[second];
        Responses expected = referenceResponses(*l1, *l2);
        log.clear();
        CollisionHandler::handleCollissionsBetween(l1, l2);
        EXPECT_EQ(log.size(), expected.size()) << "lists " << first << ", " << second;
        for (size_t i = 0; i < std::min(log.size(), expected.size()); ++i)
            if (log[i] != expected[i]) {
                ADD_FAILURE() << "lists " << first << ", " << second << ": response " << i << " differs";
                break;
            }
        return expected.size();
    }

    size_t listCount() const { return lists.size(); }

private:
    bool chance(float share) { return std::uniform_real_distribution<float>(0, 1)(random) < share; }
    float coordinate() {
        float v = std::uniform_real_distribution<float>(0, shape.spread)(random);
        return shape.lattice ? std::floor(v) : v;
    }
    Vector3 point() { return Vector3(coordinate(), coordinate(), coordinate()); }

    Logged* make(const Mix& mix) {
        objects.push_back(std::make_unique<Logged>(objects.size() + 1, &log));
        Logged* object = objects.back().get();
        object->position = point();
        if (objects.size() > 1 && chance(shape.sameSpotShare))
            object->position = objects[random() % (objects.size() - 1)]->position;
        if (chance(mix.segmentShare)) {
            object->setLineSegment(Vector3(coordinate(), coordinate(), coordinate()) * (20 / shape.spread));
            Vector3 axis(coordinate() + 1, coordinate(), coordinate());
            axis.normalise();
            object->orientation = Quaternion::FromAxisAngle(coordinate(), axis);
        } else {
            object->setSphere(mix.radius);
        }
        if (chance(mix.oddShare))
            oddOne(object);
        return object;
    }

    // Colliders and positions at the limits of the arithmetic: without a collider, zero or
    // negative radius, radii and positions that are huge, infinite or NaN (the last two never hit,
    // but the step must not skip the huge ones that do).
    void oddOne(Logged* object) {
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        switch (random() % 9) {
            case 0: object->init(); break;
            case 1: setRadius(object, 0); break;
            case 2: setRadius(object, -3); break;
            case 3: setRadius(object, 1e20f); break;
            case 4: setRadius(object, inf); break;
            case 5: setRadius(object, nan); break;
            case 6: object->position.y = nan; break;
            case 7: object->position.x = inf; break;
            case 8: object->position = object->position * 1e12f; break;
        }
    }
    static void setRadius(Logged* object, float radius) {
        if (object->sphereCollider != nullptr)
            object->sphereCollider->radius = radius;
    }

    const SceneShape& shape;
    std::mt19937 random;
    Responses log;
    std::vector<std::unique_ptr<Logged>> objects;
    std::vector<std::list<Transform*>> lists;
};

// The lists of each shape are tested in every ordered pair, each list also against itself.
const SceneShape shapes[] = {
    {"the frame's lists: players, mother ships, projectiles", 60, false, 0.05f,
     {{50, 4, 0, 0, 0}, {2, 40, 0, 0, 0}, {400, 1, 0, 0, 0}}},
    {"crowded lattice: exact touches and shared spots", 12, true, 0.1f,
     {{40, 4, 0, 0, 0.05f}, {300, 1, 0, 0, 0.05f}}},
    {"segments among spheres", 40, false, 0.05f, {{60, 4, 0.3f, 0, 0}, {300, 1, 0.3f, 0, 0.02f}}},
    {"odd colliders and positions", 30, true, 0.05f, {{40, 4, 0.1f, 0.1f, 0.05f}, {200, 1, 0.1f, 0.1f, 0.05f}}},
    {"few pairs", 5, false, 0.2f, {{3, 4, 0, 0, 0}, {5, 1, 0.2f, 0.2f, 0}}},
    {"wide spread, mother ships among projectiles", 2000, false, 0.02f,
     {{100, 4, 0, 0, 0}, {600, 1, 0, 0.01f, 0}, {20, 40, 0, 0, 0}}},
};

TEST(CollisionHandlerEquivalence, SameResponsesInTheSameOrderAsAllPairs) {
    for (const SceneShape& shape : shapes) {
        size_t responses = 0;
        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(testing::Message() << shape.name << ", seed " << seed);
            Scene scene(shape, seed);
            for (size_t first = 0; first < scene.listCount(); ++first)
                for (size_t second = 0; second < scene.listCount(); ++second)
                    responses += scene.compare(first, second);
        }
        // A shape whose objects never touch would show nothing about the order of responses.
        EXPECT_GT(responses, 0u) << shape.name;
    }
}

// A large world at the scale of a busy frame: most pairs are far apart, a few touch.
TEST(CollisionHandlerEquivalence, LargeSparseWorld) {
    const SceneShape busy = {"busy", 1000, false, 0.001f, {{500, 4, 0, 0, 0}, {2, 40, 0, 0, 0}, {5000, 1, 0, 0, 0}}};
    Scene scene(busy, 42);
    EXPECT_GT(scene.compare(0, 2), 0u);
    scene.compare(1, 2);
    scene.compare(2, 2);
    scene.compare(0, 0);
}

}  // namespace
