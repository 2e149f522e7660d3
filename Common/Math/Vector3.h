#pragma once

#include <string>

// The scalar of all math types.
typedef float Real_t;

// A point or direction in space. `*` between two vectors is the dot product; `<` and `>` hold only
// when they hold for all three components, so they are not an ordering.
class Vector3 {
public:
    Real_t x, y, z;

    Vector3();
    Vector3(Real_t x, Real_t y, Real_t z);

    Vector3 operator+(const Vector3& v) const;
    Vector3 operator-(const Vector3& v) const;
    Vector3 operator-() const;
    Real_t operator*(const Vector3& v) const;  // dot product
    Vector3 operator*(const Real_t& s) const;
    Vector3& operator+=(const Vector3& v);
    Vector3& operator-=(const Vector3& v);
    Vector3& operator*=(const Real_t& s);

    // x, y, z for 0, 1, 2; any other index prints a complaint and yields 0.
    Real_t operator[](unsigned int i) const;

    bool operator==(const Vector3& v) const;
    bool operator<(const Vector3& v) const;
    bool operator>(const Vector3& v) const;

    Real_t length() const;
    Real_t lengthSquared() const;
    Real_t distance(const Vector3& v) const;
    Real_t distanceSquared(const Vector3& v) const;
    Real_t dotProduct(const Vector3& v) const;
    Vector3 crossProduct(const Vector3& v) const;

    // Scales the vector to length 1 unless it is (nearly) zero; returns the length before.
    Real_t normalise();

    // a + (b - a) * t; t is not clamped.
    static Vector3 lerp(const Vector3& a, const Vector3& b, float t);

    void print() const;  // "(x,y,z)" on standard output, no newline
    std::string toString() const;
};

Vector3 operator*(const Real_t& s, const Vector3& v);

// The unit normal of the triangle p1, p2, p3: (p1 - p2) x (p1 - p3), normalised.
Vector3 ComputeNormal(const Vector3& p1, const Vector3& p2, const Vector3& p3);
