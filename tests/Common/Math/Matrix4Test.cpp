/*
 * Checks Matrix4 the same way as Matrix3: column-major storage and at(row, column), arithmetic
 * with the translation-like kT, the affine matrix times vector, conversion to and from Matrix3,
 * rotation extraction from the upper-left block, and the text and printed forms. kA has distinct
 * elements, so any misplaced index shows up as a wrong value. The expected matrices are again
 * given in column-by-column constructor order.
 */
#include "Common/Math/Matrix4.h"

#include <gtest/gtest.h>

#include "Common/Math/Quaternion.h"
#include "support/TestSupport.h"

namespace {

void expectMatrix(const Matrix4& actual, const Matrix4& expected) {
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(actual.pos[i], expected.pos[i]) << "element " << i;
}

// Rows (1 2 3 4), (5 6 7 8), (9 10 11 12), (13 14 15 16), stored column by column.
const Matrix4 kA(1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16);
// A translation by (10, 20, 30) with a 2 in the bottom-right corner.
const Matrix4 kT(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 2);

TEST(Matrix4, StorageIsColumnByColumn) {
    expectMatrix(Matrix4(), Matrix4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
    // at takes the row, then the column; row 0, column 1 is stored element 4, the start of the
    // second column.
    EXPECT_EQ(kA.at(0, 1), 2);
    EXPECT_EQ(kA.pos[4], 2);
    Real_t values[16];
    for (int i = 0; i < 16; ++i)
        values[i] = kA.pos[i];
    expectMatrix(Matrix4(values), kA);
}

TEST(Matrix4, Arithmetic) {
    // The first three columns of kT are the identity's, so kA x kT keeps them; the last is kA (10 20 30 2).
    expectMatrix(kA * kT, Matrix4(1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 148, 396, 644, 892));
    expectMatrix(kA * 0.5f, Matrix4(0.5f, 2.5f, 4.5f, 6.5f, 1, 3, 5, 7, 1.5f, 3.5f, 5.5f, 7.5f, 2, 4, 6, 8));
    expectMatrix(0.5f * kA, kA * 0.5f);
    // Adding the identity raises only elements 0, 5, 10 and 15, which are the diagonal in
    // column-major order.
    expectMatrix(kA + Matrix4(), Matrix4(2, 5, 9, 13, 2, 7, 10, 14, 3, 7, 12, 15, 4, 8, 12, 17));
    expectMatrix(kA - kA, Matrix4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    expectMatrix(kA.transpose(), Matrix4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
}

TEST(Matrix4, TimesVectorUsesAFourthComponentOfOneWithoutDivision) {
    // Worked: (1, 2, 3) is taken as (1, 2, 3, 1), so x = 1 + 10 = 11; the fourth row's result is
    // dropped.
    const Vector3 moved = kT * Vector3(1, 2, 3);
    EXPECT_EQ(moved.x, 11);  // not divided by the 2 of the fourth row
    EXPECT_EQ(moved.y, 22);
    EXPECT_EQ(moved.z, 33);
}

TEST(Matrix4, ConversionsToAndFromMatrix3) {
    const Matrix3 m(1, 2, 3, 4, 5, 6, 7, 8, 9);
    const Matrix4 embedded(m);
    // The 3x3 block fills the upper left with a column stride of four; the new row and column are
    // zero except for a 1 in the corner.
    expectMatrix(embedded, Matrix4(1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1));
    // toMat3 takes elements 0-2, 4-6 and 8-10, the three columns of the upper-left block.
    const Matrix3 block = kA.toMat3();
    const Matrix3 expected(1, 5, 9, 2, 6, 10, 3, 7, 11);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(block.pos[i], expected.pos[i]) << i;
}

TEST(Matrix4, CalcRotationUsesTheUpperLeftBlock) {
    Quaternion rotation(0.5f, -0.3f, 0.7f, 0.2f);
    rotation.normalise();
    Matrix4 m(rotation.toRotationMatrix());
    // Element 12 is row 0 of the last column, the x translation.
    m.pos[12] = 100;  // a translation must not matter
    Quaternion q;
    // No sign fix-up is needed: this rotation has a positive trace, so the extracted w is
    // positive, like the input's.
    m.CalcRotation(&q);
    EXPECT_NEAR(q.w, rotation.w, 1e-5f);
    EXPECT_NEAR(q.x, rotation.x, 1e-5f);
    EXPECT_NEAR(q.y, rotation.y, 1e-5f);
    EXPECT_NEAR(q.z, rotation.z, 1e-5f);
}

TEST(Matrix4, ToStringAndPrint) {
    const std::string text =
        "| 1.000000 | 2.000000 | 3.000000 | 4.000000 |\n"
        "| 5.000000 | 6.000000 | 7.000000 | 8.000000 |\n"
        "| 9.000000 | 10.000000 | 11.000000 | 12.000000 |\n"
        "| 13.000000 | 14.000000 | 15.000000 | 16.000000 |";
    EXPECT_EQ(kA.toString(), text);
    testsupport::StdoutCapture out;
    kA.print();
    const std::string printed = out.text();
    ASSERT_EQ(printed.compare(0, 3, "id:"), 0) << printed;
    // Unlike Matrix3::print, this print ends with a newline.
    const std::string expectedTail = "] " + text + "\n";  // a diagnostic line with its newline
    ASSERT_GE(printed.size(), expectedTail.size());
    EXPECT_EQ(printed.substr(printed.size() - expectedTail.size()), expectedTail);
}

}  // namespace
