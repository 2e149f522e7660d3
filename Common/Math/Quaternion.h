#pragma once

#include <string>

#include "Common/Math/Matrix3.h"
#include "Common/Math/Vector3.h"

// A rotation: w is the scalar part, (x, y, z) the vector part. The default is the identity. The
// product is the Hamilton product; angles are radians except in FromEuler, which takes degrees.
struct Quaternion {
    Real_t w, x, y, z;

    Quaternion();
    Quaternion(Real_t w, Real_t x, Real_t y, Real_t z);
    Quaternion(Real_t w, const Vector3& v);  // (w, v) as given, no trigonometry
    // The rotation that turns the direction of a into the direction of b.
    Quaternion(const Vector3& a, const Vector3& b);

    Quaternion operator+(const Quaternion& r) const;
    Quaternion operator-(const Quaternion& r) const;
    Quaternion operator-() const;  // all four components negated
    Quaternion operator*(const Real_t& s) const;
    Quaternion operator*(const Quaternion& r) const;  // Hamilton product this (x) r
    Quaternion operator*(const Vector3& v) const;     // (0, v) (x) this: v on the LEFT
    Vector3 operator+(const Vector3& v) const;        // vector part plus v; w takes no part
    Quaternion operator~() const;                     // the conjugate, same as negation()

    bool operator==(const Quaternion& r) const;
    bool operator!=(const Quaternion& r) const;

    // The conjugate (w, -x, -y, -z), which is the inverse of a unit quaternion.
    Quaternion negation() const;

    Real_t length() const;
    Real_t lengthSquared() const;
    Real_t dotProduct(const Quaternion& r) const;
    static Real_t dotProduct(const Quaternion& q1, const Quaternion& q2);

    // Scales to length 1 unless (nearly) zero; returns the length before.
    Real_t normalise();

    // The rotation applied `power` times; the identity for rotations too small to measure.
    Quaternion exponentiation(int power) const;

    // The vector rotated by this quaternion (q v q^-1 for a unit quaternion).
    Vector3 rotate(const Vector3& v) const;

    // Interpolation from p to q along the shorter arc; the result is not normalised.
    static Quaternion Slerp(const Quaternion& p, const Quaternion& q, const Real_t& t);
    // angle in radians; the axis is used as given (not normalised).
    static Quaternion FromAxisAngle(Real_t angle, const Vector3& axis);
    // pitch, yaw, roll in DEGREES about x, y and z: Qx(pitch) (x) Qy(yaw) (x) Qz(roll).
    static Quaternion FromEuler(Real_t pitch, Real_t yaw, Real_t roll);

    Matrix3 toRotationMatrix() const;

    // The w that makes (w, x, y, z) a unit quaternion, taken negative; 0 when x, y, z are too long.
    Real_t computeW() const;

    void print() const;  // "(w, x, y, z)" on standard output, no newline
    std::string toString() const;
};

Quaternion operator*(const Real_t& s, const Quaternion& q);
// this (x) (0, v): the pure quaternion of v on the RIGHT.
Quaternion operator*(const Vector3& v, const Quaternion& q);
