#pragma once

#include <string>

#include "Common/Math/Matrix3.h"
#include "Common/Math/Vector3.h"

struct Quaternion;

// A 4x4 matrix stored column by column: row r, column c is pos[4c + r]. The default is the identity.
class Matrix4 {
public:
    Real_t pos[16];

    Matrix4();
    explicit Matrix4(const Real_t* values);  // 16 values in storage order
    // Arguments in storage order: (x1, y1, z1, w1) is the first column.
    Matrix4(Real_t x1, Real_t y1, Real_t z1, Real_t w1, Real_t x2, Real_t y2, Real_t z2, Real_t w2,
            Real_t x3, Real_t y3, Real_t z3, Real_t w3, Real_t x4, Real_t y4, Real_t z4, Real_t w4);
    // m in the upper-left block, identity elsewhere.
    explicit Matrix4(const Matrix3& m);

    // Element of row r, column c (both from 0).
    Real_t at(int r, int c) const { return pos[4 * c + r]; }

    Matrix4 operator*(const Matrix4& other) const;  // this x other
    Matrix4 operator*(Real_t s) const;
    // x, y, z of M (v, 1); no division by the fourth component.
    Vector3 operator*(const Vector3& v) const;
    Matrix4 operator+(const Matrix4& other) const;
    Matrix4 operator-(const Matrix4& other) const;

    Matrix4 transpose() const;
    Matrix3 toMat3() const;  // the upper-left 3x3 block

    // Stores in *q the rotation of the upper-left 3x3 block.
    void CalcRotation(Quaternion* q) const;

    std::string toString() const;  // row by row, "| a | b | c | d |" lines, no final newline
    void print() const;            // the text as a diagnostic line
};

Matrix4 operator*(Real_t s, const Matrix4& m);
