#pragma once

#include <string>

#include "Common/Math/Vector3.h"

struct Quaternion;

// A 3x3 matrix stored column by column: row r, column c is pos[3c + r]. The default is the identity.
class Matrix3 {
public:
    Real_t pos[9];

    Matrix3();
    explicit Matrix3(const Real_t* values);  // 9 values in storage order
    // Arguments in storage order: (x1, y1, z1) is the first column.
    Matrix3(Real_t x1, Real_t y1, Real_t z1, Real_t x2, Real_t y2, Real_t z2, Real_t x3, Real_t y3, Real_t z3);

    // Element of row r, column c (both from 0).
    Real_t at(int r, int c) const { return pos[3 * c + r]; }

    Matrix3 operator*(const Matrix3& other) const;  // this x other
    Matrix3 operator*(Real_t s) const;
    Vector3 operator*(const Vector3& v) const;
    Matrix3 operator+(const Matrix3& other) const;
    Matrix3 operator-(const Matrix3& other) const;

    Matrix3 transpose() const;
    // Not an inverse: always the identity, whatever the matrix.
    Matrix3 invers() const;

    // Stores in *q the rotation that this (rotation) matrix describes.
    void CalcRotation(Quaternion* q) const;

    std::string toString() const;  // row by row, "| a | b | c |" lines, no final newline
    void print() const;            // the text as a diagnostic line
};

Matrix3 operator*(Real_t s, const Matrix3& m);
