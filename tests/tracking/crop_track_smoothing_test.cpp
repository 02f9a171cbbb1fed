// Crop-track smoothing: the smoother against hand-checked properties, the three series, the
// readings at frames and times, extrapolation, and tracks that cannot be smoothed.

#include "tracking/crop_track_smoothing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "tracking/primitives/temporal_geometry.h"

namespace quorbelix {
namespace {

// Takes the crop centre and size in pixels. The smoother's states use other units: x and y are
// divided by the track's median size, and the size is kept as a logarithm.
CropMeasurement Present(double x, double y, double size, double angle = 0.0, double confidence = 1.0) {
  CropMeasurement m;
  m.present = true;
  m.crop = CropTransformFromGeometry({x, y}, size, angle, 512);
  m.confidence = confidence;
  return m;
}

TEST(CropTrackSmoothing, ConstantTrackSmoothsToItselfInEveryMode) {
  const std::vector<CropMeasurement> m(12, Present(300, 200, 150));
  const SmoothedCropTrack track = SmoothCropTrack(40, m, {});
  ASSERT_TRUE(track.valid);
  EXPECT_DOUBLE_EQ(track.median_size, 150.0);
  for (const auto& series : {track.raw, track.mode1, track.mode2}) {
    ASSERT_EQ(series.size(), m.size());
    for (const CropState& s : series) {
      EXPECT_NEAR(s.x, 2.0, 1e-9);
      EXPECT_NEAR(s.y, 200.0 / 150.0, 1e-9);
      EXPECT_NEAR(s.log_size, std::log(150.0), 1e-9);
      EXPECT_NEAR(s.velocity_x, 0.0, 1e-9);
      EXPECT_NEAR(s.log_size_velocity, 0.0, 1e-9);
    }
  }
}

TEST(CropTrackSmoothing, ModeZeroKeepsMeasurementsAndFillsGapsAlongModeOne) {
  std::vector<CropMeasurement> m;
  // Odd frames are shifted by 1.5 and the sizes cycle through 80, 81 and 82, so the modes have
  // jitter to remove. Frames 4 and 5 then form a gap with measurements on both sides.
  for (int i = 0; i < 10; ++i) m.push_back(Present(100 + 3.0 * i + (i % 2) * 1.5, 100, 80 + (i % 3)));
  m[4].present = false;
  m[5].present = false;
  const SmoothedCropTrack track = SmoothCropTrack(0, m, {});
  ASSERT_TRUE(track.valid);
  const CropTransform exact = CropAtFrame(track, 3, TemporalConsistencyMode::kOff);
  // Exact comparison: with smoothing off, a present frame must give back its measured transform
  // bit for bit, so a rebuild from the normalised state that rounds differently would fail here.
  EXPECT_EQ(exact.forward, m[3].crop.forward);
  EXPECT_EQ(exact.center_x, m[3].crop.center_x);
  // Between present frames 3 and 6 the residual against mode 1 is interpolated linearly.
  const double r3 = m[3].crop.center_x / track.median_size - track.mode1[3].x;
  const double r6 = m[6].crop.center_x / track.median_size - track.mode1[6].x;
  EXPECT_NEAR(track.raw[4].x, track.mode1[4].x + r3 + (r6 - r3) / 3.0, 1e-12);
  // The residual's slope, (r6 - r3) / 3 per frame, is added to the velocity as well, so position
  // and velocity agree inside the gap.
  EXPECT_NEAR(track.raw[5].velocity_x, track.mode1[5].velocity_x + (r6 - r3) / 3.0, 1e-12);
  // Strong smoothing stays closer to a straight line than light smoothing.
  double rough1 = 0.0;
  double rough2 = 0.0;
  for (int i = 1; i + 1 < 10; ++i) {
    // Absolute second differences are zero on a straight line. Each term needs a neighbour on both
    // sides, so the loop leaves out the two end frames.
    rough1 += std::fabs(track.mode1[i - 1].x - 2 * track.mode1[i].x + track.mode1[i + 1].x);
    rough2 += std::fabs(track.mode2[i - 1].x - 2 * track.mode2[i].x + track.mode2[i + 1].x);
  }
  EXPECT_LT(rough2, rough1);
}

// Refused inputs are an empty track, a last frame without a measurement, and sizes of zero, which
// have no finite logarithm. The readers must still accept the invalid track and return defined
// values.
TEST(CropTrackSmoothing, TracksThatCannotBeSmoothedAreInvalidAndReadAsZeroState) {
  std::vector<CropMeasurement> last_absent(5, Present(10, 10, 50));
  last_absent.back().present = false;
  std::vector<CropMeasurement> zero_size(3, Present(10, 10, 50));
  for (CropMeasurement& m : zero_size) m.crop.size = 0.0;
  for (const auto& input : {std::vector<CropMeasurement>{}, last_absent, zero_size}) {
    const SmoothedCropTrack track = SmoothCropTrack(0, input, {});
    EXPECT_FALSE(track.valid);
    EXPECT_TRUE(track.mode1.empty());
    const CropState state = CropStateAtFrame(track, 2, TemporalConsistencyMode::kStandard);
    EXPECT_EQ(state.x, 0.0);
    EXPECT_EQ(state.log_size, 0.0);
    const CropTransform crop = CropAtTime(track, 1.5, TemporalConsistencyMode::kOff);
    EXPECT_EQ(crop.center_x, 0.0);  // the crop of a zero state
    // A log size of 0 turns back into exp(0) = 1.
    EXPECT_EQ(crop.size, 1.0);
  }
}

TEST(CropTrackSmoothing, AnglesAreUnwrappedAlongTheTrack) {
  std::vector<CropMeasurement> m{Present(0, 0, 100, 3.1), Present(0, 0, 100, -3.1)};
  const SmoothedCropTrack track = SmoothCropTrack(0, m, {});
  ASSERT_TRUE(track.valid);
  // The step from 3.1 to -3.1 looks like -6.2 but is a turn of about 0.083 across pi, so the
  // second angle is stored as about 3.183. Without unwrapping, smoothing would sweep through
  // nearly a full circle.
  EXPECT_NEAR(track.raw[1].angle, -3.1 + 2 * std::numbers::pi, 1e-12);
  EXPECT_LT(std::fabs(track.mode1[1].angle - track.mode1[0].angle), 0.1);
}

TEST(CropTrackSmoothing, LowConfidenceGetsTwentyTimesTheDeviation) {
  // One outlier: at a twentieth of the median confidence it moves the smoothed value far less.
  auto smoothed_outlier = [](double confidence) {
    std::vector<CropMeasurement> m(9, Present(100, 100, 100));
    m[4] = Present(110, 100, 100, 0.0, confidence);
    return SmoothCropTrack(0, m, {}).mode1[4].x;
  };
  // An undisturbed track sits at 100 / 100 = 1.0, so subtracting 1.0 leaves only the pull of the
  // outlier, measured at 1.1.
  const double trusted = smoothed_outlier(1.0) - 1.0;
  const double doubted = smoothed_outlier(0.01) - 1.0;
  EXPECT_GT(trusted, 0.0);
  EXPECT_LT(doubted, trusted / 10.0);
  // Below the minimum ratio nothing changes further.
  EXPECT_DOUBLE_EQ(smoothed_outlier(0.05), smoothed_outlier(0.001));
}

TEST(CropTrackSmoothing, ReadingAtTimes) {
  std::vector<CropMeasurement> m;
  for (int i = 0; i < 6; ++i) m.push_back(Present(100 + 10.0 * i, 50, 60));
  const SmoothedCropTrack track = SmoothCropTrack(20, m, {});
  ASSERT_TRUE(track.valid);
  for (const auto mode : {TemporalConsistencyMode::kOff, TemporalConsistencyMode::kStrong}) {
    EXPECT_EQ(CropAtTime(track, 22.0, mode).forward, CropAtFrame(track, 22, mode).forward);
    // Frames run from 20 to 25, so 25.5 has no later frame to blend with and reads as frame 25.
    EXPECT_EQ(CropAtTime(track, 25.5, mode).forward,
              CropAtFrame(track, 25, mode).forward);  // past the last frame
    EXPECT_EQ(CropAtTime(track, 31.0, mode).forward, CropAtFrame(track, 31, mode).forward);
  }
  EXPECT_NEAR(CropAtTime(track, 22.5, TemporalConsistencyMode::kStandard).center_x, 125.0, 0.05);
}

TEST(CropTrackSmoothing, Extrapolation) {
  CropState s;
  s.x = 1.0;
  s.velocity_x = 0.1;
  s.log_size_velocity = -0.02;
  const CropState same = ExtrapolateCropState(s, 0.0, 0.85);
  EXPECT_EQ(same.x, 1.0);
  EXPECT_EQ(same.velocity_x, 0.1);
  // With a damping of 1.0 the closed form below would be 0 / 0, so plain linear motion is
  // expected: 1.0 + 0.1 * -4 = 0.6, here backwards in time.
  const CropState undamped = ExtrapolateCropState(s, -4.0, 1.0);
  EXPECT_NEAR(undamped.x, 0.6, 1e-12);
  EXPECT_EQ(undamped.velocity_x, 0.1);
  const CropState coasted = ExtrapolateCropState(s, 3.0, 0.85);
  const double b = 0.85 * 0.85 * 0.85;
  // Velocity shrinks by 0.85 per frame, so three frames cover 1 + 0.85 + 0.7225 = 2.5725 starting
  // velocities and x ends at 1.25725.
  EXPECT_NEAR(coasted.x, 1.0 + 0.1 * (1.0 - b) / 0.15, 1e-12);
  EXPECT_NEAR(coasted.velocity_x, 0.1 * b, 1e-12);
  EXPECT_NEAR(coasted.log_size, -0.02 * (1.0 - b) / 0.15, 1e-12);
}

TEST(CropTrackSmoothing, RtsAndImpulseWeights) {
  const std::vector<std::optional<double>> z{std::nullopt, 1.0, 2.0, 3.0};
  const std::vector<double> r(4, 1e-6);
  const Rts1dResult line = RtsSmooth1d(z, r, 1e-6, 1.0);
  ASSERT_EQ(line.position.size(), 4u);
  EXPECT_NEAR(line.position[0], 0.0, 1e-3);  // extrapolated back from the first measurement
  EXPECT_NEAR(line.velocity[2], 1.0, 1e-3);
  // An empty result signals refusal: here three r values for four samples, and below a series
  // without a single measurement.
  EXPECT_TRUE(RtsSmooth1d(z, std::vector<double>(3, 1.0), 1.0, 1.0).position.empty());
  EXPECT_TRUE(RtsSmooth1d(std::vector<std::optional<double>>(3), std::vector<double>(3, 1.0), 1.0, 1.0)
                  .position.empty());

  const std::vector<double> weights = CropSmootherImpulseWeights(1.1, 8);
  // A window of 8 gives 9 weights, one more than its length, which puts the centre at index 4.
  ASSERT_EQ(weights.size(), 9u);
  double sum = 0.0;
  for (const double w : weights) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-9);  // the smoother passes a constant through
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (i != 4) {
      EXPECT_GT(weights[4], weights[i]);  // the middle sample weighs most
    }
  }
  EXPECT_EQ(CropSmootherImpulseWeights(1.8, 2).size(), 3u);
}

}  // namespace
}  // namespace quorbelix
