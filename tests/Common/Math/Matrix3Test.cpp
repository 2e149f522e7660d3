/*
 * Checks Matrix3 against values worked by hand: column-major storage, arithmetic, transpose,
 * matrix times vector, quaternion extraction in CalcRotation, and the text and printed forms. The
 * fixed matrices kA and kB are written in constructor order, and the comments beside them give the
 * same matrices as rows, so expected results can be checked on paper. Each test builds its values
 * from these constants and shares no other state.
 */
#include "Common/Math/Matrix3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Common/Math/Quaternion.h"
#include "support/TestSupport.h"

namespace {

// Compares all nine stored elements exactly, so expected matrices must be given in the same
// column-by-column constructor order as the results.
void expectMatrix(const Matrix3& actual, const Matrix3& expected) {
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(actual.pos[i], expected.pos[i]) << "element " << i;
}

// Rows as written on paper, stored column by column.
const Matrix3 kA(1, 4, 7, 2, 5, 8, 3, 6, 9);  // rows (1 2 3), (4 5 6), (7 8 9)
const Matrix3 kB(0, 1, 0, 2, 0, 0, 0, 0, 3);  // rows (0 2 0), (1 0 0), (0 0 3)

TEST(Matrix3, StorageIsColumnByColumn) {
    expectMatrix(Matrix3(), Matrix3(1, 0, 0, 0, 1, 0, 0, 0, 1));
    EXPECT_EQ(kA.pos[1], 4);  // row 1, column 0
    EXPECT_EQ(kA.pos[3], 2);  // row 0, column 1
    // The array constructor reads the same column-major order as the nine-argument one.
    const Real_t values[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    expectMatrix(Matrix3(values), kA);
}

TEST(Matrix3, Arithmetic) {
    // this x other, not other x this
    expectMatrix(kA * kB, Matrix3(2, 5, 8, 2, 8, 14, 9, 18, 27));  // rows (2 2 9), (5 8 18), (8 14 27)
    expectMatrix(kB * kA, Matrix3(8, 1, 21, 10, 2, 24, 12, 3, 27));
    expectMatrix(kA * 2.0f, Matrix3(2, 8, 14, 4, 10, 16, 6, 12, 18));
    expectMatrix(2.0f * kA, kA * 2.0f);
    expectMatrix(kA + kB, Matrix3(1, 5, 7, 4, 5, 8, 3, 6, 12));
    expectMatrix(kA - kB, Matrix3(1, 3, 7, 0, 5, 8, 3, 6, 6));
    expectMatrix(kA.transpose(), Matrix3(1, 2, 3, 4, 5, 6, 7, 8, 9));
    // Each row of kA dotted with (1, 0, -1) is its first minus its third element: 1-3, 4-6 and 7-9
    // are all -2.
    const Vector3 product = kA * Vector3(1, 0, -1);
    EXPECT_EQ(product.x, -2);
    EXPECT_EQ(product.y, -2);
    EXPECT_EQ(product.z, -2);
}

TEST(Matrix3, InversIsAlwaysTheIdentity) {
    expectMatrix(kA.invers(), Matrix3());
    expectMatrix(kB.invers(), Matrix3());
}

TEST(Matrix3, CalcRotationRecoversTheQuaternion) {
    Quaternion general(0.5f, -0.3f, 0.7f, 0.2f);
    general.normalise();
    // There is one case per branch: a positive trace, and half turns with trace -1, where the
    // single +1 on the diagonal picks which element is largest.
    const struct {
        const char* name;
        Quaternion q;
    } cases[] = {
        {"positive trace", general},
        {"identity", Quaternion()},
        {"180 deg about x: largest element m00", Quaternion(0, 1, 0, 0)},
        {"180 deg about y: largest element m11", Quaternion(0, 0, 1, 0)},
        {"180 deg about z: largest element m22", Quaternion(0, 0, 0, 1)},
        {"small trace about a diagonal axis", Quaternion::FromAxisAngle(3.0f, Vector3(0.6f, 0, 0.8f))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from (9, 9, 9, 9) makes any component that CalcRotation leaves unwritten show
        // up as a failure.
        Quaternion q(9, 9, 9, 9);
        c.q.toRotationMatrix().CalcRotation(&q);
        // q and -q are the same rotation; compare up to that sign.
        const float sign = q.dotProduct(c.q) < 0 ? -1.0f : 1.0f;
        EXPECT_NEAR(sign * q.w, c.q.w, 1e-5f);
        EXPECT_NEAR(sign * q.x, c.q.x, 1e-5f);
        EXPECT_NEAR(sign * q.y, c.q.y, 1e-5f);
        EXPECT_NEAR(sign * q.z, c.q.z, 1e-5f);
    }
}

TEST(Matrix3, CalcRotationTiesFallToTheLastDiagonalElement) {
    // Trace 0 and equal diagonal: neither m00 nor m11 is strictly largest, so S = 2 sqrt(1) from m22.
    Quaternion q;
    // The zero matrix has trace 0, so the positive-trace branch is not taken; w, x and y come out
    // 0 because every off-diagonal term is 0.
    Matrix3(0, 0, 0, 0, 0, 0, 0, 0, 0).CalcRotation(&q);
    EXPECT_TRUE(q == Quaternion(0, 0, 0, 0.5f)) << q.toString();
}

TEST(Matrix3, ToStringIsRowByRow) {
    EXPECT_EQ(kA.toString(),
              "| 1.000000 | 2.000000 | 3.000000 |\n"
              "| 4.000000 | 5.000000 | 6.000000 |\n"
              "| 7.000000 | 8.000000 | 9.000000 |");
}

TEST(Matrix3, PrintWritesOneDiagnosticWithoutNewline) {
    testsupport::StdoutCapture out;
    kA.print();
    const std::string text = out.text();
    // The prefix holds an id and a clock that vary between runs, so only its "id:" start and the
    // "] " plus text tail are checked; the tail also shows that no newline is appended.
    ASSERT_EQ(text.compare(0, 3, "id:"), 0) << text;
    const std::string expectedTail = "] " + kA.toString();
    ASSERT_GE(text.size(), expectedTail.size());
    EXPECT_EQ(text.substr(text.size() - expectedTail.size()), expectedTail);
}

}  // namespace
