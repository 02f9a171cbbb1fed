/*
 * Checks the path from a centre, size and angle to a smoothed crop. Geometry is first turned into
 * a crop with forward and inverse matrices, then rounded to fixed steps with the matrices rebuilt
 * from the rounded values. Smoothing weights neighbouring observations by confidence and frame
 * distance and combines them through a weighted median and a clipped mean. Results that must be
 * reproducible are compared bit by bit, the others within a tolerance.
 */
#include "tracking/primitives/temporal_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace quorbelix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares bits rather than values, so +0 and -0 count as different and a NaN matches an identical
// NaN. Going field by field keeps any padding bytes of the struct out of the comparison.
bool SameBits(const CropTransform& a, const CropTransform& b) {
  return std::memcmp(a.forward.data(), b.forward.data(), sizeof(a.forward)) == 0 &&
         std::memcmp(a.inverse.data(), b.inverse.data(), sizeof(a.inverse)) == 0 &&
         std::memcmp(&a.center_x, &b.center_x, sizeof(double)) == 0 &&
         std::memcmp(&a.center_y, &b.center_y, sizeof(double)) == 0 &&
         std::memcmp(&a.size, &b.size, sizeof(double)) == 0 &&
         std::memcmp(&a.angle, &b.angle, sizeof(double)) == 0 && a.crop_size == b.crop_size;
}

// Accepts -0 as zero, while a NaN entry fails because it equals nothing.
bool AllZero(const Matrix3& m) {
  return std::all_of(m.begin(), m.end(), [](double v) { return v == 0.0; });
}

TEST(CropTransformFromGeometryTest, MapsTheCentreToTheCropCentreAlongTheAngle) {
  const CropTransform crop = CropTransformFromGeometry({300, 200}, 128, 0.3, 512);
  EXPECT_EQ(crop.center_x, 300);
  EXPECT_EQ(crop.size, 128);
  EXPECT_EQ(crop.angle, 0.3);
  EXPECT_EQ(crop.crop_size, 512);
  const Point2d centre = TransformPoint(crop.forward, {300, 200});
  EXPECT_NEAR(centre.x, 256, 1e-9);
  EXPECT_NEAR(centre.y, 256, 1e-9);
  // One crop pixel along x is size / crop_size frame pixels along (cos, sin).
  const Point2d step = TransformPoint(crop.inverse, {257, 256});
  // With size 128 and crop size 512 one crop pixel spans 128 / 512 = 0.25 frame pixels.
  EXPECT_NEAR(step.x - 300, 0.25 * std::cos(0.3), 1e-9);
  EXPECT_NEAR(step.y - 200, 0.25 * std::sin(0.3), 1e-9);
  EXPECT_LE(MatrixIdentityMaxError(crop.forward, crop.inverse), 1e-12);
}

TEST(CropTransformFromGeometryTest, InvalidGeometryKeepsItsFieldsWithZeroMatrices) {
  struct Case {
    const char* name;
    Point2d centre;
    double size, angle;
    std::int32_t crop_size;
  };
  // The 1e-9 row is positive yet still refused, so the lower limit on size lies above zero.
  const Case cases[] = {
      {"size 0", {10, 10}, 0.0, 0.0, 512},        {"size 1e-9", {10, 10}, 1e-9, 0.0, 512},
      {"crop size 0", {10, 10}, 50.0, 0.0, 0},    {"negative size", {10, 10}, -50.0, 0.0, 512},
      {"NaN centre", {kNaN, 10}, 50.0, 0.0, 512}, {"infinite angle", {10, 10}, 50.0, INFINITY, 512},
  };
  for (const Case& c : cases) {
    const CropTransform crop = CropTransformFromGeometry(c.centre, c.size, c.angle, c.crop_size);
    EXPECT_TRUE(AllZero(crop.forward) && AllZero(crop.inverse)) << c.name;
    EXPECT_EQ(crop.crop_size, c.crop_size) << c.name;
    EXPECT_TRUE(crop.size == c.size) << c.name;
    // The y coordinate is compared because the NaN row puts its NaN in x, where even a correctly
    // kept value would compare unequal to itself.
    EXPECT_TRUE(crop.center_y == c.centre.y) << c.name;
  }
}

TEST(QuantizeTemporalCropGeometryTest, RoundsHalvesAwayFromZeroToFixedSteps) {
  // The centre lies on a tie: 100.0078125 x 64 = 6400.5 steps, which goes to 6401 / 64 =
  // 100.015625. The negative y mirrors it, which tells rounding away from zero from rounding up.
  // The extra 1/256 in size is less than half a step and disappears.
  const CropTransform q = QuantizeTemporalCropGeometry(
      CropTransformFromGeometry({100.0078125, -100.0078125}, 64.0 + 1.0 / 256, std::ldexp(3.0, -21), 224));
  EXPECT_EQ(q.center_x, 100.015625);
  EXPECT_EQ(q.center_y, -100.015625);
  EXPECT_EQ(q.size, 64.0);
  EXPECT_EQ(q.angle, std::ldexp(1.0, -19));  // 1.5 steps of 2^-20 round to 2
  EXPECT_EQ(q.crop_size, 224);
  // The matrices must match those built directly from the rounded values, not those of the
  // unrounded input.
  EXPECT_TRUE(
      SameBits(q, CropTransformFromGeometry({100.015625, -100.015625}, 64.0, std::ldexp(1.0, -19), 224)));
}

TEST(QuantizeTemporalCropGeometryTest, EqualGeometryGivesIdenticalBits) {
  // Nearby values in one step, and minus zero against plus zero (equal, though not bit-equal).
  const CropTransform a = CropTransformFromGeometry({50.001, 60.0}, 80.0, -1e-9, 512);
  // The centres 50.001 and 50.002 are 3200.064 and 3200.128 steps of 1/64, so both become 50.
  CropTransform b = CropTransformFromGeometry({50.002, 60.0}, 80.0, 0.0, 512);
  b.forward[0] = 123.0;  // the old matrices play no part
  const CropTransform qa = QuantizeTemporalCropGeometry(a);
  const CropTransform qb = QuantizeTemporalCropGeometry(b);
  EXPECT_TRUE(SameBits(qa, qb));
  // Rounding -1e-9 alone would leave -0, whose sign bit would make equal crops differ; the result
  // has to be plus zero.
  EXPECT_FALSE(std::signbit(qa.angle));
  // A size of 0.001 rounds down to zero, which makes the geometry invalid and its matrices zero.
  EXPECT_TRUE(
      AllZero(QuantizeTemporalCropGeometry(CropTransformFromGeometry({0, 0}, 0.001, 0, 512)).forward));
}

TEST(WeightedMedianTest, Table) {
  struct Case {
    const char* name;
    std::vector<WeightedSample> samples;
    double median, robust_mean;
  };
  // The median is the first sorted value whose running weight reaches half the total. In the heavy
  // middle row the total is 7 and the running weights are 1 and 6, so 2 is the first to pass 3.5.
  // With weights 1 and 1 the value 1 already reaches half; the spread around it is then 0, yet the
  // mean must stay the plain 1.5.
  const Case cases[] = {
      {"empty", {}, 0.0, 0.0},
      {"one", {{7, 2}}, 7.0, 7.0},
      {"heavy middle", {{3, 1}, {1, 1}, {2, 5}}, 2.0, 2.0},
      {"reaches half exactly", {{1, 1}, {2, 1}}, 1.0, 1.5},
      {"unusable dropped", {{kNaN, 9}, {5, kNaN}, {6, -1}, {4, 0}, {3, 1}}, 3.0, kNaN},
      {"nothing usable", {{5, 0}, {6, -2}}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WeightedMedian(c.samples), c.median) << c.name;
    // A NaN expectation marks a row whose mean is not checked.
    if (!std::isnan(c.robust_mean)) {
      EXPECT_DOUBLE_EQ(RobustWeightedMean(c.samples), c.robust_mean) << c.name;
    }
  }
}

TEST(RobustWeightedMeanTest, FarSamplesAreClippedNotDropped) {
  // Median 10, absolute deviations {0, 1, 1, 0, 90}: spread 1.4826, clip 3.7065; the outlier at
  // 100 keeps weight c / 90.
  const std::vector<WeightedSample> samples = {{10, 1}, {9, 1}, {11, 1}, {10, 1}, {100, 1}};
  const double clip = 2.5 * 1.4826;
  const double w = clip / 90.0;
  // This comes to about 10.92, against 28 for the plain mean of the five samples.
  EXPECT_NEAR(RobustWeightedMean(samples), (10 + 9 + 11 + 10 + 100 * w) / (4 + w), 1e-12);
}

// Builds a valid observation with crop size 512; a test that needs an invalid one clears the flag
// afterwards.
TemporalGeometryObservation Observation(double frame, double cx, double cy, double size, double angle,
                                        double confidence = 1.0) {
  return {frame, CropTransformFromGeometry({cx, cy}, size, angle, 512), confidence, true};
}

TEST(SmoothTemporalGeometryTest, OffReturnsTheCurrentCropUnquantised) {
  // The centre 100.01 is not a multiple of 1/64, so any quantising would show up in the bit
  // comparison.
  const TemporalGeometryObservation current = Observation(5, 100.01, 100, 80, 0.1);
  const std::vector<TemporalGeometryObservation> neighbours = {Observation(4, 110, 100, 80, 0.1)};
  const TemporalGeometryEstimate e =
      SmoothTemporalGeometry(current, neighbours, TemporalConsistencyMode::kOff);
  EXPECT_TRUE(SameBits(e.crop, current.crop));
  EXPECT_FALSE(e.smoothed);
  EXPECT_EQ(e.neighbours, 0);
  EXPECT_EQ(e.neighbour_weight, 0.0);
}

TEST(SmoothTemporalGeometryTest, TooLittleNeighbourWeightKeepsTheQuantisedCurrentCrop) {
  const TemporalGeometryObservation current = Observation(5, 100.01, 100, 80, 0.1);
  TemporalGeometryObservation invalid = Observation(6, 110, 100, 80, 0.1);
  invalid.valid = false;
  // Weights 0.1 and 0.1 x exp(-0.5 (2 / 1.25)^2): together below 0.25.
  const std::vector<TemporalGeometryObservation> neighbours = {
      Observation(4, 110, 100, 80, 0.1, 0.1), Observation(7, 110, 100, 80, 0.1, 0.1), invalid,
      Observation(5, 300, 100, 80, 0.1),  // the current frame
      Observation(3, 300, 100, 80, 0.1, 0.0),
  };
  const TemporalGeometryEstimate e =
      SmoothTemporalGeometry(current, neighbours, TemporalConsistencyMode::kStandard);
  EXPECT_FALSE(e.smoothed);
  EXPECT_TRUE(SameBits(e.crop, QuantizeTemporalCropGeometry(current.crop)));
  // Only frames 4 and 7 count: the invalid one, the one on the current frame and the one with zero
  // confidence are skipped.
  EXPECT_EQ(e.neighbours, 2);
  // Frame distances 1 and 2 over 1.25 square to 0.64 and 2.56, giving 0.1 x 0.726 + 0.1 x 0.278,
  // about 0.100.
  EXPECT_NEAR(e.neighbour_weight, 0.1 * std::exp(-0.5 * 0.64) + 0.1 * std::exp(-0.5 * 2.56), 1e-15);
}

TEST(SmoothTemporalGeometryTest, NeighboursPullTheCropAndWrapAnglesByWholeTurns) {
  const double angle = 0.5;
  const TemporalGeometryObservation current = Observation(10, 100, 100, 80, angle);
  // Both neighbours at the current angle - 0.1, one of them written a whole turn further on.
  const std::vector<TemporalGeometryObservation> neighbours = {
      Observation(9, 104, 100, 80, angle + 2 * std::numbers::pi - 0.1),
      Observation(11, 104, 100, 80, angle - 0.1),
  };
  const TemporalGeometryEstimate e =
      SmoothTemporalGeometry(current, neighbours, TemporalConsistencyMode::kStrong);
  ASSERT_TRUE(e.smoothed);
  EXPECT_EQ(e.neighbours, 2);
  // The strong mode falls off more slowly: distance 1 over a width of 2 squares to 0.25, so each
  // neighbour weighs about 0.88.
  EXPECT_NEAR(e.neighbour_weight, 2 * std::exp(-0.5 * 0.25), 1e-15);
  // The samples are {current, neighbour, neighbour}; the neighbours' weight is the larger half,
  // so the weighted medians sit on them, and the current sample lies within the clip.
  const double w = std::exp(-0.5 * 0.25);
  // The result is about 0.436. Without unwrapping, the first neighbour would enter near 6.68
  // instead of 0.4. The tolerance is one rounding step, since the estimate is quantised after
  // averaging.
  EXPECT_NEAR(e.crop.angle, (angle + 2 * w * (angle - 0.1)) / (1 + 2 * w), 1.0 / (1 << 20));
  // The weights 1 and 1.765 put the centre near 102.55.
  EXPECT_NEAR(e.crop.center_x, (100 + 2 * w * 104) / (1 + 2 * w), 1.0 / 64);
  EXPECT_EQ(e.crop.center_y, 100);
  // Scaling by 64 is exact in binary, so this holds only when the centre lies on the 1/64 grid.
  EXPECT_EQ(e.crop.center_x * 64, std::round(e.crop.center_x * 64));
  EXPECT_LE(MatrixIdentityMaxError(e.crop.forward, e.crop.inverse), 1e-9);
}

// Floating-point sums depend on the order of their terms, so bit equality requires a summing order
// that does not follow the input. The set includes two observations of frame 9 and a far outlier
// at frame 12.
TEST(SmoothTemporalGeometryTest, NeighbourOrderDoesNotChangeTheBits) {
  const TemporalGeometryObservation current = Observation(10, 100.3, 99.7, 81, 0.02, 0.7);
  std::vector<TemporalGeometryObservation> neighbours = {
      Observation(8, 101.1, 98.2, 79, 0.01, 0.9),   Observation(9, 99.9, 100.4, 83, 0.03, 0.4),
      Observation(11, 100.7, 99.1, 80, -0.02, 0.8), Observation(12, 140.0, 60.0, 120, 0.4, 0.6),
      Observation(9, 100.2, 99.9, 82, 0.0, 0.5),
  };
  const TemporalGeometryEstimate first =
      SmoothTemporalGeometry(current, neighbours, TemporalConsistencyMode::kStrong);
  ASSERT_TRUE(first.smoothed);
  std::reverse(neighbours.begin(), neighbours.end());
  // After the reversal and this rotation the frames read 11, 9, 8, 9, 12 instead of 8, 9, 11, 12,
  // 9.
  std::rotate(neighbours.begin(), neighbours.begin() + 2, neighbours.end());
  const TemporalGeometryEstimate second =
      SmoothTemporalGeometry(current, neighbours, TemporalConsistencyMode::kStrong);
  EXPECT_TRUE(SameBits(first.crop, second.crop));
  EXPECT_EQ(first.neighbour_weight, second.neighbour_weight);
}

TEST(SmoothTemporalGeometryTest, InvalidCurrentObservationIsNotSmoothed) {
  TemporalGeometryObservation current = Observation(10, 100, 100, 80, 0.0);
  current.valid = false;
  // At full confidence and distance 1 this neighbour would weigh about 0.88, well above the 0.25
  // needed, so only the cleared flag on the current observation can prevent smoothing.
  const std::vector<TemporalGeometryObservation> neighbours = {Observation(9, 120, 100, 80, 0.0)};
  const TemporalGeometryEstimate e =
      SmoothTemporalGeometry(current, neighbours, TemporalConsistencyMode::kStrong);
  EXPECT_FALSE(e.smoothed);
  EXPECT_EQ(e.neighbours, 0);
  EXPECT_EQ(e.crop.center_x, 100);
}

}  // namespace
}  // namespace quorbelix
