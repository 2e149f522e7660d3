#pragma once

// The geometry of the bots: small vector helpers, the course they fly, how they steer along it and
// how they aim.

#include <cmath>
#include <vector>

#include "peers/ScriptedPeer.h"
#include "tools/common/RegionConfig.h"

namespace tools {

using peers::Quat;
using peers::Vec3;

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(const Vec3& a, float s) { return Vec3{a.x * s, a.y * s, a.z * s}; }
inline float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float length(const Vec3& a) { return std::sqrt(dot(a, a)); }
// The vector scaled to length 1; the zero vector stays zero.
inline Vec3 normalized(const Vec3& a) {
    float l = length(a);
    return l > 0 ? a * (1 / l) : a;
}

// The speed the server allows a ship, and the speed of a shot relative to the ship that fires it.
const float MaxSpeed = 50;
const float ShotSpeed = 100;

// A closed course with one waypoint in each region: the point of the region nearest the middle of
// the world, kept a margin inside it, ordered by angle round the middle in the x-y plane, so that
// the leg to the next waypoint crosses into the next region.
class Course {
public:
    explicit Course(const std::vector<RegionInfo>& regions);

    size_t size() const { return waypoints_.size(); }
    const Vec3& waypoint(size_t index) const { return waypoints_.at(index % waypoints_.size()); }
    // The waypoint nearest to p: on a fresh spawn, the one of the region it is in.
    size_t nearest(const Vec3& p) const;

private:
    std::vector<Vec3> waypoints_;
};

// The rotation that turns the ship's +z (where it thrusts and fires) onto the direction.
Quat lookAlong(const Vec3& direction);

// Where to thrust to fly at the waypoint: towards the velocity that heads for it at full speed, and
// slower when close, so that a ship that can only add one unit of speed per frame makes its turns.
Vec3 steerTowards(const Vec3& position, const Vec3& velocity, const Vec3& waypoint);

// The direction in which a ship at `shooter` moving with `shooterVelocity` must fire so that its
// shot meets a target at `target` moving with `targetVelocity`, or false when the shot cannot reach
// it within `maxSeconds`.
bool aimAt(const Vec3& shooter, const Vec3& shooterVelocity, const Vec3& target, const Vec3& targetVelocity,
           float maxSeconds, Vec3& direction);

}  // namespace tools
