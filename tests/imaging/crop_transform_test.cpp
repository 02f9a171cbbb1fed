/*
 * Checks how a square crop around a face is derived from 5 or 203 landmarks, and the matrix
 * helpers beneath it. The line from eye centre to mouth centre sets the angle, the larger spread
 * of the points along the face's axes times a scale sets the size, and an offset then moves the
 * centre. Forward takes frame points to crop pixels and inverse takes them back. A refused request
 * must leave the whole result reset, whatever it held before.
 */
#include "imaging/crop_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "tests/support/synthetic_landmarks.h"

namespace quorbelix {
namespace {

using testing::SyntheticFaceLandmarks;
using testing::SyntheticFacePose;
using testing::SyntheticFiveLandmarks;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The reset crop size is 512, whatever size the caller asked for or the transform held before.
void ExpectZeroed(const CropTransform& t) {
  for (double v : t.forward) EXPECT_EQ(v, 0.0);
  for (double v : t.inverse) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(t.center_x, 0.0);
  EXPECT_EQ(t.center_y, 0.0);
  EXPECT_EQ(t.size, 0.0);
  EXPECT_EQ(t.angle, 0.0);
  EXPECT_EQ(t.crop_size, 512);
}

Point2d Midpoint(const Point2d& a, const Point2d& b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// Over random landmark sets of both sizes and every roll, forward then inverse is the identity
// within 1e-9, and the eye-to-mouth axis maps straight down the crop.
TEST(CropTransformTest, RandomLandmarkSetsInvertAndPointTheFaceDown) {
  // A fixed seed makes a failing trial number reproducible with the same standard library.
  std::mt19937 random(20261217);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    SyntheticFacePose pose;
    pose.origin = {unit(random) * 3840, unit(random) * 2160};
    pose.face_width = 20 + unit(random) * 1500;
    pose.roll = (unit(random) * 2 - 1) * std::numbers::pi;
    std::vector<Point2d> points = SyntheticFaceLandmarks(pose);
    for (Point2d& p : points) {  // jitter so that no two sets are alike
      p.x += (unit(random) - 0.5) * 0.02 * pose.face_width;
      p.y += (unit(random) - 0.5) * 0.02 * pose.face_width;
    }
    // Odd trials pass five points picked from the full set, in the order eyes, nose, mouth
    // corners; even trials pass all 203.
    const bool five = trial % 2 == 1;
    const std::array<Point2d, 5> detector = {points[197], points[198], points[201], points[48], points[66]};
    // The span only borrows, and both arrays live until the end of the trial.
    const std::span<const Point2d> input =
        five ? std::span<const Point2d>(detector) : std::span<const Point2d>(points);

    CropTransform t;
    ASSERT_TRUE(ComputeLandmarkCropTransform(input, t, 512, 2.3, 0.0, -0.125).ok()) << trial;
    EXPECT_LE(MatrixIdentityMaxError(t.forward, t.inverse), 1e-9);
    EXPECT_LE(MatrixIdentityMaxError(t.inverse, t.forward), 1e-9);
    for (const Point2d& p : input) {
      const Point2d back = TransformPoint(t.inverse, TransformPoint(t.forward, p));
      // The tolerance grows with the coordinate, since double rounding does too: at x = 3000 it is
      // 3e-6, and below 1 it stays 1e-9.
      ASSERT_NEAR(back.x, p.x, 1e-9 * std::max(1.0, std::fabs(p.x)));
      ASSERT_NEAR(back.y, p.y, 1e-9 * std::max(1.0, std::fabs(p.y)));
    }

    Point2d eye, mouth;
    if (five) {
      eye = Midpoint(points[197], points[198]);
    } else {
      // Rebuilds the eye centre without the code under test: points 0, 6, ..., 42 are eight
      // points, hence the division by 8. The five-point form uses the midpoint of its two eye
      // points instead.
      for (int i = 0; i <= 42; i += 6) {
        eye.x += points[i].x / 8;
        eye.y += points[i].y / 8;
      }
    }
    mouth = Midpoint(points[48], points[66]);
    const Point2d eye_crop = TransformPoint(t.forward, eye);
    const Point2d mouth_crop = TransformPoint(t.forward, mouth);
    // Equal x means that the axis is vertical in the crop; the next check tells upright from
    // upside down, as both would pass this one.
    EXPECT_NEAR(eye_crop.x, mouth_crop.x, 1e-6);
    EXPECT_GT(mouth_crop.y, eye_crop.y + 20.0);
    // The crop is a similarity of scale crop_size / size.
    EXPECT_NEAR(std::hypot(t.forward[0], t.forward[1]), 512.0 / t.size, 1e-12);
    EXPECT_NEAR(t.forward[8], 1.0, 0.0);
  }
}

TEST(CropTransformTest, FaceRolledNinetyDegrees) {
  // Eyes at x = 100, mouth to their right at x = 200.
  const std::vector<Point2d> five = {{100, 80}, {100, 120}, {150, 100}, {200, 80}, {200, 120}};
  CropTransform t;
  ASSERT_TRUE(ComputeLandmarkCropTransform(five, t, 512, 2.0, 0.0, 0.0).ok());
  // The eye centre (100, 100) and mouth centre (200, 100) give the down direction (1, 0). It
  // equals (-sin a, cos a) for a = -pi/2, the turn that brings it to +y.
  EXPECT_DOUBLE_EQ(t.angle, -std::numbers::pi / 2);
  EXPECT_GT(TransformPoint(t.forward, {200, 100}).y, TransformPoint(t.forward, {100, 100}).y);
  // Spread: 100 along the down axis, 40 across; size = 2 x 100, centred on the box.
  EXPECT_DOUBLE_EQ(t.size, 200.0);
  EXPECT_NEAR(t.center_x, 150.0, 1e-12);
  EXPECT_NEAR(t.center_y, 100.0, 1e-12);
  EXPECT_EQ(t.crop_size, 512);
}

TEST(CropTransformTest, CoincidentEyesAndMouthFallBackToUpright) {
  // Both eyes and both mouth corners at one point; the nose tip gives the spread.
  const std::vector<Point2d> five = {{50, 50}, {50, 50}, {80, 90}, {50, 50}, {50, 50}};
  CropTransform t;
  // Eye and mouth centres coincide, so the axis has no length and no direction, and angle 0 is
  // used. The box then runs 50 to 80 in x and 50 to 90 in y: the larger side, 40, is the size and
  // (65, 70) the centre.
  ASSERT_TRUE(ComputeLandmarkCropTransform(five, t, 512, 1.0, 0.0, 0.0).ok());
  EXPECT_EQ(t.angle, 0.0);
  EXPECT_DOUBLE_EQ(t.size, 40.0);
  EXPECT_NEAR(t.center_x, 65.0, 1e-12);
  EXPECT_NEAR(t.center_y, 70.0, 1e-12);
}

// Offset (0, -0.125) with size 400 moves the centre 50 frame pixels toward the eyes.
TEST(CropTransformTest, OffsetIsAFractionOfTheSizeAlongTheFaceAxes) {
  SyntheticFacePose pose;
  pose.roll = 0.3;
  const std::array<Point2d, 5> five = SyntheticFiveLandmarks(pose);
  CropTransform plain, raised, sideways;
  ASSERT_TRUE(ComputeFivePointCropTransform(five, plain, 512, 1.0, 0.0, 0.0).ok());
  // Size is proportional to the scale argument, so the first call at scale 1 measures the spread,
  // and 400 divided by it is the scale that yields exactly the size wanted.
  const double scale = 400.0 / plain.size;
  ASSERT_TRUE(ComputeFivePointCropTransform(five, plain, 512, scale, 0.0, 0.0).ok());
  ASSERT_TRUE(ComputeFivePointCropTransform(five, raised, 512, scale, 0.0, -0.125).ok());
  ASSERT_TRUE(ComputeFivePointCropTransform(five, sideways, 512, scale, 0.1, 0.0).ok());
  ASSERT_NEAR(plain.size, 400.0, 1e-9);
  const Point2d down = {-std::sin(plain.angle), std::cos(plain.angle)};  // R(angle) maps it to +y
  // -0.125 x 400 = -50 along the down axis, which is 50 pixels towards the eyes however the face
  // is rolled.
  EXPECT_NEAR(raised.center_x - plain.center_x, -50.0 * down.x, 1e-6);
  EXPECT_NEAR(raised.center_y - plain.center_y, -50.0 * down.y, 1e-6);
  // The right axis is (d.y, -d.x).
  EXPECT_NEAR(sideways.center_x - plain.center_x, 40.0 * down.y, 1e-6);
  // 0.1 x 400 = 40 along the right axis. For an upright face d is (0, 1), so that axis is (1, 0),
  // plain +x.
  EXPECT_NEAR(sideways.center_y - plain.center_y, -40.0 * down.x, 1e-6);
  // The crop centre lands on the crop's middle pixel.
  const Point2d middle = TransformPoint(raised.forward, {raised.center_x, raised.center_y});
  EXPECT_NEAR(middle.x, 256.0, 1e-9);
  EXPECT_NEAR(middle.y, 256.0, 1e-9);
}

// With 203 points only 0, 6, ..., 42, 48 and 66 set the axis, but every point sets extent and mean.
TEST(CropTransformTest, TwoHundredThreePointsUseTheirOwnConventions) {
  std::vector<Point2d> points = SyntheticFaceLandmarks();
  CropTransform base, moved_axis_point, moved_other_point;
  ASSERT_TRUE(ComputeLandmarkCropTransform(points, base, 512, 2.3, 0.0, -0.125).ok());
  EXPECT_NEAR(base.angle, 0.0, 0.02);

  std::vector<Point2d> other = points;
  other[1].y += 5.0;  // an eye point outside the eight that define the eye centre
  ASSERT_TRUE(ComputeLandmarkCropTransform(other, moved_other_point, 512, 2.3, 0.0, -0.125).ok());
  // Exact equality holds because none of the points that enter the angle has changed.
  EXPECT_EQ(moved_other_point.angle, base.angle);

  std::vector<Point2d> axis = points;
  // One of the eight eye points moved by 40 shifts their mean by 40 / 8 = 5 pixels, enough to tilt
  // the axis.
  axis[6].x += 40.0;
  ASSERT_TRUE(ComputeLandmarkCropTransform(axis, moved_axis_point, 512, 2.3, 0.0, -0.125).ok());
  EXPECT_NE(moved_axis_point.angle, base.angle);

  std::vector<Point2d> far_chin = points;
  far_chin[126].y += 200.0;  // only the extent sees the outline
  CropTransform taller;
  ASSERT_TRUE(ComputeLandmarkCropTransform(far_chin, taller, 512, 2.3, 0.0, -0.125).ok());
  EXPECT_EQ(taller.angle, base.angle);
  // If point 126 already marks the lower end, the spread grows by 200 and the size by 2.3 x 200 =
  // 460; the bound asks for more than 345.
  EXPECT_GT(taller.size, base.size + 2.3 * 150.0);
}

TEST(CropTransformTest, RefinementCropIs224PixelsAtScaleThree) {
  const std::array<Point2d, 5> five = SyntheticFiveLandmarks();
  CropTransform refinement, reference;
  ASSERT_TRUE(ComputeLandmarkRefinementCropTransform(five, refinement).ok());
  ASSERT_TRUE(ComputeLandmarkCropTransform(five, reference, 224, 3.0, 0.0, -0.1).ok());
  EXPECT_EQ(refinement.crop_size, 224);
  // The matrices are compared exactly, so the refinement crop must be the general one with 224,
  // 3.0 and (0, -0.1), not merely close to it.
  EXPECT_EQ(refinement.forward, reference.forward);
  EXPECT_EQ(refinement.inverse, reference.inverse);
  const std::vector<Point2d> four(five.begin(), five.begin() + 4);
  EXPECT_EQ(ComputeLandmarkRefinementCropTransform(four, refinement).message,
            "Invalid landmark crop inputs.");
}

TEST(CropTransformTest, FailuresZeroTheOutputAndNameTheFault) {
  const std::array<Point2d, 5> good = SyntheticFiveLandmarks();
  std::array<Point2d, 5> nan_point = good;
  nan_point[2].x = kNaN;
  // Five finite points pass the input checks, but their spread is 0, which would make the size 0
  // and the crop's scale a division by it. Hence a message of its own.
  const std::array<Point2d, 5> identical = {Point2d{7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7}};
  const std::vector<Point2d> four(good.begin(), good.begin() + 4);
  // Spread 1e8 frame pixels into a one-pixel crop: scale 1e-8 cannot be inverted safely.
  const std::array<Point2d, 5> huge = {Point2d{0, 0}, {1e8, 0}, {5e7, 5e7}, {0, 1e8}, {1e8, 1e8}};
  // The spans borrow the arrays declared above, which must outlive the table.
  struct Case {
    std::span<const Point2d> points;
    int crop_size;
    double scale, ox, oy;
    const char* message;
  };
  const Case cases[] = {
      {good, 0, 2.3, 0, 0, "Invalid landmark crop inputs."},
      {good, 512, 0.0, 0, 0, "Invalid landmark crop inputs."},
      {good, 512, -1.0, 0, 0, "Invalid landmark crop inputs."},
      {good, 512, kInf, 0, 0, "Invalid landmark crop inputs."},
      {good, 512, 2.3, kNaN, 0, "Invalid landmark crop inputs."},
      {good, 512, 2.3, 0, kNaN, "Invalid landmark crop inputs."},
      {four, 512, 2.3, 0, 0, "Invalid landmark crop inputs."},
      {nan_point, 512, 2.3, 0, 0, "Invalid landmark crop inputs."},
      {identical, 512, 2.3, 0, 0, "Degenerate five-point crop geometry."},
      {huge, 1, 1.0, 0, 0, "Landmark crop transform is not safely invertible."},
  };
  for (const Case& c : cases) {
    CropTransform t;
    // Values a reset transform would not hold, so that a failure path that returns without writing
    // the output is caught.
    t.crop_size = 77;
    t.forward[0] = 3.0;
    const Status status = ComputeLandmarkCropTransform(c.points, t, c.crop_size, c.scale, c.ox, c.oy);
    EXPECT_EQ(status.code, StatusCode::kInvalidLayout) << c.message;
    EXPECT_EQ(status.message, c.message);
    // The last case fails only after its matrix is built: a scale of 1e-8 gives a determinant of
    // 1e-16, below the 1e-15 that InvertSimilarity accepts. Its partly made result must be cleared
    // too.
    ExpectZeroed(t);
  }
}

TEST(CropTransformTest, MatrixHelpers) {
  // The last row would give a divisor of 0.5 + 0.25 + 7 = 7.75. The expected (3, 5) is undivided:
  // TransformPoint treats the matrix as affine and ignores that row.
  const Matrix3 projective = {2, 0, 1, 0, 3, 2, 0.5, 0.25, 7};
  const Point2d p = TransformPoint(projective, {1, 1});
  EXPECT_EQ(p.x, 3.0);
  EXPECT_EQ(p.y, 5.0);

  const Matrix3 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(MatrixIdentityMaxError(identity, identity), 0.0);
  // Multiplying out an infinite entry also meets infinity x 0, which is NaN. The error must still
  // come out as infinity, because a NaN could slip through a maximum taken by comparison.
  Matrix3 infinite = identity;
  infinite[4] = kInf;
  EXPECT_EQ(MatrixIdentityMaxError(infinite, identity), kInf);
  const Matrix3 shifted = {1, 0, 0.5, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(MatrixIdentityMaxError(shifted, identity), 0.5);

  Matrix3 inverse;
  // 0.8 and 0.6 form a pure rotation, since 0.64 + 0.36 = 1, with a translation added.
  const Matrix3 similarity = {0.8, 0.6, 10, -0.6, 0.8, -4, 0, 0, 1};
  ASSERT_TRUE(InvertSimilarity(similarity, inverse));
  EXPECT_LE(MatrixIdentityMaxError(similarity, inverse), 1e-12);
  // The third matrix has determinant 1 and passes a determinant check; only the ratio of its axes,
  // 1e14, gives it away.
  const Matrix3 refused[] = {
      {1, 0, 0, 0, 0, 0, 0, 0, 1},        // singular
      {1e-8, 0, 0, 0, 1e-8, 0, 0, 0, 1},  // |det| below 1e-15
      {1e7, 0, 0, 0, 1e-7, 0, 0, 0, 1},   // conditioning beyond 1e12
      {1, 0, kNaN, 0, 1, 0, 0, 0, 1},     // not finite
  };
  for (const Matrix3& m : refused) {
    // Stale values show that a refusal clears the output instead of leaving it as it was.
    inverse.fill(9.0);
    EXPECT_FALSE(InvertSimilarity(m, inverse));
    for (double v : inverse) EXPECT_EQ(v, 0.0);
  }
}

}  // namespace
}  // namespace quorbelix
