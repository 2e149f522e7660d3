/*
 * Gives a networked object at most one collider, a sphere or a segment, that refers to the
 * object's own position, and decides whether two such objects touch. setSphere or setLineSegment
 * sets the collider once, init removes it, and the destructor frees it. collidesWith dispatches on
 * both objects' collisionType and, for a segment, rebuilds it in the world frame for every test.
 */
#include "Common/Collision/CollisionObject.h"

#include "Common/Collision/LineSegment.h"
#include "Common/Collision/Sphere.h"

namespace {

// The test of a sphere against another object's segment. The segment is built afresh in the world
// frame: rotating the stored direction in place would add the rotation up frame after frame.
bool sphereAgainstSegmentOf(Sphere* sphere, CollisionObject* segmentOwner) {
    Vector3 worldDir = segmentOwner->orientation.rotate(segmentOwner->linesegmentDir);
    // segment refers to the local worldDir by pointer, so it must not outlive this call.
    LineSegment segment(&segmentOwner->position, &worldDir);
    return Sphere::sphereLineSegment(sphere, &segment);
}

}  // namespace

CollisionObject::CollisionObject(uint32_t serverid, uint32_t objectid)
    : NetworkObject(serverid, objectid),
      sphereCollider(nullptr),
      linesegmentCollider(nullptr),
      collisionType(CollisionType::None) {}

CollisionObject::CollisionObject(uint64_t id)
    : NetworkObject(id), sphereCollider(nullptr), linesegmentCollider(nullptr), collisionType(CollisionType::None) {}

CollisionObject::~CollisionObject() { deleteColliders(); }

void CollisionObject::collisionResponse(CollisionObject*) {}

void CollisionObject::setSphere(float radius) {
    if (collisionType != CollisionType::None)
        return;
    collisionType = CollisionType::Sphere;
    sphereCollider = new Sphere(&position, radius);
}

void CollisionObject::setLineSegment(Vector3 dir) {
    if (collisionType != CollisionType::None)
        return;
    collisionType = CollisionType::LineSegment;
    linesegmentDir = dir;
    linesegmentCollider = new LineSegment(&position, &linesegmentDir);
}

void CollisionObject::init() {
    // Deleting both pointers covers whichever collider was set; deleting a null pointer does
    // nothing, so init also works on an object that has no collider.
    deleteColliders();
    collisionType = CollisionType::None;
}

bool CollisionObject::collidesWith(CollisionObject* other) {
    bool mineIsSphere = collisionType == CollisionType::Sphere;
    bool otherIsSphere = other->collisionType == CollisionType::Sphere;
    if (mineIsSphere && otherIsSphere)
        return sphereCollider->collidesWith(other->sphereCollider);
    if (mineIsSphere && other->collisionType == CollisionType::LineSegment)
        return sphereAgainstSegmentOf(sphereCollider, other);
    if (otherIsSphere && collisionType == CollisionType::LineSegment)
        return sphereAgainstSegmentOf(other->sphereCollider, this);
    // Two segments, or any object whose type is None, end here.
    return false;
}

void CollisionObject::deleteColliders() {
    delete sphereCollider;
    delete linesegmentCollider;
    sphereCollider = nullptr;
    linesegmentCollider = nullptr;
}
