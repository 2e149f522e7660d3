#pragma once

#include <cstdint>

#include "Common/GameObjects/NetworkObject.h"

struct Sphere;
struct LineSegment;

namespace CollisionType {
enum CollisionType { None = 0, Sphere = 1, LineSegment = 2 };
}

// A network object that can collide: at most one collider, a sphere or a line segment, anchored at
// the object's position, and a response that the collision step calls for every touching pair.
// The collider is set once, by the kind's initialisation, and deleted with the object.
class CollisionObject : public NetworkObject {
public:
    CollisionObject(uint32_t serverid, uint32_t objectid);
    explicit CollisionObject(uint64_t id);
    ~CollisionObject() override;

    // What this object does when it touches `other`; nothing here.
    virtual void collisionResponse(CollisionObject* other);

    // Each sets its collider only while the object has none; the first collider set stays.
    void setSphere(float radius);
    // `dir` is the segment's direction and length in the object's own frame.
    void setLineSegment(Vector3 dir);

    // Drops the collider, back to none.
    void init();

    // Sphere against sphere, or sphere against segment in either order; anything else never
    // collides. A segment is turned into the world frame by its owner's orientation for each test.
    bool collidesWith(CollisionObject* other);

    Sphere* sphereCollider;
    LineSegment* linesegmentCollider;
    Vector3 linesegmentDir;
    CollisionType::CollisionType collisionType;

private:
    void deleteColliders();
};
