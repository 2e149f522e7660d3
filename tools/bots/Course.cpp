#include "tools/bots/Course.h"

#include <algorithm>
#include <limits>

namespace tools {

namespace {

// Keeps a waypoint this far inside its region (at most a quarter of the region's width), away from
// the borders where hand-overs happen.
const float WaypointMargin = 150;

float clampInside(float value, float low, float high) {
    float margin = std::min(WaypointMargin, (high - low) * 0.25f);
    return std::max(low + margin, std::min(value, high - margin));
}

}  // namespace

Course::Course(const std::vector<RegionInfo>& regions) {
    Vec3 low = regions.front().min, high = regions.front().max;
    for (const RegionInfo& r : regions) {
        low = Vec3{std::min(low.x, r.min.x), std::min(low.y, r.min.y), std::min(low.z, r.min.z)};
        high = Vec3{std::max(high.x, r.max.x), std::max(high.y, r.max.y), std::max(high.z, r.max.z)};
    }
    Vec3 middle = (low + high) * 0.5f;
    for (const RegionInfo& r : regions)
        waypoints_.push_back(Vec3{clampInside(middle.x, r.min.x, r.max.x), clampInside(middle.y, r.min.y, r.max.y),
                                  clampInside(middle.z, r.min.z, r.max.z)});
    auto angle = [&](const Vec3& p) { return std::atan2(p.y - middle.y, p.x - middle.x); };
    std::stable_sort(waypoints_.begin(), waypoints_.end(),
                     [&](const Vec3& a, const Vec3& b) { return angle(a) < angle(b); });
}

size_t Course::nearest(const Vec3& p) const {
    size_t best = 0;
    float bestDistance = std::numeric_limits<float>::max();
    for (size_t i = 0; i < waypoints_.size(); ++i) {
        float d = length(waypoints_[i] - p);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

Quat lookAlong(const Vec3& direction) {
    Vec3 d = normalized(direction);
    if (length(d) == 0)
        return Quat();
    // Half-way rotation from +z to d: (1 + z·d, z × d), normalised; straight back is half a turn.
    float w = 1 + d.z;
    if (w < 1e-6f)
        return Quat{0, 1, 0, 0};
    float norm = std::sqrt(w * w + d.y * d.y + d.x * d.x);
    return Quat{w / norm, -d.y / norm, d.x / norm, 0};
}

Vec3 steerTowards(const Vec3& position, const Vec3& velocity, const Vec3& waypoint) {
    Vec3 toWaypoint = waypoint - position;
    float distance = length(toWaypoint);
    float speed = std::max(10.0f, std::min(MaxSpeed, distance * 0.6f));
    Vec3 change = normalized(toWaypoint) * speed - velocity;
    // Close to the wanted velocity, keep pushing on towards the waypoint.
    return length(change) > 1 ? normalized(change) : normalized(toWaypoint);
}

bool aimAt(const Vec3& shooter, const Vec3& shooterVelocity, const Vec3& target, const Vec3& targetVelocity,
           float maxSeconds, Vec3& direction) {
    // The shot flies at shooterVelocity + ShotSpeed·d. Seen from the shooter's start, the target is
    // at r + w·t with w = its velocity less the shooter's, and the shot covers ShotSpeed·t:
    // |r + w·t| = ShotSpeed·t, a quadratic in t.
    Vec3 r = target - shooter;
    Vec3 w = targetVelocity - shooterVelocity;
    float a = dot(w, w) - ShotSpeed * ShotSpeed;
    float b = 2 * dot(r, w);
    float c = dot(r, r);
    float t = -1;
    if (std::fabs(a) < 1e-6f) {
        if (b < 0)
            t = -c / b;
    } else {
        float discriminant = b * b - 4 * a * c;
        if (discriminant < 0)
            return false;
        float root = std::sqrt(discriminant);
        float t1 = (-b - root) / (2 * a), t2 = (-b + root) / (2 * a);
        t = std::min(t1, t2) > 0 ? std::min(t1, t2) : std::max(t1, t2);
    }
    if (t <= 0 || t > maxSeconds)
        return false;
    direction = normalized(r + w * t);
    return true;
}

}  // namespace tools
