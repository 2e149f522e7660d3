#pragma once

#include "Common/Math/Vector3.h"

struct LineSegment;

// A sphere collider. Its centre is the owner's position, referred to rather than copied, so the
// sphere moves with the object.
struct Sphere {
    Sphere(Vector3* point, float radius) : point(point), radius(radius) {}

    bool collidesWith(Sphere* other);
    bool collidesWith(LineSegment* segment);

    // Touching counts as a hit; a distance or radius that is not finite never does. On a hit, *contact
    // is the point of the smaller sphere's surface that faces the other sphere (the second one's when
    // the radii are equal); on a miss it is untouched.
    static bool sphereSphere(Sphere* first, Sphere* second, Vector3* contact);
    // Whether the sphere reaches the segment: its distance to the nearest point of the segment is at
    // most the radius, both finite.
    static bool sphereLineSegment(Sphere* sphere, LineSegment* segment);

    Vector3* point;
    float radius;
};
