/*
 * Implements the component-wise arithmetic, products, lengths and formatting of a three-float
 * vector, plus a triangle-normal helper. Most operators return new vectors; only the compound
 * assignments and normalise change the object in place, and length, distance and normalise all
 * build on dotProduct.
 */
#include "Common/Math/Vector3.h"

#include <cmath>
#include <cstdio>

Vector3::Vector3() : x(0), y(0), z(0) {}

Vector3::Vector3(Real_t x, Real_t y, Real_t z) : x(x), y(y), z(z) {}

Vector3 Vector3::operator+(const Vector3& v) const { return Vector3(x + v.x, y + v.y, z + v.z); }

Vector3 Vector3::operator-(const Vector3& v) const { return Vector3(x - v.x, y - v.y, z - v.z); }

Vector3 Vector3::operator-() const { return Vector3(-x, -y, -z); }

// Between two vectors this is the dot product, a scalar, not a component-wise product.
Real_t Vector3::operator*(const Vector3& v) const { return dotProduct(v); }

Vector3 Vector3::operator*(const Real_t& s) const { return Vector3(x * s, y * s, z * s); }

Vector3 operator*(const Real_t& s, const Vector3& v) { return v * s; }

Vector3& Vector3::operator+=(const Vector3& v) {
    x += v.x;
    y += v.y;
    z += v.z;
    return *this;
}

Vector3& Vector3::operator-=(const Vector3& v) {
    x -= v.x;
    y -= v.y;
    z -= v.z;
    return *this;
}

Vector3& Vector3::operator*=(const Real_t& s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
}

// An out-of-range index prints a message and yields 0, which callers cannot tell apart from a real
// zero component.
Real_t Vector3::operator[](unsigned int i) const {
    switch (i) {
    case 0:
        return x;
    case 1:
        return y;
    case 2:
        return z;
    default:
        printf("Index out of bounds (Vector3)\n");
        return 0;
    }
}

bool Vector3::operator==(const Vector3& v) const { return x == v.x && y == v.y && z == v.z; }

// True only when all three components are smaller: (1,5,0) < (2,3,1) is false, and so is the
// reverse.
bool Vector3::operator<(const Vector3& v) const { return x < v.x && y < v.y && z < v.z; }

bool Vector3::operator>(const Vector3& v) const { return x > v.x && y > v.y && z > v.z; }

Real_t Vector3::length() const { return std::sqrt(lengthSquared()); }

Real_t Vector3::lengthSquared() const { return dotProduct(*this); }

Real_t Vector3::distance(const Vector3& v) const { return (*this - v).length(); }

Real_t Vector3::distanceSquared(const Vector3& v) const { return (*this - v).lengthSquared(); }

Real_t Vector3::dotProduct(const Vector3& v) const { return x * v.x + y * v.y + z * v.z; }

Vector3 Vector3::crossProduct(const Vector3& v) const {
    return Vector3(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
}

// For (3,4,0) this returns 5 and leaves (0.6,0.8,0); a zero vector returns 0 and stays zero.
Real_t Vector3::normalise() {
    Real_t len = length();
    // Below this length the direction is meaningless; dividing would blow up rounding noise.
    if (len > 1e-8) {
        Real_t invLen = 1.0f / len;
        *this *= invLen;
    }
    return len;
}

// With t = 2 the result is a + 2(b - a), which lies beyond b.
Vector3 Vector3::lerp(const Vector3& a, const Vector3& b, float t) { return a + (b - a) * t; }

void Vector3::print() const { printf("(%f,%f,%f)", x, y, z); }

std::string Vector3::toString() const {
    // Cut at the buffer's size: huge components would not fit in "%f".
    char buffer[100];
    snprintf(buffer, sizeof buffer, "(%f,%f,%f)", x, y, z);
    return buffer;
}

Vector3 ComputeNormal(const Vector3& p1, const Vector3& p2, const Vector3& p3) {
    // The normal's sign follows the point order: swapping p2 and p3 flips it, and collinear points
    // give the zero vector.
    Vector3 normal = (p1 - p2).crossProduct(p1 - p3);
    normal.normalise();
    return normal;
}
