#include "Common/Collision/Sphere.h"

#include "Common/Collision/LineSegment.h"

bool Sphere::collidesWith(Sphere* other) {
    Vector3 contact;
    return sphereSphere(this, other, &contact);
}

bool Sphere::collidesWith(LineSegment* segment) { return sphereLineSegment(this, segment); }

bool Sphere::sphereSphere(Sphere* first, Sphere* second, Vector3* contact) {
    float reach = first->radius + second->radius;
    if (reach * reach < first->point->distanceSquared(*second->point))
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
    float r2 = sphere->radius * sphere->radius;
    // The centre projects before the origin (this branch also takes a zero-length segment, whose
    // b is 0), beyond the end, or onto the segment.
    if (b <= 0)
        return r2 >= w * w;
    if (b >= dd)
        return r2 >= w * w - 2 * b + dd;
    return r2 >= w * w - b * b / dd;
}
