/*
 * Exercises the collision code from the geometry up: the static sphere–sphere and sphere–segment
 * tests with their boundary and non-finite cases, then CollisionObject, whose collider is placed
 * by the object's current position and orientation at each test, then CollisionHandler, which
 * pairs entries of one list with entries of another and calls collisionResponse on both sides of
 * each touching pair. Recorder logs each response into a vector owned by the fixture, so call
 * order can be compared as strings. Meddler acts once inside a response, to check that debug
 * builds abort when a response changes what the step reads.
 */
#include "Common/Collision/CollisionHandler.h"
#include "Common/Collision/CollisionObject.h"
#include "Common/Collision/LineSegment.h"
#include "Common/Collision/Sphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

// Written into the contact before each call, so a miss that leaves the contact alone can be told
// from one that writes to it; it lies far from every case's geometry.
const Vector3 untouched(-99, -99, -99);

struct SphereSphereCase {
    const char* name;
    Vector3 c1;
    float r1;
    Vector3 c2;
    float r2;
    bool hit;
    Vector3 contact;  // on the smaller sphere, facing the other; unchanged on a miss
};

TEST(SphereGeometry, SphereAgainstSphere) {
    // Touching counts: centres 5 apart and radii 4 + 1 = 5, so the distance equals the sum and is
    // a hit; the contact is on the radius-1 sphere at 5 - 1 = 4. With equal radii the second
    // sphere gives it: 3 - 2 = 1.
    const SphereSphereCase cases[] = {
        {"touching counts", {0, 0, 0}, 4, {5, 0, 0}, 1, true, {4, 0, 0}},
        {"just apart", {0, 0, 0}, 4, {5.0001f, 0, 0}, 1, false, untouched},
        {"second larger: contact on the first", {0, 0, 0}, 1, {0, 5, 0}, 4, true, {0, 1, 0}},
        {"equal radii: contact on the second", {0, 0, 0}, 2, {3, 0, 0}, 2, true, {1, 0, 0}},
        {"same centre", {7, 7, 7}, 1, {7, 7, 7}, 1, true, {7, 7, 7}},
        {"diagonal miss", {0, 0, 0}, 1, {2, 2, 0}, 1, false, untouched},
    };
    for (const SphereSphereCase& c : cases) {
        // Sphere is built from a pointer to its centre, so the const case vectors are copied into
        // locals that live through this iteration.
        Vector3 p1 = c.c1, p2 = c.c2;
        Sphere s1(&p1, c.r1), s2(&p2, c.r2);
        Vector3 contact = untouched;
        EXPECT_EQ(Sphere::sphereSphere(&s1, &s2, &contact), c.hit) << c.name;
        EXPECT_NEAR(contact.x, c.contact.x, 1e-5) << c.name;
        EXPECT_NEAR(contact.y, c.contact.y, 1e-5) << c.name;
        EXPECT_NEAR(contact.z, c.contact.z, 1e-5) << c.name;
        // Both argument orders of collidesWith must agree with the static test.
        EXPECT_EQ(s1.collidesWith(&s2), c.hit) << c.name;
        EXPECT_EQ(s2.collidesWith(&s1), c.hit) << c.name;
    }
}

struct SegmentCase {
    const char* name;
    Vector3 direction;
    Vector3 centre;  // of a sphere of radius 1; the segment starts at the origin
    bool hit;
};

TEST(SphereGeometry, SphereAgainstSegment) {
    const Vector3 along(10, 0, 0);
    // The segment runs from the origin to origin + direction, here x = 10. Touching the end:
    // centre 11 is 1 from x = 10, equal to the radius, so a hit; at 11.01 the gap is 1.01. A
    // zero-length segment is the origin point, 0.5 or 1.5 from the centre.
    const SegmentCase cases[] = {
        {"2 from the line", along, {0, 2, 0}, false},
        {"1.5 behind the origin", along, {-1.5f, 0, 0}, false},
        {"touching the origin from behind", along, {-1, 0, 0}, true},
        {"0.5 past the end", along, {10.5f, 0, 0}, true},
        {"touching the end", along, {11, 0, 0}, true},
        {"just past the end", along, {11.01f, 0, 0}, false},
        {"touching the side", along, {5, 1, 0}, true},
        {"just off the side", along, {5, 1.01f, 0}, false},
        {"zero-length segment, inside", {0, 0, 0}, {0.5f, 0, 0}, true},
        {"zero-length segment, outside", {0, 0, 0}, {1.5f, 0, 0}, false},
    };
    for (const SegmentCase& c : cases) {
        Vector3 origin(0, 0, 0), direction = c.direction, centre = c.centre;
        // Built from pointers to the locals, so the locals must outlive the segment and sphere.
        LineSegment segment(&origin, &direction);
        Sphere sphere(&centre, 1);
        EXPECT_EQ(Sphere::sphereLineSegment(&sphere, &segment), c.hit) << c.name;
        EXPECT_EQ(sphere.collidesWith(&segment), c.hit) << c.name;
        EXPECT_EQ(segment.collidesWith(&sphere), c.hit) << c.name;
    }
}

// A value that is not finite, in a position, a radius or a segment's direction, never makes a hit:
// a region whose corner reads "nan" would otherwise spawn players that every shot hits. Each case
// spoils values of a pair that touches without them.
TEST(SphereGeometry, NonFiniteValuesNeverHit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Vector3 centre;  // of the sphere tested against the other sphere and against the segment
        float radius;
        Vector3 otherCentre;  // of the other sphere, and the segment's origin
        float otherRadius;
        Vector3 direction;  // of the segment
        bool spheresHit;
        bool segmentHit;
    };
    const Vector3 near(1.5f, 0, 0), origin(0, 0, 0), along(10, 0, 0);
    // The unspoilt pair: centres 1.5 apart against radii summing to 2, and the segment passes
    // through the first sphere. A minus-infinite other radius spoils only the sphere pair, since
    // the segment uses only the other's centre; spoilt directions touch only the segment, so the
    // spheres still hit.
    const Case cases[] = {
        {"nothing spoilt", near, 1, origin, 1, along, true, true},
        {"centre NaN", {nan, 0, 0}, 1, origin, 1, along, false, false},
        {"both centres NaN", {0, nan, 0}, 1, {0, nan, 0}, 1, along, false, false},
        {"centre infinite", {inf, 0, 0}, 1, origin, 1, along, false, false},
        {"centre minus infinite", {-inf, 0, 0}, 1, origin, 1, along, false, false},
        {"radius NaN", near, nan, origin, 1, along, false, false},
        {"radius infinite", near, inf, origin, 1, along, false, false},
        {"other radius minus infinite", near, 1, origin, -inf, along, false, true},
        {"origin NaN", near, 1, {0, 0, nan}, 1, along, false, false},
        {"direction NaN", near, 1, origin, 1, {nan, 0, 0}, true, false},
        {"direction infinite", near, 1, origin, 1, {inf, 0, 0}, true, false},
    };
    for (const Case& c : cases) {
        Vector3 centre = c.centre, otherCentre = c.otherCentre, direction = c.direction;
        Sphere sphere(&centre, c.radius), other(&otherCentre, c.otherRadius);
        // The segment starts at the other sphere's centre, so spoiling that centre spoils the
        // segment's origin too.
        LineSegment segment(&otherCentre, &direction);
        Vector3 contact = untouched;
        EXPECT_EQ(Sphere::sphereSphere(&sphere, &other, &contact), c.spheresHit) << c.name;
        // Reuses the same contact, so a miss in either argument order must leave it at untouched.
        EXPECT_EQ(Sphere::sphereSphere(&other, &sphere, &contact), c.spheresHit) << c.name;
        if (!c.spheresHit) {
            EXPECT_EQ(contact, untouched) << c.name;
        }
        EXPECT_EQ(Sphere::sphereLineSegment(&sphere, &segment), c.segmentHit) << c.name;
    }
}

// Radii 4 and 1 reach 5: b at x = 5 touches, at y = 5.5 it misses, then moving a to y = 1 leaves a
// gap of 4.5 and they touch again, so each test reads the current positions.
TEST(CollisionObjectTest, CollidersFollowTheirObject) {
    CollisionObject a(1ULL), b(2ULL);
    a.setSphere(4);
    b.setSphere(1);
    b.position = Vector3(5, 0, 0);
    EXPECT_TRUE(a.collidesWith(&b));
    b.position = Vector3(0, 5.5f, 0);
    EXPECT_FALSE(a.collidesWith(&b));
    a.position = Vector3(0, 1, 0);
    EXPECT_TRUE(a.collidesWith(&b));
}

// Later setSphere and setLineSegment calls are ignored once a collider exists: with radius 1
// against b's radius 1, the reach is 2, short of b at 5.
TEST(CollisionObjectTest, TheFirstColliderStays) {
    CollisionObject a(1ULL), b(2ULL);
    a.setSphere(1);
    a.setSphere(10);
    a.setLineSegment(Vector3(100, 0, 0));
    EXPECT_EQ(a.collisionType, CollisionType::Sphere);
    EXPECT_FLOAT_EQ(a.sphereCollider->radius, 1);
    EXPECT_EQ(a.linesegmentCollider, nullptr);
    b.setSphere(1);
    b.position = Vector3(5, 0, 0);
    EXPECT_FALSE(a.collidesWith(&b));  // a radius of 10 or a segment would reach b

    CollisionObject s(3ULL);
    s.setLineSegment(Vector3(1, 0, 0));
    s.setSphere(50);
    EXPECT_EQ(s.collisionType, CollisionType::LineSegment);
    EXPECT_EQ(s.sphereCollider, nullptr);
}

// An object with no collider never collides, and neither does a segment with a segment, even
// overlapping or with itself; a sphere still collides with a segment and with itself.
TEST(CollisionObjectTest, PairsWithoutTwoUsableCollidersNeverCollide) {
    CollisionObject bare(1ULL), sphere(2ULL), segment1(3ULL), segment2(4ULL);
    sphere.setSphere(5);
    segment1.setLineSegment(Vector3(1, 0, 0));
    segment2.setLineSegment(Vector3(0, 1, 0));
    // All at the origin, overlapping wherever a test exists.
    EXPECT_FALSE(bare.collidesWith(&sphere));
    EXPECT_FALSE(sphere.collidesWith(&bare));
    EXPECT_FALSE(bare.collidesWith(&bare));
    EXPECT_FALSE(segment1.collidesWith(&segment2));
    EXPECT_FALSE(segment1.collidesWith(&segment1));
    EXPECT_TRUE(sphere.collidesWith(&segment1));
    EXPECT_TRUE(sphere.collidesWith(&sphere));
}

// The stored direction (10, 0, 0) turned a quarter about y ends at z = -10, touching the sphere
// there; unturned it would reach the sphere at x = 10. Three rounds and the final check show the
// turn is applied to a copy, never accumulated into linesegmentDir.
TEST(CollisionObjectTest, ASegmentIsTurnedByItsOwnersOrientationAfreshForEachTest) {
    CollisionObject segment(1ULL), ahead(2ULL), behind(3ULL);
    segment.setLineSegment(Vector3(10, 0, 0));
    // 90 degrees about y turns local +x into world -z.
    segment.orientation = Quaternion::FromAxisAngle(static_cast<float>(M_PI / 2), Vector3(0, 1, 0));
    ahead.setSphere(1);
    ahead.position = Vector3(0, 0, -10);
    behind.setSphere(1);
    behind.position = Vector3(10, 0, 0);
    for (int round = 0; round < 3; round++) {
        EXPECT_TRUE(segment.collidesWith(&ahead)) << round;
        EXPECT_TRUE(ahead.collidesWith(&segment)) << round;
        EXPECT_FALSE(segment.collidesWith(&behind)) << round;
        EXPECT_FALSE(behind.collidesWith(&segment)) << round;
    }
    EXPECT_EQ(segment.linesegmentDir, Vector3(10, 0, 0));
}

// Writes "self>other" into a shared log for each response.
class Recorder : public CollisionObject {
public:
    // Every Recorder is a radius-1 sphere at the origin, so any two touch until a case moves one.
    Recorder(uint64_t id, std::string name, std::vector<std::string>* log) : CollisionObject(id), name(name), log(log) {
        setSphere(1);
    }
    void collisionResponse(CollisionObject* other) override {
        // Assumes the other object is a Recorder, which holds for every list in these fixtures.
        log->push_back(name + ">" + static_cast<Recorder*>(other)->name);
    }
    std::string name;
    std::vector<std::string>* log;
};

class CollisionHandlerTest : public ::testing::Test {
protected:
    std::vector<std::string> log;
    Recorder a{1, "A", &log}, b{2, "B", &log}, x{3, "X", &log}, y{4, "Y", &log};
};

// For each entry of the first list, in order, each entry of the second: the first list's object
// responds first, then the second's.
TEST_F(CollisionHandlerTest, BothSidesRespondOuterListFirstInListOrder) {
    std::list<Transform*> first{&a, &b}, second{&x, &y};
    CollisionHandler::handleCollissionsBetween(&first, &second);
    EXPECT_EQ(log, (std::vector<std::string>{"A>X", "X>A", "A>Y", "Y>A", "B>X", "X>B", "B>Y", "Y>B"}));
}

TEST_F(CollisionHandlerTest, OnlyTouchingPairsRespond) {
    // B at z = 1 and Y at z = 2.5 are 1.5 apart, within the radius sum of 2; A at the origin is
    // 2.5 from Y and misses. The null entry in the second list is skipped.
    y.position = Vector3(0, 0, 2.5f);  // touches B only
    b.position = Vector3(0, 0, 1);
    std::list<Transform*> first{&a, &b}, second{&x, nullptr, &y};
    CollisionHandler::handleCollissionsBetween(&first, &second);
    EXPECT_EQ(log, (std::vector<std::string>{"A>X", "X>A", "B>X", "X>B", "B>Y", "Y>B"}));
}

// A null or empty list on either side yields no pairs and no responses.
TEST_F(CollisionHandlerTest, MissingOrEmptyListsGiveNoCalls) {
    std::list<Transform*> some{&a, &b}, none;
    CollisionHandler::handleCollissionsBetween(nullptr, &some);
    CollisionHandler::handleCollissionsBetween(&some, nullptr);
    CollisionHandler::handleCollissionsBetween(&none, &some);
    CollisionHandler::handleCollissionsBetween(&some, &none);
    EXPECT_TRUE(log.empty());
}

// With one list on both sides, each object meets itself, both of its responses logged as A>A, and
// each other pair appears twice, once in each order.
TEST_F(CollisionHandlerTest, OneListTwiceGivesSelfPairsAndBothOrders) {
    std::list<Transform*> both{&a, &b};
    CollisionHandler::handleCollissionsBetween(&both, &both);
    EXPECT_EQ(log, (std::vector<std::string>{"A>A", "A>A", "A>B", "B>A", "B>A", "A>B", "B>B", "B>B"}));
}

// The collision step reads its lists and the colliders' places once, so a response must leave
// them alone; debug builds stop at an assertion when one does not. Each misbehaviour below happens
// once, in the first response of a touching pair, in small lists (nested loops) and in long ones
// (sweep).
class Meddler : public CollisionObject {
public:
    // A radius-1 sphere whose action, if any, runs inside its first response.
    Meddler(uint64_t id, std::function<void(Meddler*, CollisionObject*)> act) : CollisionObject(id), act(act) {
        setSphere(1);
    }
    void collisionResponse(CollisionObject* other) override {
        if (act)
            act(this, other);
        // Cleared after the first call, so each misbehaviour happens once however many pairs
        // touch.
        act = nullptr;
    }
    std::function<void(Meddler*, CollisionObject*)> act;
};

TEST(CollisionHandlerDeathTest, AResponseThatChangesWhatTheStepReadsTripsTheCheck) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled in debug builds only";
#endif
    std::list<Transform*> others;
    struct Case {
        const char* name;
        std::function<void(Meddler*, CollisionObject*)> act;
        bool trips;
    };
    // Velocity is not among what the step reads, so changing it must not trip the check; every
    // other case changes a position, orientation, collider or one of the lists.
    const Case cases[] = {
        {"changes its velocity", [](Meddler* self, CollisionObject*) { self->velocity = Vector3(5, 0, 0); }, false},
        {"moves itself", [](Meddler* self, CollisionObject*) { self->position.x += 100; }, true},
        {"moves the other", [](Meddler*, CollisionObject* other) { other->position.y -= 3; }, true},
        {"turns itself", [](Meddler* self, CollisionObject*) { self->orientation = Quaternion(0, 1, 0, 0); }, true},
        {"grows", [](Meddler* self, CollisionObject*) { self->sphereCollider->radius = 50; }, true},
        {"drops its collider", [](Meddler* self, CollisionObject*) { self->init(); }, true},
        {"adds to a list", [&others](Meddler* self, CollisionObject*) { others.push_back(self); }, true},
        {"takes from a list", [&others](Meddler*, CollisionObject*) { others.pop_front(); }, true},
    };
    for (const Case& c : cases) {
        for (size_t count : {2, 40}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << count << " in each list");
            std::vector<std::unique_ptr<CollisionObject>> objects;
            std::list<Transform*> meddlers;
            others.clear();
            // Pair i sits at x = 10i, with the Meddler 1 above its partner: a gap of 1 against a
            // reach of 2 touches, while neighbouring pairs, 10 apart, do not. Only the middle
            // pair's Meddler gets the action.
            for (size_t i = 0; i < count; i++) {
                objects.push_back(std::make_unique<CollisionObject>(100 + i));
                objects.back()->setSphere(1);
                objects.back()->position = Vector3(10.0f * i, 0, 0);
                others.push_back(objects.back().get());
                objects.push_back(std::make_unique<Meddler>(200 + i, i == count / 2 ? c.act : nullptr));
                objects.back()->position = Vector3(10.0f * i, 1, 0);
                meddlers.push_back(objects.back().get());
            }
            // EXPECT_DEATH runs the statement in a child process, so the fresh objects of each
            // iteration are rebuilt anyway.
            auto collide = [&] { CollisionHandler::handleCollissionsBetween(&meddlers, &others); };
            if (c.trips) {
                EXPECT_DEATH(collide(), "a collision response moved an object, changed a collider or changed a list");
            } else {
                collide();
            }
        }
    }
}

}  // namespace
