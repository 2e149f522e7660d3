/*
 * Checks Quaternion against worked values: layout and equality, the Hamilton product and its mixed
 * forms with Vector3, conjugate versus unary minus, lengths and normalise, rotating vectors,
 * building from an axis and angle, Euler angles or two vectors, integer powers, Slerp's branches,
 * conversion to Matrix3, computeW and text output. Several tests pin behaviour that differs from
 * what the names suggest: negation() gives the conjugate, FromAxisAngle and Slerp do not
 * normalise, and exponentiation returns the identity near w = ±1. The helpers compare component by
 * component with an absolute tolerance.
 */
#include "Common/Math/Quaternion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Common/Math/Matrix3.h"
#include "support/TestSupport.h"

namespace {

const float kPi = 3.14159265358979f;
const float kTolerance = 1e-6f;

// A tolerance of 0 makes EXPECT_NEAR an exact comparison; the trace prints both quaternions on
// failure.
void expectQuaternion(const Quaternion& actual, const Quaternion& expected, float tolerance = 0) {
    SCOPED_TRACE(actual.toString() + " expected " + expected.toString());
    EXPECT_NEAR(actual.w, expected.w, tolerance);
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

void expectVector(const Vector3& actual, const Vector3& expected, float tolerance = 0) {
    SCOPED_TRACE(actual.toString() + " expected " + expected.toString());
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// A unit quaternion without any symmetry, for identities that must hold in general.
Quaternion someRotation() {
    // Normalised for the tests that need a unit quaternion; none of its components is zero, so no
    // term of a formula drops out.
    Quaternion q(0.5f, -0.3f, 0.7f, 0.2f);
    q.normalise();
    return q;
}

TEST(Quaternion, StoresScalarFirstAndDefaultsToIdentity) {
    Quaternion q(1, 2, 3, 4);
    EXPECT_EQ(q.w, 1);
    EXPECT_EQ(q.z, 4);
    // x directly follows w in memory, matching the scalar-first constructor order.
    EXPECT_EQ(&q.w + 1, &q.x);  // w, x, y, z in this order
    EXPECT_TRUE(Quaternion() == Quaternion(1, 0, 0, 0));
    EXPECT_TRUE(Quaternion(2, Vector3(3, 4, 5)) == Quaternion(2, 3, 4, 5));
    EXPECT_TRUE(Quaternion(1, 2, 3, 4) != Quaternion(1, 2, 3, 5));
    EXPECT_FALSE(Quaternion(1, 2, 3, 4) != Quaternion(1, 2, 3, 4));
}

TEST(Quaternion, HamiltonProductOfTheUnitQuaternions) {
    const Quaternion one, i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
    const struct {
        const char* name;
        Quaternion a, b, product;
    } cases[] = {
        {"i*j = k", i, j, k},
        {"j*i = -k", j, i, -k},
        {"j*k = i", j, k, i},
        {"k*i = j", k, i, j},
        {"i*i = -1", i, i, -one},
        {"1*q = q", one, Quaternion(1, 2, 3, 4), Quaternion(1, 2, 3, 4)},
        {"general", Quaternion(1, 2, 3, 4), Quaternion(5, 6, 7, 8), Quaternion(-60, 12, 30, 24)},
    };
    // Worked general case: w = 5 - 12 - 21 - 32 = -60 and x = 6 + 10 + 24 - 28 = 12, from w1 w2 -
    // v1.v2 and w1 v2 + w2 v1 + v1 x v2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectQuaternion(c.a * c.b, c.product);
    }
}

TEST(Quaternion, ConjugateAndNegationAreDifferentOperations) {
    const Quaternion q(1, 2, 3, 4);
    expectQuaternion(~q, Quaternion(1, -2, -3, -4));  // `~` is the conjugate ...
    expectQuaternion(q.negation(), Quaternion(1, -2, -3, -4));  // ... and so is negation()
    expectQuaternion(-q, Quaternion(-1, -2, -3, -4));  // unary minus negates all four
    const Quaternion r = someRotation();
    // For a unit quaternion the conjugate is the inverse, so the product is the identity up to
    // rounding.
    expectQuaternion(r * r.negation(), Quaternion(), kTolerance);
}

TEST(Quaternion, ProductsWithAVectorPutThePureQuaternionOnOppositeSides) {
    const Quaternion i(0, 1, 0, 0);
    const Vector3 j(0, 1, 0);
    expectQuaternion(i * j, Quaternion(0, 0, 0, -1));  // q * v = (0, v) * q = j * i = -k
    expectQuaternion(j * i, Quaternion(0, 0, 0, 1));   // v * q = q * (0, v) = i * j = k

    // v * q = (-(u.v), w v + u x v)
    const Quaternion q(2, 1, 0, 0);
    const Vector3 v(1, 2, 3);
    // Worked: with w = 2 and u = (1, 0, 0), -(u.v) = -1, w v = (2, 4, 6) and u x v = (0, -3, 2),
    // which sum to (2, 1, 8).
    expectQuaternion(v * q, Quaternion(-1, 2 + 0, 4 - 3, 6 + 2));
}

TEST(Quaternion, ScalarsSumsAndAddingAVector) {
    const Quaternion q(1, 2, 3, 4), r(10, 20, 30, 40);
    expectQuaternion(q + r, Quaternion(11, 22, 33, 44));
    expectQuaternion(r - q, Quaternion(9, 18, 27, 36));
    expectQuaternion(q * 2.0f, Quaternion(2, 4, 6, 8));
    expectQuaternion(2.0f * q, Quaternion(2, 4, 6, 8));
    // Adding a vector yields a vector: the vector part plus v; w takes no part.
    const Vector3 sum = Quaternion(100, 1, 2, 3) + Vector3(10, 20, 30);
    expectVector(sum, Vector3(11, 22, 33));
}

TEST(Quaternion, LengthDotAndNormalise) {
    const Quaternion q(1, 2, 2, 4);
    // 1 + 4 + 4 + 16 = 25 is a perfect square, so the length is exactly 5 and exact equality
    // holds.
    EXPECT_EQ(q.lengthSquared(), 25);
    EXPECT_EQ(q.length(), 5);
    EXPECT_EQ(q.dotProduct(Quaternion(1, 1, 1, 1)), 9);
    EXPECT_EQ(Quaternion::dotProduct(q, Quaternion(0, 0, 0, 2)), 8);

    const struct {
        Quaternion in, out;
        Real_t returned;
    } cases[] = {
        {Quaternion(2, 0, 0, 0), Quaternion(1, 0, 0, 0), 2},
        {Quaternion(0, 0, 3, 4), Quaternion(0, 0, 0.6f, 0.8f), 5},
        {Quaternion(0, 0, 0, 0), Quaternion(0, 0, 0, 0), 0},
        {Quaternion(0, 1e-9f, 0, 0), Quaternion(0, 1e-9f, 0, 0), 1e-9f},
    };
    for (const auto& c : cases) {
        Quaternion n = c.in;
        // normalise returns the length from before scaling; the zero and 1e-9 quaternions are not
        // scaled to unit length but still report their length.
        EXPECT_EQ(n.normalise(), c.returned);
        expectQuaternion(n, c.out, kTolerance);
    }
}

TEST(Quaternion, RotateAppliesTheFormula) {
    const float half = std::sqrt(0.5f);
    const struct {
        const char* name;
        Quaternion q;
        Vector3 v, expected;
    } cases[] = {
        {"90 deg about y turns x into -z", Quaternion::FromAxisAngle(kPi / 2, Vector3(0, 1, 0)), Vector3(1, 0, 0),
         Vector3(0, 0, -1)},
        {"90 deg about z turns x into y", Quaternion(half, 0, 0, half), Vector3(1, 0, 0), Vector3(0, 1, 0)},
        {"180 deg about x flips y", Quaternion(0, 1, 0, 0), Vector3(0, 1, 0), Vector3(0, -1, 0)},
        {"identity", Quaternion(), Vector3(1, 2, 3), Vector3(1, 2, 3)},
        // Not normalised first: w = 2 scales by 2*4 - 1 = 7.
        {"non-unit", Quaternion(2, 0, 0, 0), Vector3(1, 2, 3), Vector3(7, 14, 21)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // kTolerance covers the trigonometric values, which are not exact in float.
        expectVector(c.q.rotate(c.v), c.expected, kTolerance);
    }
}

TEST(Quaternion, RotateEqualsConjugationForUnitQuaternions) {
    const Quaternion q = someRotation();
    const Vector3 v(0.3f, -1.2f, 2.5f);
    // This is the textbook conjugation q (0, v) q*, with q* taken from negation(); its vector part
    // must match rotate.
    const Quaternion conjugated = q * Quaternion(0, v) * q.negation();
    expectVector(q.rotate(v), Vector3(conjugated.x, conjugated.y, conjugated.z), 1e-5f);
}

TEST(Quaternion, FromAxisAngleDoesNotNormaliseTheAxis) {
    // The half angle pi/2 gives cos 0 and sin 1, so the unnormalised axis (0, 2, 0) appears
    // unchanged as the vector part.
    expectQuaternion(Quaternion::FromAxisAngle(kPi, Vector3(0, 2, 0)), Quaternion(0, 0, 2, 0), kTolerance);
    // A zero angle gives the identity whatever the axis.
    expectQuaternion(Quaternion::FromAxisAngle(0, Vector3(5, 5, 5)), Quaternion());
}

TEST(Quaternion, FromEulerTakesDegreesAboutXYZ) {
    const struct {
        float pitch, yaw, roll;
        Quaternion expected;
    } cases[] = {
        {90, 0, 0, Quaternion::FromAxisAngle(kPi / 2, Vector3(1, 0, 0))},
        {0, 90, 0, Quaternion::FromAxisAngle(kPi / 2, Vector3(0, 1, 0))},
        {0, 0, -45, Quaternion::FromAxisAngle(-kPi / 4, Vector3(0, 0, 1))},
        {0, 0, 0, Quaternion()},
        // The composition order: Qx(pitch) * Qy(yaw) * Qz(roll).
        {30, 45, 60, Quaternion::FromAxisAngle(kPi / 6, Vector3(1, 0, 0)) *
                         Quaternion::FromAxisAngle(kPi / 4, Vector3(0, 1, 0)) *
                         Quaternion::FromAxisAngle(kPi / 3, Vector3(0, 0, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pitch << "," << c.yaw << "," << c.roll);
        // Angles are in degrees here, while FromAxisAngle takes radians, as the cases pair 90 with
        // kPi / 2.
        Quaternion q = Quaternion::FromEuler(c.pitch, c.yaw, c.roll);
        expectQuaternion(q, c.expected, kTolerance);
        // Every result is unit length, as a product of unit rotations.
        EXPECT_NEAR(q.length(), 1, kTolerance);
    }
}

TEST(Quaternion, ExponentiationRepeatsTheRotation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // small is a rotation of 1 radian about x (half angle 0.5), so its square has half angle 1.
    const Quaternion small(std::cos(0.5f), std::sin(0.5f), 0, 0);
    const struct {
        const char* name;
        Quaternion q;
        int power;
        Quaternion expected;
    } cases[] = {
        {"square", small, 2, Quaternion(std::cos(1.0f), std::sin(1.0f), 0, 0)},
        {"cube about a tilted axis", Quaternion(std::cos(0.2f), 0, 0.6f * std::sin(0.2f), 0.8f * std::sin(0.2f)), 3,
         Quaternion(std::cos(0.6f), 0, 0.6f * std::sin(0.6f), 0.8f * std::sin(0.6f))},
        {"power 0", small, 0, Quaternion()},
        {"power -1 is the inverse", small, -1, small.negation()},
        // |w| >= 0.9999 (or NaN): the identity, not q itself.
        {"w = 0.99995", Quaternion(0.99995f, 0.01f, 0, 0), 2, Quaternion()},
        {"w = 0.9999 exactly", Quaternion(0.9999f, 0.01f, 0, 0), 2, Quaternion()},
        {"w = -1", Quaternion(-1, 0, 0, 0), 3, Quaternion()},
        {"w = NaN", Quaternion(nan, 0.5f, 0, 0), 2, Quaternion()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A power multiplies the half angle and keeps the axis, as the tilted case shows: 0.2
        // becomes 0.6 while (0.6, 0.8) stays.
        expectQuaternion(c.q.exponentiation(c.power), c.expected, kTolerance);
    }
    // The identity cases are exact.
    EXPECT_TRUE(Quaternion(0.99995f, 0.01f, 0, 0).exponentiation(2) == Quaternion());
    // Exact equality shows that the identity is returned as a constant rather than computed.
    EXPECT_TRUE(Quaternion(nan, 0.5f, 0, 0).exponentiation(2) == Quaternion());
    // exponentiation leaves the quaternion itself alone
    Quaternion q = small;
    // exponentiation runs on a copy of small; its result is discarded, and q must still equal
    // small.
    q.exponentiation(2);
    EXPECT_TRUE(q == small);
}

TEST(Quaternion, SlerpBranches) {
    const Quaternion p = someRotation();
    const Quaternion id;
    const Quaternion zQuarter = Quaternion::FromAxisAngle(kPi / 2, Vector3(0, 0, 1));
    const Quaternion zEighth = Quaternion::FromAxisAngle(kPi / 4, Vector3(0, 0, 1));
    const Quaternion xHalf(0, 1, 0, 0);  // dot with the identity is exactly 0
    const struct {
        const char* name;
        Quaternion from, to;
        float t;
        Quaternion expected;
    } cases[] = {
        {"acute: half way", id, zQuarter, 0.5f, zEighth},
        {"acute: t = 0 gives p", id, zQuarter, 0, id},
        {"acute: t = 1 gives q", id, zQuarter, 1, zQuarter},
        {"same rotation: linear branch", p, p, 0.3f, p},
        {"same rotation, t outside [0, 1]", p, p, 1.7f, p},
        // Obtuse: the shorter arc towards -q, negated.
        {"obtuse: half way", id, -zQuarter, 0.5f, -zEighth},
        {"obtuse: t = 1 gives q", id, -zQuarter, 1, -zQuarter},
        {"obtuse: t = 0 gives -p", id, -zQuarter, 0, -id},
        // d = 0 is below 1e-6 and takes the obtuse branch.
        {"d = 0: t = 0 gives -p", id, xHalf, 0, -id},
        {"d = 0: t = 1 gives q", id, xHalf, 1, xHalf},
        // Opposite: the negative linear branch, (t - 1) p + t (-p) = -p for every t.
        {"p to -p", p, -p, 0.25f, -p},
        {"p to -p, t = 1", p, -p, 1, -p},
    };
    // Which branch runs follows the dot product of from and to, as the case comments give it:
    // acute takes the arc, the same rotation or its opposite takes a linear mix, and below 1e-6
    // goes towards -to and negates.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectQuaternion(Quaternion::Slerp(c.from, c.to, c.t), c.expected, 2e-6f);
    }
}

TEST(Quaternion, SlerpDoesNotNormalise) {
    const Quaternion p(2, 0, 0, 0);
    // From p to p the linear branch gives (1 - t) p + t p = p, so the length of 2 is kept.
    expectQuaternion(Quaternion::Slerp(p, p, 0.5f), p);  // linear branch, stays of length 2
}

TEST(Quaternion, RotationBetweenTwoVectors) {
    const struct {
        Vector3 a, b;
    } cases[] = {
        {Vector3(1, 0, 0), Vector3(0, 1, 0)},
        {Vector3(3, 0, 0), Vector3(0, 0, 0.5f)},  // lengths do not matter
        {Vector3(1, 2, 3), Vector3(-2, 0.5f, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toString() + " -> " + c.b.toString());
        // The two-vector constructor must give a unit quaternion that turns a's direction onto
        // b's; both sides are normalised before comparing, so lengths do not count.
        Quaternion q(c.a, c.b);
        EXPECT_NEAR(q.length(), 1, kTolerance);
        Vector3 turned = q.rotate(c.a);
        Vector3 direction = c.b;
        turned.normalise();
        direction.normalise();
        expectVector(turned, direction, 1e-5f);
    }
}

TEST(Quaternion, ToRotationMatrixIsColumnMajorAndMatchesRotate) {
    const float half = std::sqrt(0.5f);
    Matrix3 m = Quaternion(half, 0, 0, half).toRotationMatrix();  // 90 deg about z
    const float expected[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};    // columns: x -> y, y -> -x, z -> z
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m.pos[i], expected[i], kTolerance) << i;

    const Quaternion q = someRotation();
    const Vector3 v(0.3f, -1.2f, 2.5f);
    // Matrix times vector and rotate must agree for a general unit quaternion, which ties the
    // matrix layout to the direction of rotation.
    expectVector(q.toRotationMatrix() * v, q.rotate(v), 1e-5f);
}

TEST(Quaternion, ComputeW) {
    // computeW ignores the stored w of 9 and returns minus the square root of 1 - x² - y² - z²: 1
    // - 0.36 = 0.64 gives -0.8.
    EXPECT_FLOAT_EQ(Quaternion(9, 0.6f, 0, 0).computeW(), -0.8f);
    EXPECT_FLOAT_EQ(Quaternion(9, 0, 0, 0).computeW(), -1);
    // 1 - 4 is negative, and 0 is returned instead of NaN.
    EXPECT_EQ(Quaternion(9, 2, 0, 0).computeW(), 0);  // radicand negative
}

TEST(Quaternion, PrintAndToStringFormat) {
    const Quaternion q(1, -0.5f, 0, 2);
    // Components are printed scalar first, with six decimals.
    EXPECT_EQ(q.toString(), "(1.000000, -0.500000, 0.000000, 2.000000)");
    testsupport::StdoutCapture out;
    q.print();
    // Unlike the matrices, print writes the plain toString text, with no diagnostic prefix and no
    // newline.
    EXPECT_EQ(out.text(), "(1.000000, -0.500000, 0.000000, 2.000000)");
}

}  // namespace
