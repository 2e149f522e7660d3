#pragma once

#include "Common/Math/Vector3.h"

struct Sphere;

// A segment collider from *origin to *origin + *direction. The origin is the owner's position,
// referred to rather than copied, so the segment moves with the object.
struct LineSegment {
    LineSegment(Vector3* origin, Vector3* direction) : origin(origin), direction(direction) {}

    bool collidesWith(Sphere* sphere);

    Vector3* origin;
    Vector3* direction;
};
