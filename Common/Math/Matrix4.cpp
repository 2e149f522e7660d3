/*
 * Implements the column-major 4x4 matrix, element (r, c) at pos[4c + r], with the same operators
 * as Matrix3 plus conversions to and from it. Multiplying a Vector3 treats it as a point whose
 * fourth component is 1, so the fourth column acts as a translation. Rotation extraction goes
 * through the upper-left 3x3 block and Matrix3::CalcRotation.
 */
#include "Common/Math/Matrix4.h"

#include <cstdio>

#include "Common/Debug/Debug.h"
#include "Common/Math/Quaternion.h"

Matrix4::Matrix4() : Matrix4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1) {}

Matrix4::Matrix4(const Real_t* values) {
    for (int i = 0; i < 16; ++i)
        pos[i] = values[i];
}

Matrix4::Matrix4(Real_t x1, Real_t y1, Real_t z1, Real_t w1, Real_t x2, Real_t y2, Real_t z2, Real_t w2,
                 Real_t x3, Real_t y3, Real_t z3, Real_t w3, Real_t x4, Real_t y4, Real_t z4, Real_t w4)
    : pos{x1, y1, z1, w1, x2, y2, z2, w2, x3, y3, z3, w3, x4, y4, z4, w4} {}

// Starting from the identity leaves the fourth row and column as (0, 0, 0, 1).
Matrix4::Matrix4(const Matrix3& m) : Matrix4() {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pos[4 * c + r] = m.at(r, c);
}

// Entry (r, c) is the sum over k of this(r, k) times other(k, c); as with Matrix3, the right-hand
// matrix acts first on a vector.
Matrix4 Matrix4::operator*(const Matrix4& other) const {
    Matrix4 result;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            Real_t sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += at(r, k) * other.at(k, c);
            result.pos[4 * c + r] = sum;
        }
    return result;
}

Matrix4 Matrix4::operator*(Real_t s) const {
    Matrix4 result;
    for (int i = 0; i < 16; ++i)
        result.pos[i] = pos[i] * s;
    return result;
}

Matrix4 operator*(Real_t s, const Matrix4& m) { return m * s; }

// Example: with at(0, 3) = 5 and an identity block, (1, 2, 3) maps to (6, 2, 3); the fourth row is
// never read.
Vector3 Matrix4::operator*(const Vector3& v) const {
    return Vector3(at(0, 0) * v.x + at(0, 1) * v.y + at(0, 2) * v.z + at(0, 3),
                   at(1, 0) * v.x + at(1, 1) * v.y + at(1, 2) * v.z + at(1, 3),
                   at(2, 0) * v.x + at(2, 1) * v.y + at(2, 2) * v.z + at(2, 3));
}

Matrix4 Matrix4::operator+(const Matrix4& other) const {
    Matrix4 result;
    for (int i = 0; i < 16; ++i)
        result.pos[i] = pos[i] + other.pos[i];
    return result;
}

Matrix4 Matrix4::operator-(const Matrix4& other) const {
    Matrix4 result;
    for (int i = 0; i < 16; ++i)
        result.pos[i] = pos[i] - other.pos[i];
    return result;
}

Matrix4 Matrix4::transpose() const {
    Matrix4 result;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            result.pos[4 * c + r] = at(c, r);
    return result;
}

// The arguments are the block's three columns in order, matching Matrix3's column-by-column
// constructor.
Matrix3 Matrix4::toMat3() const {
    return Matrix3(at(0, 0), at(1, 0), at(2, 0), at(0, 1), at(1, 1), at(2, 1), at(0, 2), at(1, 2), at(2, 2));
}

void Matrix4::CalcRotation(Quaternion* q) const { toMat3().CalcRotation(q); }

std::string Matrix4::toString() const {
    char buffer[1000];
    snprintf(buffer, sizeof buffer,
             "| %f | %f | %f | %f |\n| %f | %f | %f | %f |\n| %f | %f | %f | %f |\n| %f | %f | %f | %f |",
             at(0, 0), at(0, 1), at(0, 2), at(0, 3), at(1, 0), at(1, 1), at(1, 2), at(1, 3),
             at(2, 0), at(2, 1), at(2, 2), at(2, 3), at(3, 0), at(3, 1), at(3, 2), at(3, 3));
    return buffer;
}

void Matrix4::print() const { DebugPrint("%s\n", toString().c_str()); }
