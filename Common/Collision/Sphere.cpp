#include "Common/Collision/Sphere.h"

#include <cmath>

#include "Common/Collision/LineSegment.h"

namespace {

// Whether something at that squared distance lies within reach. A distance or reach that is not
// finite (a NaN or infinite position, radius or direction) is never a hit: written as a plain
// comparison, every test with a NaN in it would come out as a hit.
bool within(float distanceSquared, float reach) {
    return std::isfinite(distanceSquared) && std::isfinite(reach) && distanceSquared <= reach * reach;
}

}  // namespace

bool Sphere::collidesWith(Sphere* other) {
    Vector3 contact;
    return sphereSphere(this, other, &contact);
}

bool Sphere::collidesWith(LineSegment* segment) { return sphereLineSegment(this, segment); }

bool Sphere::sphereSphere(Sphere* first, Sphere* second, Vector3* contact) {
    if (!within(first->point->distanceSquared(*second->point), first->radius + second->radius))
        return false;
    Vector3 towardsSecond = *second->point - *first->point;
    towardsSecond.normalise();
    if (second->radius > first->radius)
        *contact = *first->point + towardsSecond * first->radius;
    else
        *contact = *second->point - towardsSecond * second->radius;
    return true;
}

bool Sphere::sphereLineSegment(Sphere* sphere, LineSegment* segment) {
    Vector3 w = *sphere->point - *segment->origin;
    const Vector3& d = *segment->direction;
    float b = w * d;
    float dd = d * d;
    // The squared distance to the origin when the centre projects before it (this branch also takes
    // a zero-length segment, whose b is 0), to the end point when it projects beyond it, and else to
    // the line.
    float distanceSquared;
    if (b <= 0)
        distanceSquared = w * w;
    else if (b >= dd)
        distanceSquared = w * w - 2 * b + dd;
    else
        distanceSquared = w * w - b * b / dd;
    return within(distanceSquared, sphere->radius);
}
