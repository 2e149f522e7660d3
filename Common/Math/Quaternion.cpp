/*
 * Implements rotations as quaternions (w, x, y, z), with the identity (1, 0, 0, 0) as the default.
 * The Hamilton product composes rotations, and rotate applies one to a vector. Slerp and
 * exponentiation interpolate or repeat rotations. The axis-angle, Euler and two-vector
 * constructors build them, and toRotationMatrix converts to a matrix. Only the two-vector
 * constructor and FromEuler normalise their result, while rotate and computeW assume length 1.
 */
#include "Common/Math/Quaternion.h"

#include <cmath>
#include <cstdio>

Quaternion::Quaternion() : w(1), x(0), y(0), z(0) {}

Quaternion::Quaternion(Real_t w, Real_t x, Real_t y, Real_t z) : w(w), x(x), y(y), z(z) {}

Quaternion::Quaternion(Real_t w, const Vector3& v) : w(w), x(v.x), y(v.y), z(v.z) {}

Quaternion::Quaternion(const Vector3& a, const Vector3& b) : Quaternion(0, a.crossProduct(b)) {
    // (|a||b| + a.b, a x b) = |a||b| (1 + cos t, sin t n) is proportional to (cos t/2, sin t/2 n),
    // so after normalising it is the rotation by the angle t between a and b about their normal n.
    w = a.dotProduct(b) + std::sqrt(a.lengthSquared() * b.lengthSquared());
    // If a and b point in opposite directions, or either is zero, all four components are 0 and
    // normalise leaves them so.
    normalise();
}

Quaternion Quaternion::operator+(const Quaternion& r) const { return Quaternion(w + r.w, x + r.x, y + r.y, z + r.z); }

Quaternion Quaternion::operator-(const Quaternion& r) const { return Quaternion(w - r.w, x - r.x, y - r.y, z - r.z); }

Quaternion Quaternion::operator-() const { return Quaternion(-w, -x, -y, -z); }

Quaternion Quaternion::operator*(const Real_t& s) const { return Quaternion(w * s, x * s, y * s, z * s); }

Quaternion operator*(const Real_t& s, const Quaternion& q) { return q * s; }

// The Hamilton product, which is not commutative: for unit quaternions, (q * r).rotate(v) equals
// q.rotate(r.rotate(v)), so r is applied first.
Quaternion Quaternion::operator*(const Quaternion& r) const {
    return Quaternion(w * r.w - x * r.x - y * r.y - z * r.z,
                      w * r.x + x * r.w + y * r.z - z * r.y,
                      w * r.y - x * r.z + y * r.w + z * r.x,
                      w * r.z + x * r.y - y * r.x + z * r.w);
}

// The product is (0, v) * q, with the pure quaternion on the left; v * q below puts it on the
// right.
Quaternion Quaternion::operator*(const Vector3& v) const { return Quaternion(0, v) * *this; }

Quaternion operator*(const Vector3& v, const Quaternion& q) { return q * Quaternion(0, v); }

Vector3 Quaternion::operator+(const Vector3& v) const { return Vector3(x + v.x, y + v.y, z + v.z); }

Quaternion Quaternion::operator~() const { return negation(); }

bool Quaternion::operator==(const Quaternion& r) const { return w == r.w && x == r.x && y == r.y && z == r.z; }

bool Quaternion::operator!=(const Quaternion& r) const { return !(*this == r); }

Quaternion Quaternion::negation() const { return Quaternion(w, -x, -y, -z); }

Real_t Quaternion::length() const { return std::sqrt(lengthSquared()); }

Real_t Quaternion::lengthSquared() const { return dotProduct(*this); }

Real_t Quaternion::dotProduct(const Quaternion& r) const { return w * r.w + x * r.x + y * r.y + z * r.z; }

Real_t Quaternion::dotProduct(const Quaternion& q1, const Quaternion& q2) { return q1.dotProduct(q2); }

// Returns the length before scaling; below 1e-8 the components are left as they are.
Real_t Quaternion::normalise() {
    Real_t len = length();
    if (len > 1e-8) {
        Real_t invLen = 1.0f / len;
        w *= invLen;
        x *= invLen;
        y *= invLen;
        z *= invLen;
    }
    return len;
}

// Example: a quarter turn about z (w = z = 0.7071) has alpha = pi/4; power 2 gives scale 1.414, so
// w = 0 and z = 1, a half turn.
Quaternion Quaternion::exponentiation(int power) const {
    // Near the identity sin(alpha) is about 0 and the division below would explode. Written as a
    // negated "<" so that a NaN w also yields the identity.
    if (!(std::fabs(w) < 0.9999f))
        return Quaternion();
    Real_t alpha = std::acos(w);
    Real_t newAlpha = alpha * static_cast<Real_t>(power);
    Real_t scale = std::sin(newAlpha) / std::sin(alpha);
    return Quaternion(std::cos(newAlpha), x * scale, y * scale, z * scale);
}

Vector3 Quaternion::rotate(const Vector3& v) const {
    Vector3 u(x, y, z);
    // Uses 2w^2 - 1, which equals w^2 - |u|^2 only at length 1. Example: the quarter turn about z
    // takes (1, 0, 0) to (0, 1, 0).
    return u * (2.0f * u.dotProduct(v)) + v * (2.0f * w * w - 1.0f) + u.crossProduct(v) * (2.0f * w);
}

Quaternion Quaternion::Slerp(const Quaternion& p, const Quaternion& q, const Real_t& t) {
    const Real_t epsilon = 1e-6f;
    Real_t d = dotProduct(p, q);
    Real_t a, b;
    if (d >= epsilon) {
        if (1.0f - d > epsilon) {
            // Example: p is the identity, q is the quarter turn about z and t = 0.5, so theta =
            // pi/4 and a = b = 0.5412, giving w = 0.9239 and z = 0.3827, an eighth turn.
            Real_t theta = std::acos(d);
            Real_t invSin = 1.0f / std::sin(theta);
            a = std::sin((1.0f - t) * theta) * invSin;
            b = std::sin(t * theta) * invSin;
        } else {
            // Nearly the same rotation: sin(theta) is about 0, interpolate linearly.
            a = 1.0f - t;
            b = t;
        }
    } else {
        // Obtuse: interpolate from p towards -q (the shorter arc) and negate, which keeps q's sign
        // at t = 1 and describes the same rotations.
        if (1.0f + d > epsilon) {
            Real_t theta = std::acos(-d);
            Real_t invSin = 1.0f / std::sin(theta);
            a = std::sin((t - 1.0f) * theta) * invSin;
            b = std::sin(t * theta) * invSin;
        } else {
            a = t - 1.0f;
            b = t;
        }
    }
    return Quaternion(a * p.w + b * q.w, a * p.x + b * q.x, a * p.y + b * q.y, a * p.z + b * q.z);
}

// The axis is used as given: only a unit axis gives a unit quaternion.
Quaternion Quaternion::FromAxisAngle(Real_t angle, const Vector3& axis) {
    Real_t half = angle * 0.5f;
    return Quaternion(std::cos(half), axis * std::sin(half));
}

// Angles are in degrees. Example: pitch 180 alone gives (0, 1, 0, 0), a half turn about x; yaw and
// roll likewise act about y and z.
Quaternion Quaternion::FromEuler(Real_t pitch, Real_t yaw, Real_t roll) {
    const double degreesToRadians = 0.0174532925;
    Real_t p = static_cast<Real_t>(pitch * degreesToRadians * 0.5);
    Real_t y = static_cast<Real_t>(yaw * degreesToRadians * 0.5);
    Real_t r = static_cast<Real_t>(roll * degreesToRadians * 0.5);
    Real_t sp = std::sin(p), cp = std::cos(p);
    Real_t sy = std::sin(y), cy = std::cos(y);
    Real_t sr = std::sin(r), cr = std::cos(r);
    Quaternion result(cp * cy * cr - sp * sy * sr,
                      sp * cy * cr + cp * sy * sr,
                      cp * sy * cr - sp * cy * sr,
                      cp * cy * sr + sp * sy * cr);
    result.normalise();
    return result;
}

// Arguments go column by column; for a unit quaternion, CalcRotation maps this matrix back to it
// or to its negation, which is the same rotation.
Matrix3 Quaternion::toRotationMatrix() const {
    return Matrix3(1 - 2 * y * y - 2 * z * z, 2 * x * y + 2 * w * z, 2 * x * z - 2 * w * y,
                   2 * x * y - 2 * w * z, 1 - 2 * x * x - 2 * z * z, 2 * y * z + 2 * w * x,
                   2 * x * z + 2 * w * y, 2 * y * z - 2 * w * x, 1 - 2 * x * x - 2 * y * y);
}

// Rebuilds w from x, y and z for a unit quaternion, taking the negative root; a vector part longer
// than 1 gives 0. Example: (0.6, 0, 0) gives w = -0.8.
Real_t Quaternion::computeW() const {
    Real_t radicand = 1.0f - x * x - y * y - z * z;
    return radicand < 0.0f ? 0.0f : -std::sqrt(radicand);
}

void Quaternion::print() const { printf("(%f, %f, %f, %f)", w, x, y, z); }

std::string Quaternion::toString() const {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "(%f, %f, %f, %f)", w, x, y, z);
    return buffer;
}
