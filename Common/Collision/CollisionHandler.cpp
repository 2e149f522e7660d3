#include "Common/Collision/CollisionHandler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Collision/CollisionObject.h"
#include "Common/Collision/Sphere.h"

// All pairs are tested, as the nested loops over both lists would do, but a pair is skipped when
// the boxes that hold everything its two colliders can reach do not overlap. The boxes of the l2
// objects are sorted along one axis (sort and sweep), so each l1 object meets only the l2 objects
// whose boxes overlap its own. The survivors are tested with the exact test, in l2 order, so the
// responses come out as the nested loops would call them.

namespace {

// Up to this many pairs, or this many l1 objects (two mother ships against all projectiles), the
// nested loops are cheaper than sorting the l2 objects.
const size_t SMALL_PAIR_COUNT = 256;
const size_t FEW_OUTER = 8;

// Beyond this the float arithmetic of the tests can overflow (a squared distance or dot product
// becoming infinite), and a box would no longer bound what the exact test decides, so such objects
// (NaN included) are tested against everything and the exact test alone decides.
const float TAME_LIMIT = 1e9f;

// l2 objects wider than this many times the median width are kept out of the sweep, which would
// otherwise widen every query to the widest object.
const float WIDE_FACTOR = 8;

struct Box {
    float lo[3];
    float hi[3];
};

enum class Reach { Nothing, Box, Everything };

// What an object's collider can touch, as the exact tests see it.
struct Extent {
    Reach reach;
    Box box;
};

bool isTame(const Vector3& v) {
    // Also false for NaN.
    return std::fabs(v.x) <= TAME_LIMIT && std::fabs(v.y) <= TAME_LIMIT && std::fabs(v.z) <= TAME_LIMIT;
}

float maxAbs(const Vector3& v) { return std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}); }

Extent boxAround(const Vector3& lo, const Vector3& hi, float slack) {
    return {Reach::Box, {{lo.x - slack, lo.y - slack, lo.z - slack}, {hi.x + slack, hi.y + slack, hi.z + slack}}};
}

// The slack covers more than the rounding of the tests can add to a reach: the sphere test errs by a
// few float epsilons relative to the radius sum; the segment test subtracts squares and errs by about
// 0.1 % of the segment's length plus the radius; the differences of coordinates err relative to the
// coordinates. A negative radius reaches as far as its absolute value (the tests square the radii).
Extent sphereExtent(const Sphere& sphere) {
    const Vector3& centre = *sphere.point;
    float radius = std::fabs(sphere.radius);
    if (!isTame(centre) || !(radius <= TAME_LIMIT))
        return {Reach::Everything, {}};
    return boxAround(centre, centre, radius * 1.01f + 1e-5f * maxAbs(centre) + 1e-3f);
}

// The segment as the exact test builds it: from the owner's position along its direction turned
// into the world frame.
Extent segmentExtent(const CollisionObject& owner) {
    const Vector3& origin = owner.position;
    Vector3 direction = owner.orientation.rotate(owner.linesegmentDir);
    if (!isTame(origin) || !isTame(direction))
        return {Reach::Everything, {}};
    Vector3 end = origin + direction;
    Vector3 lo(std::min(origin.x, end.x), std::min(origin.y, end.y), std::min(origin.z, end.z));
    Vector3 hi(std::max(origin.x, end.x), std::max(origin.y, end.y), std::max(origin.z, end.z));
    float length = std::fabs(direction.x) + std::fabs(direction.y) + std::fabs(direction.z);
    return boxAround(lo, hi, 0.01f * length + 1e-5f * (maxAbs(origin) + maxAbs(direction)) + 1e-3f);
}

Extent extentOf(const CollisionObject* object) {
    if (object == nullptr)
        return {Reach::Nothing, {}};
    if (object->collisionType == CollisionType::Sphere)
        return sphereExtent(*object->sphereCollider);
    if (object->collisionType == CollisionType::LineSegment)
        return segmentExtent(*object);
    return {Reach::Nothing, {}};  // without a collider nothing touches it
}

bool overlap(const Box& a, const Box& b) {
    for (int axis = 0; axis < 3; ++axis)
        if (a.hi[axis] < b.lo[axis] || b.hi[axis] < a.lo[axis])
            return false;
    return true;
}

void respondIfTouching(CollisionObject* a, CollisionObject* b) {
    if (a->collidesWith(b)) {
        a->collisionResponse(b);
        b->collisionResponse(a);
    }
}

void respondAgainstAll(CollisionObject* a, const std::vector<CollisionObject*>& others) {
    for (CollisionObject* b : others)
        if (b != nullptr)
            respondIfTouching(a, b);
}

void testAllPairs(const std::list<Transform*>& l1, const std::list<Transform*>& l2) {
    for (Transform* first : l1)
        for (Transform* second : l2)
            if (first != nullptr && second != nullptr)
                respondIfTouching(static_cast<CollisionObject*>(first), static_cast<CollisionObject*>(second));
}

// The l2 objects, indexed by their place in the list, with their boxes sorted along one axis.
class Sweep {
public:
    explicit Sweep(const std::list<Transform*>& list) {
        objects.reserve(list.size());
        extents.reserve(list.size());
        for (Transform* t : list) {
            objects.push_back(static_cast<CollisionObject*>(t));
            extents.push_back(extentOf(objects.back()));
        }
        axis = widestSpreadAxis();
        sortNarrowOnes();
    }

    const std::vector<CollisionObject*>& inListOrder() const { return objects; }

    // The indices, ascending, of the objects whose extents overlap the box.
    void collect(const Box& box, std::vector<uint32_t>& indices) const {
        indices.clear();
        for (uint32_t index : unsorted)
            if (extents[index].reach == Reach::Everything || overlap(extents[index].box, box))
                indices.push_back(index);
        // Every object in the sweep with lo >= box.lo - widest; padded against the rounding of the
        // subtraction, which must not drop an object that touches the box's edge.
        float from = box.lo[axis] - widest;
        from -= 1e-5f * (std::fabs(from) + widest);
        auto it = std::lower_bound(sorted.begin(), sorted.end(), from,
                                   [](const Entry& e, float value) { return e.lo < value; });
        for (; it != sorted.end() && it->lo <= box.hi[axis]; ++it)
            if (overlap(extents[it->index].box, box))
                indices.push_back(it->index);
        std::sort(indices.begin(), indices.end());
    }

private:
    struct Entry {
        float lo;
        uint32_t index;
    };

    int widestSpreadAxis() const {
        float lo[3] = {INFINITY, INFINITY, INFINITY};
        float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (const Extent& e : extents)
            if (e.reach == Reach::Box)
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], e.box.lo[a]);
                    hi[a] = std::max(hi[a], e.box.lo[a]);
                }
        int best = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[best] - lo[best])
                best = a;
        return best;
    }

    float width(uint32_t index) const { return extents[index].box.hi[axis] - extents[index].box.lo[axis]; }

    void sortNarrowOnes() {
        std::vector<float> widths;
        for (uint32_t i = 0; i < extents.size(); ++i)
            if (extents[i].reach == Reach::Box)
                widths.push_back(width(i));
        float wide = INFINITY;
        if (!widths.empty()) {
            std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
            wide = WIDE_FACTOR * widths[widths.size() / 2];
        }
        widest = 0;
        for (uint32_t i = 0; i < extents.size(); ++i) {
            if (extents[i].reach == Reach::Nothing)
                continue;
            if (extents[i].reach == Reach::Everything || width(i) > wide) {
                unsorted.push_back(i);
                continue;
            }
            sorted.push_back({extents[i].box.lo[axis], i});
            widest = std::max(widest, width(i));
        }
        std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.lo < b.lo; });
    }

    std::vector<CollisionObject*> objects;
    std::vector<Extent> extents;
    std::vector<Entry> sorted;       // objects of ordinary size, by the low end of their box
    std::vector<uint32_t> unsorted;  // very wide or far-out objects, in list order
    int axis;
    float widest;  // the widest box in `sorted`, along the axis
};

#ifndef NDEBUG
template <typename T>
void appendBytes(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Both lists and what each of their colliders reaches (kind, place, turn, size), as bytes: equal
// bytes mean that nothing the walk relies on has changed (and, unlike ==, NaN equals itself).
std::string colliderState(const std::list<Transform*>& l1, const std::list<Transform*>& l2) {
    std::string state;
    for (const std::list<Transform*>* list : {&l1, &l2}) {
        appendBytes(state, list->size());
        for (Transform* t : *list) {
            appendBytes(state, t);
            if (t == nullptr)
                continue;
            const CollisionObject* object = static_cast<const CollisionObject*>(t);
            appendBytes(state, object->collisionType);
            appendBytes(state, object->position);
            appendBytes(state, object->orientation);
            appendBytes(state, object->linesegmentDir);
            appendBytes(state, object->sphereCollider);
            appendBytes(state, object->linesegmentCollider);
            if (object->sphereCollider != nullptr)
                appendBytes(state, object->sphereCollider->radius);
        }
    }
    return state;
}
#endif

void respondToTouchingPairs(const std::list<Transform*>& l1, const std::list<Transform*>& l2) {
    if (l1.size() <= FEW_OUTER || l1.size() * l2.size() <= SMALL_PAIR_COUNT) {
        testAllPairs(l1, l2);
        return;
    }
    Sweep others(l2);
    std::vector<uint32_t> candidates;
    for (Transform* t : l1) {
        CollisionObject* a = static_cast<CollisionObject*>(t);
        Extent extent = extentOf(a);
        if (extent.reach == Reach::Nothing)
            continue;
        if (extent.reach == Reach::Everything) {
            respondAgainstAll(a, others.inListOrder());
            continue;
        }
        others.collect(extent.box, candidates);
        for (uint32_t index : candidates)
            respondIfTouching(a, others.inListOrder()[index]);
    }
}

}  // namespace

void CollisionHandler::handleCollissionsBetween(std::list<Transform*>* l1, std::list<Transform*>* l2) {
    if (l1 == nullptr || l2 == nullptr || l1->empty())
        return;
    // The walk takes the lists and the boxes once, at its start: it gives the responses of the
    // nested loops only while the responses leave the lists and every collider's place alone (the
    // game's responses only queue messages and removals). Debug builds check that they did, for
    // small lists too, so a response that breaks it shows in every test that collides objects.
#ifndef NDEBUG
    const std::string before = colliderState(*l1, *l2);
#endif
    respondToTouchingPairs(*l1, *l2);
    assert(colliderState(*l1, *l2) == before &&
           "a collision response moved an object, changed a collider or changed a list during the collision step");
}
