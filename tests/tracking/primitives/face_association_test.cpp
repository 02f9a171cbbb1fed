/*
 * Pins down the numbers behind matching new face detections to a previous one. Landmark misfit and
 * box overlap are checked on their own first, because both feed the association cost beside a
 * distance term and a size term. The association tests then pass a previous face, a predicted
 * centre and candidates whose boxes are chosen so that the expected cost can be worked out by
 * hand, and read index, cost and acceptance from the result. The last test covers the confidence
 * derived from a score and two further numbers.
 */
#include "tracking/primitives/face_association.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/tracking/tracking_test_helpers.h"

namespace quorbelix {
namespace {

// The default score of 0.9 clears the minimum that the 0.59 candidate below fails, so a face built
// without a score is not refused for it.
FaceDetection Face(double x, double y, double width, double height, double score = 0.9) {
  return testing::FrontalFaceBox(x, y, width, height, score);
}

// The landmarks of `d` moved by the similarity p -> scale R(angle) p + (tx, ty).
FaceDetection Similar(FaceDetection d, double scale, double angle, double tx, double ty) {
  // Only the landmarks of the copy move. Box and score stay as they were, so the result suits
  // residual tests but not overlap tests.
  for (Point2d& p : d.landmarks) {
    // Both coordinates are computed from the old p before the assignment; writing p.x first would
    // feed the moved x into the y formula.
    p = {scale * (std::cos(angle) * p.x - std::sin(angle) * p.y) + tx,
         scale * (std::sin(angle) * p.x + std::cos(angle) * p.y) + ty};
  }
  return d;
}

TEST(FaceShapeResidualTest, SimilaritiesFitExactlyAndBrokenShapesCountAsNoFit) {
  const FaceDetection a = Face(100, 80, 60, 70);
  struct Case {
    const char* name;
    FaceDetection b;
    double expected;
  };
  // Five equal points would have no radius to scale by, and a NaN would spread through any sum, so
  // both shapes must give the fixed answer 1.0 instead of a computed one.
  FaceDetection coincident = a;
  for (Point2d& p : coincident.landmarks) p = {120, 90};
  FaceDetection not_finite = a;
  not_finite.landmarks[2].x = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"identical", a, 0.0},
      {"translated", Similar(a, 1.0, 0.0, 37.5, -12.0), 0.0},
      {"rotated", Similar(a, 1.0, 0.7, 0.0, 0.0), 0.0},
      {"rotated half a turn", Similar(a, 1.0, std::numbers::pi, 5.0, 5.0), 0.0},
      {"scaled", Similar(a, 2.5, 0.0, 0.0, 0.0), 0.0},
      {"all three", Similar(a, 0.4, -1.2, 300.0, 20.0), 0.0},
      {"coincident points", coincident, 1.0},
      {"non-finite point", not_finite, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(FaceShapeResidual(a, c.b), c.expected, 1e-9) << c.name;
    // The residual is scaled by the first shape's radius, so swapping the arguments is a different
    // computation. An exact fit and no fit must still come out the same both ways.
    EXPECT_NEAR(FaceShapeResidual(c.b, a), c.expected, 1e-9) << c.name << ", reversed";
  }
}

TEST(FaceShapeResidualTest, MeasuresMisfitRelativeToTheFirstShapesRadius) {
  const FaceDetection a = Face(0, 0, 100, 100);
  FaceDetection b = a;
  b.landmarks[2].y += 10.0;  // the nose moves down: no similarity fits that
  const double residual = FaceShapeResidual(a, b);
  // The bounds bracket the misfit instead of fixing it: above 0.05 it is no rounding error, and
  // below 0.5 it is well away from the 1.0 that means no fit.
  EXPECT_GT(residual, 0.05);
  EXPECT_LT(residual, 0.5);
  // The residual ignores where the face is and how large it is.
  EXPECT_NEAR(FaceShapeResidual(a, Similar(b, 3.0, 0.4, -50, 70)), residual, 1e-9);
}

TEST(FaceBoxIntersectionOverUnionTest, Table) {
  struct Case {
    const char* name;
    FaceDetection a, b;
    double expected;
  };
  // Half shifted shares 5 x 10 = 50 of a union of 100 + 100 - 50 = 150. Two empty boxes have a
  // union of 0, where the plain quotient would be 0 / 0, so 0 is required.
  const Case cases[] = {
      {"disjoint", Face(0, 0, 10, 10), Face(20, 0, 10, 10), 0.0},
      {"touching", Face(0, 0, 10, 10), Face(10, 0, 10, 10), 0.0},
      {"identical", Face(3, 4, 10, 20), Face(3, 4, 10, 20), 1.0},
      {"half shifted", Face(0, 0, 10, 10), Face(5, 0, 10, 10), 50.0 / 150.0},
      {"contained", Face(0, 0, 10, 10), Face(0, 0, 5, 10), 0.5},
      {"two empty boxes", Face(5, 5, 0, 0), Face(5, 5, 0, 0), 0.0},
      {"not finite", Face(0, 0, std::numeric_limits<double>::infinity(), 10), Face(0, 0, 10, 10), 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(FaceBoxIntersectionOverUnion(c.a, c.b), c.expected) << c.name;
}

TEST(AssociateFaceDetectionTest, NoUsableCandidateReportsTheEmptyAssociation) {
  const FaceDetection previous = Face(100, 100, 64, 64);
  // No candidates, scores that are too low, then a zero width and a NaN height. The prediction
  // (132, 132) is the centre of the previous box, so distance cannot be what rules them out.
  const std::vector<std::vector<FaceDetection>> inputs = {
      {},
      {Face(100, 100, 64, 64, 0.59), Face(100, 100, 64, 64, 0.1)},
      {Face(100, 100, 0, 64), Face(100, 100, 64, std::numeric_limits<double>::quiet_NaN())},
  };
  for (const auto& candidates : inputs) {
    const FaceAssociation a = AssociateFaceDetection(previous, {132, 132}, candidates);
    EXPECT_EQ(a.index, -1);
    EXPECT_EQ(a.cost, 1.0);
    EXPECT_EQ(a.distance, 0.0);
    EXPECT_EQ(a.shape_residual, 1.0);
    EXPECT_FALSE(a.accepted);
  }
}

TEST(AssociateFaceDetectionTest, DistanceGateRefusesACheapCandidateTooFarFromThePrediction) {
  const FaceDetection previous = Face(0, 0, 100, 100);
  const double diagonal = std::hypot(100.0, 100.0);
  const std::vector<FaceDetection> same_box = {Face(0, 0, 100, 100, 0.8)};
  // Same box and shape: the cost is 0.35 clamp(d, 0, 1), at most 0.35, whatever the distance.
  const FaceAssociation far = AssociateFaceDetection(previous, {50 + 1.6 * diagonal, 50}, same_box);
  EXPECT_FALSE(far.accepted);
  EXPECT_EQ(far.index, -1);
  // A refused candidate still reports its measured cost and distance; only the index goes back to
  // -1. This differs from having no usable candidate, where the cost is 1.0.
  EXPECT_NEAR(far.cost, 0.35, 1e-12);
  EXPECT_NEAR(far.distance, 1.6, 1e-12);
  const FaceAssociation near = AssociateFaceDetection(previous, {50 + 1.4 * diagonal, 50}, same_box);
  EXPECT_TRUE(near.accepted);
  EXPECT_EQ(near.index, 0);
  EXPECT_NEAR(near.cost, 0.35, 1e-12);
  EXPECT_EQ(near.shape_residual, 0.0);
}

TEST(AssociateFaceDetectionTest, CostTooHighIsRefused) {
  const FaceDetection previous = Face(0, 0, 100, 100);
  // Disjoint from the previous box, a quarter of its size, one diagonal from the prediction:
  // 0.35 + 0.2 + 0.25 = 0.8.
  const std::vector<FaceDetection> candidates = {Face(150, 150, 50, 50)};
  // The centres (175, 175) and (75, 75) are hypot(100, 100) apart, exactly one previous diagonal,
  // which passes the distance gate. The size term ln 4 = 1.39 is capped at 1, giving 0.2, so the
  // cost alone causes the refusal.
  const FaceAssociation a = AssociateFaceDetection(previous, {175 - 100, 175 - 100}, candidates);
  EXPECT_NEAR(a.cost, 0.8, 1e-12);
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.index, -1);
}

TEST(AssociateFaceDetectionTest, EqualCostsGoToHigherScoreThenLargerBoxThenEarlier) {
  const FaceDetection previous = Face(0, 0, 64, 64);
  const Point2d centre{32, 32};
  // Twice and half the area around the same centre, with the previous landmarks: size term ln 2,
  // overlap 0.5 and residual 0 for both, so both cost exactly the same.
  FaceDetection tall = Face(0, -32, 64, 128, 0.8);
  FaceDetection flat = Face(0, 16, 64, 32, 0.8);
  // Sharing the previous landmarks keeps the residual at 0 for both boxes; any difference there
  // would break the tie.
  tall.landmarks = flat.landmarks = previous.landmarks;
  // The smaller box gets the higher score, so its win over the larger one shows that score is
  // compared before area.
  FaceDetection flat_stronger = flat;
  flat_stronger.score = 0.9;
  struct Case {
    const char* name;
    std::vector<FaceDetection> candidates;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"higher score first", {flat_stronger, tall}, 0},
      {"higher score second", {tall, flat_stronger}, 1},
      {"larger first", {tall, flat}, 0},
      {"larger second", {flat, tall}, 1},
      {"exact equals keep the earlier", {tall, tall}, 0},
  };
  for (const Case& c : cases) {
    const FaceAssociation a = AssociateFaceDetection(previous, centre, c.candidates);
    EXPECT_TRUE(a.accepted) << c.name;
    EXPECT_EQ(a.index, c.expected) << c.name;
    EXPECT_NEAR(a.cost, 0.2 * std::log(2.0) + 0.25 * 0.5, 1e-12) << c.name;
  }
}

TEST(GeometryConfidenceTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // At 0.08 and 0.5 each factor is exp(-1), so the confidence is exp(-2), about 0.135.
  EXPECT_NEAR(GeometryConfidence(1.0, 0.08, 0.5), std::exp(-1.0) * std::exp(-1.0), 1e-15);
  EXPECT_DOUBLE_EQ(GeometryConfidence(1.7, -3.0, -1.0), 1.0);  // score clamped, negatives floored
  EXPECT_DOUBLE_EQ(GeometryConfidence(0.5, 0.0, 0.0), 0.5);
  EXPECT_EQ(GeometryConfidence(nan, 0.0, 0.0), 0.0);
  EXPECT_EQ(GeometryConfidence(1.0, inf, 0.0), 0.0);
  EXPECT_EQ(GeometryConfidence(1.0, 0.0, nan), 0.0);
}

}  // namespace
}  // namespace quorbelix
