/*
 * Checks Vector3's operators, lengths, normalisation, indexing, comparisons, interpolation,
 * triangle normals and text output with GoogleTest. Most tests use small integer components so
 * that float results are exact and can be compared with plain equality. Tests of printed text wrap
 * the calls in testsupport::StdoutCapture and compare what was written to standard output.
 */
#include "Common/Math/Vector3.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

// Uses exact equality for every component, so it suits only results that the chosen inputs make
// exact in float.
void expectVector(const Vector3& actual, const Vector3& expected) {
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
}

TEST(Vector3, OperatorsHaveTheirDocumentedMeaning) {
    const Vector3 a(1, 2, 3), b(4, -5, 6);
    expectVector(Vector3(), Vector3(0, 0, 0));
    expectVector(a + b, Vector3(5, -3, 9));
    expectVector(a - b, Vector3(-3, 7, -3));  // this - v, not v - this
    expectVector(-a, Vector3(-1, -2, -3));
    EXPECT_EQ(a * b, 4 - 10 + 18);  // `*` between vectors is the dot product
    EXPECT_EQ(a.dotProduct(b), 12);
    expectVector(a * 2.0f, Vector3(2, 4, 6));
    expectVector(2.0f * a, Vector3(2, 4, 6));
    expectVector(Vector3(1, 0, 0).crossProduct(Vector3(0, 1, 0)), Vector3(0, 0, 1));  // right-handed
    // With a = (1,2,3) and b = (4,-5,6) this is (12+15, 12-6, -5-8) = (27, 6, -13).
    expectVector(a.crossProduct(b), Vector3(2 * 6 - 3 * -5, 3 * 4 - 1 * 6, 1 * -5 - 2 * 4));

    Vector3 c = a;
    expectVector(c += b, Vector3(5, -3, 9));
    expectVector(c -= b, a);
    expectVector(c *= 3.0f, Vector3(3, 6, 9));
    expectVector(c, Vector3(3, 6, 9));  // the compound forms change the vector itself
}

TEST(Vector3, LengthsAndDistances) {
    // b - a is (3,4,0), so the distance is 5 and the length of a is sqrt(1+4+4) = 3.
    const Vector3 a(1, 2, 2), b(4, 6, 2);
    EXPECT_EQ(a.length(), 3);
    EXPECT_EQ(a.lengthSquared(), 9);
    EXPECT_EQ(a.distance(b), 5);
    EXPECT_EQ(a.distanceSquared(b), 25);
}

TEST(Vector3, NormaliseScalesToUnitLengthOnlyAboveTheThreshold) {
    const struct {
        Vector3 in;
        Vector3 out;
        // The length before scaling, which normalise returns also when it leaves the vector
        // unchanged.
        Real_t returned;
    } cases[] = {
        {Vector3(3, 0, 4), Vector3(0.6f, 0, 0.8f), 5},
        {Vector3(0, -2, 0), Vector3(0, -1, 0), 2},
        {Vector3(0, 0, 0), Vector3(0, 0, 0), 0},                // zero stays zero, no NaN
        {Vector3(1e-9f, 0, 0), Vector3(1e-9f, 0, 0), 1e-9f},    // below 1e-8: unchanged
        {Vector3(2e-8f, 0, 0), Vector3(1, 0, 0), 2e-8f},        // just above: normalised
    };
    for (const auto& c : cases) {
        // A copy, because normalise changes the vector in place and the original input is still
        // needed for the failure messages.
        Vector3 v = c.in;
        EXPECT_EQ(v.normalise(), c.returned) << c.in.toString();
        EXPECT_FLOAT_EQ(v.x, c.out.x) << c.in.toString();
        EXPECT_FLOAT_EQ(v.y, c.out.y) << c.in.toString();
        EXPECT_FLOAT_EQ(v.z, c.out.z) << c.in.toString();
    }
}

TEST(Vector3, IndexOutOfBoundsPrintsAndYieldsZero) {
    const Vector3 v(1, 2, 3);
    testsupport::StdoutCapture out;
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 3);
    EXPECT_EQ(out.text(), "");

    // 4294967295u is the largest unsigned int, the value -1 turns into, so a wrapped negative
    // index is checked along with the first one past the end.
    for (unsigned int index : {3u, 4294967295u}) {
        // A fresh capture for each index, so each message is checked on its own.
        testsupport::StdoutCapture bad;
        EXPECT_EQ(v[index], 0);
        EXPECT_EQ(bad.text(), "Index out of bounds (Vector3)\n");
    }
}

TEST(Vector3, ComparisonsHoldOnlyForAllThreeComponentsStrictly) {
    const struct {
        Vector3 a, b;
        bool less, greater, equal;
    } cases[] = {
        {Vector3(1, 1, 1), Vector3(2, 2, 2), true, false, false},
        {Vector3(3, 3, 3), Vector3(2, 2, 2), false, true, false},
        {Vector3(1, 3, 1), Vector3(2, 2, 2), false, false, false},  // neither: not an ordering
        {Vector3(1, 1, 2), Vector3(2, 2, 2), false, false, false},  // one equal component: not strict
        {Vector3(2, 2, 2), Vector3(2, 2, 2), false, false, true},
        {Vector3(2, 2, 2.0001f), Vector3(2, 2, 2), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a > c.b, c.greater);
        // Equality is exact: a difference of 0.0001 in one component is enough to break it.
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

TEST(Vector3, LerpIsNotClamped) {
    const Vector3 a(0, 10, -2), b(10, 20, 2);
    const struct {
        float t;
        Vector3 expected;
    } cases[] = {
        {0, a}, {1, b}, {0.5f, Vector3(5, 15, 0)}, {2, Vector3(20, 30, 6)}, {-1, Vector3(-10, 0, -6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        // Outside 0..1 the result extrapolates: at t = 2 the x component is 0 + 2 * (10 - 0) = 20.
        expectVector(Vector3::lerp(a, b, c.t), c.expected);
    }
}

TEST(Vector3, ComputeNormalIsTheUnitNormalOfTheTriangle) {
    // (p1 - p2) x (p1 - p3) with p1 at the origin: (-x) x (-y) = +z.
    expectVector(ComputeNormal(Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(0, 3, 0)), Vector3(0, 0, 1));
    // Swapping the second and third points reverses the winding, so the normal flips sign.
    expectVector(ComputeNormal(Vector3(0, 0, 0), Vector3(0, 3, 0), Vector3(2, 0, 0)), Vector3(0, 0, -1));
    // Degenerate triangle: zero normal, left as it is.
    expectVector(ComputeNormal(Vector3(1, 1, 1), Vector3(2, 2, 2), Vector3(3, 3, 3)), Vector3(0, 0, 0));
}

TEST(Vector3, PrintAndToStringFormat) {
    const Vector3 v(1.5f, -2, 0.25f);
    // Each component has six decimals, separated by commas without spaces, inside parentheses.
    EXPECT_EQ(v.toString(), "(1.500000,-2.000000,0.250000)");
    testsupport::StdoutCapture out;
    v.print();
    // print writes the same text as toString, with no newline after it.
    EXPECT_EQ(out.text(), "(1.500000,-2.000000,0.250000)");
}

TEST(Vector3, ToStringOfHugeValuesIsCutToItsBuffer) {
    // With six decimals, -3e38 alone takes more than 40 characters, so three of them overrun 99
    // characters and the size shows the cut.
    const Vector3 huge(-3e38f, -3e38f, -3e38f);
    std::string text = huge.toString();
    EXPECT_EQ(text.size(), 99u);
    EXPECT_EQ(text.substr(0, 2), "(-");
    testsupport::StdoutCapture out;
    huge.print();  // printing is not bounded by that buffer
    EXPECT_GT(out.text().size(), 99u);
}

}  // namespace
