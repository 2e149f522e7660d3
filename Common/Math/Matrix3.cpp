/*
 * Implements the column-major 3x3 matrix: every routine reads elements through at(r, c) and writes
 * pos[3c + r] directly, so storage order and the row/column view stay in step. Products, sums and
 * the transpose start from a default (identity) result and overwrite all nine entries.
 * CalcRotation turns a rotation matrix back into the quaternion that toRotationMatrix built it
 * from, and toString and print render it for diagnostics.
 */
#include "Common/Math/Matrix3.h"

#include <cmath>
#include <cstdio>

#include "Common/Debug/Debug.h"
#include "Common/Math/Quaternion.h"

Matrix3::Matrix3() : Matrix3(1, 0, 0, 0, 1, 0, 0, 0, 1) {}

Matrix3::Matrix3(const Real_t* values) {
    for (int i = 0; i < 9; ++i)
        pos[i] = values[i];
}

Matrix3::Matrix3(Real_t x1, Real_t y1, Real_t z1, Real_t x2, Real_t y2, Real_t z2, Real_t x3, Real_t y3, Real_t z3)
    : pos{x1, y1, z1, x2, y2, z2, x3, y3, z3} {}

// Entry (r, c) of the product is row r of this dotted with column c of other, so when A * B is
// applied to a vector, B acts first.
Matrix3 Matrix3::operator*(const Matrix3& other) const {
    Matrix3 result;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            result.pos[3 * c + r] = at(r, 0) * other.at(0, c) + at(r, 1) * other.at(1, c) + at(r, 2) * other.at(2, c);
    return result;
}

Matrix3 Matrix3::operator*(Real_t s) const {
    Matrix3 result;
    for (int i = 0; i < 9; ++i)
        result.pos[i] = pos[i] * s;
    return result;
}

Matrix3 operator*(Real_t s, const Matrix3& m) { return m * s; }

Vector3 Matrix3::operator*(const Vector3& v) const {
    return Vector3(at(0, 0) * v.x + at(0, 1) * v.y + at(0, 2) * v.z,
                   at(1, 0) * v.x + at(1, 1) * v.y + at(1, 2) * v.z,
                   at(2, 0) * v.x + at(2, 1) * v.y + at(2, 2) * v.z);
}

Matrix3 Matrix3::operator+(const Matrix3& other) const {
    Matrix3 result;
    for (int i = 0; i < 9; ++i)
        result.pos[i] = pos[i] + other.pos[i];
    return result;
}

Matrix3 Matrix3::operator-(const Matrix3& other) const {
    Matrix3 result;
    for (int i = 0; i < 9; ++i)
        result.pos[i] = pos[i] - other.pos[i];
    return result;
}

Matrix3 Matrix3::transpose() const {
    Matrix3 result;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            result.pos[3 * c + r] = at(c, r);
    return result;
}

Matrix3 Matrix3::invers() const { return Matrix3(); }

// Needs a pure rotation matrix; the trace path gives w = 0.5 sqrt(trace + 1). Example: the
// identity has trace 3, so s = 0.25, w = 1 and x = y = z = 0.
void Matrix3::CalcRotation(Quaternion* q) const {
    Real_t trace = at(0, 0) + at(1, 1) + at(2, 2);
    if (trace > 0.0001f) {
        Real_t s = 0.5f / std::sqrt(trace + 1.0f);
        *q = Quaternion(0.25f / s, (at(2, 1) - at(1, 2)) * s, (at(0, 2) - at(2, 0)) * s, (at(1, 0) - at(0, 1)) * s);
        return;
    }
    // With a small trace w is near 0: derive from the largest diagonal element instead, which keeps
    // the divisor S away from 0.
    if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
        // Example: a half turn about x has diagonal (1, -1, -1) and trace -1, so this branch gives
        // s = 4, x = 1 and w = y = z = 0.
        Real_t s = 2.0f * std::sqrt(1.0f + at(0, 0) - at(1, 1) - at(2, 2));
        *q = Quaternion((at(2, 1) - at(1, 2)) / s, 0.25f * s, (at(0, 1) + at(1, 0)) / s, (at(0, 2) + at(2, 0)) / s);
    } else if (at(1, 1) > at(2, 2)) {
        Real_t s = 2.0f * std::sqrt(1.0f + at(1, 1) - at(0, 0) - at(2, 2));
        *q = Quaternion((at(0, 2) - at(2, 0)) / s, (at(0, 1) + at(1, 0)) / s, 0.25f * s, (at(1, 2) + at(2, 1)) / s);
    } else {
        Real_t s = 2.0f * std::sqrt(1.0f + at(2, 2) - at(0, 0) - at(1, 1));
        *q = Quaternion((at(1, 0) - at(0, 1)) / s, (at(0, 2) + at(2, 0)) / s, (at(1, 2) + at(2, 1)) / s, 0.25f * s);
    }
}

std::string Matrix3::toString() const {
    char buffer[1000];
    snprintf(buffer, sizeof buffer, "| %f | %f | %f |\n| %f | %f | %f |\n| %f | %f | %f |",
             at(0, 0), at(0, 1), at(0, 2), at(1, 0), at(1, 1), at(1, 2), at(2, 0), at(2, 1), at(2, 2));
    return buffer;
}

// No newline is added, unlike Matrix4::print.
void Matrix3::print() const { DebugPrint("%s", toString().c_str()); }
