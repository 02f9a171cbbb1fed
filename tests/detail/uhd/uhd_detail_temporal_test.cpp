// The pure steps of the detail source's temporal denoise: weights, coverage, robust fusion, grain
// share and the rejection text.

#include "detail/uhd/uhd_detail_temporal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbelix {
namespace {

using uhd_source::WeightedSample;

TEST(UhdDetailTemporalTest, BaseWeightsAndCoverageFactor) {
  using Mode = UhdDetailTemporalDenoiseMode;
  EXPECT_EQ(uhd_source::TemporalBaseWeight(Mode::kStandard, 1), 0.45);
  EXPECT_EQ(uhd_source::TemporalBaseWeight(Mode::kStandard, 2), 0.0);
  for (const Mode mode : {Mode::kStrong, Mode::kRobust}) {
    EXPECT_EQ(uhd_source::TemporalBaseWeight(mode, 1), 0.55);
    EXPECT_EQ(uhd_source::TemporalBaseWeight(mode, 2), 0.3);
    EXPECT_EQ(uhd_source::TemporalBaseWeight(mode, 3), 0.0);
  }
  EXPECT_EQ(uhd_source::TemporalBaseWeight(Mode::kOff, 1), 0.0);

  EXPECT_EQ(uhd_source::CoverageFactor(0.05), 0.0);  // rejected as low confidence
  EXPECT_NEAR(uhd_source::CoverageFactor(0.10), 0.5, 1e-12);
  EXPECT_EQ(uhd_source::CoverageFactor(0.15), 1.0);
  EXPECT_EQ(uhd_source::CoverageFactor(1.0), 1.0);
  EXPECT_GT(uhd_source::CoverageFactor(0.0501), 0.0);
}

TEST(UhdDetailTemporalTest, RobustFusionClipsAnOutlier) {
  std::vector<WeightedSample> samples = {{0.15f, 0.55f, 2}, {0.01f, 1.0f, 0}, {0.012f, 0.55f, 1}};
  std::vector<WeightedSample> copy = samples;
  EXPECT_EQ(uhd_source::WeightedMedian(copy), 0.012f);
  double fused = 0.0;
  ASSERT_TRUE(uhd_source::RobustFusedValue(samples, fused));
  // D = 0.002, s = 1.4826 x 0.002: 0.15 is held at 0.012 + 6 s = 0.0297912.
  const double clipped = 0.012 + 6.0 * 1.4826 * 0.002;
  EXPECT_NEAR(clipped, 0.02979, 1e-5);
  EXPECT_NEAR(fused, (0.01 * 1.0 + 0.012 * 0.55 + clipped * 0.55) / 2.1, 1e-6);

  // The same outlier below the median is held at median - 6 s.
  std::vector<WeightedSample> low = {{-0.126f, 0.55f, 2}, {0.01f, 1.0f, 0}, {0.008f, 0.55f, 1}};
  ASSERT_TRUE(uhd_source::RobustFusedValue(low, fused));
  const double low_clipped = 0.008 - 6.0 * 1.4826 * 0.002;
  EXPECT_NEAR(fused, (0.01 * 1.0 + 0.008 * 0.55 + low_clipped * 0.55) / 2.1, 1e-6);

  // Ties are ordered by index; the running weight reaching exactly half picks that sample.
  std::vector<WeightedSample> ties = {{0.5f, 1.0f, 1}, {0.5f, 1.0f, 0}, {0.7f, 2.0f, 2}};
  EXPECT_EQ(uhd_source::WeightedMedian(ties), 0.5f);
  EXPECT_EQ(ties[0].index, 0);
  std::vector<WeightedSample> weightless = {{0.5f, 0.0f, 0}, {0.7f, 0.0f, 1}};
  EXPECT_EQ(uhd_source::WeightedMedian(weightless), 0.5f);  // half of nothing is reached at once
  EXPECT_FALSE(uhd_source::RobustFusedValue(weightless, fused));
}

TEST(UhdDetailTemporalTest, GrainShareLeftByTheFusion) {
  // One neighbour of weight 0.45 next to the current frame's 1.
  EXPECT_NEAR(uhd_source::GrainShareLeft(1.45f, 1.0f + 0.45f * 0.45f), 0.807, 1e-3);
  EXPECT_EQ(uhd_source::GrainShareLeft(1.0f, 1.0f), 1.0f);
  EXPECT_EQ(uhd_source::GrainShareLeft(0.0f, 0.0f), 1.0f);
  EXPECT_EQ(uhd_source::GrainShareLeft(0.5f, 0.0f), 1.0f);  // limited to 1
}

TEST(UhdDetailTemporalTest, RejectionTextStopsGrowingAt240Characters) {
  UhdDetailTemporalDiagnostics diagnostics;
  uhd_source::RecordRejection(diagnostics, -2, "offset");
  uhd_source::RecordRejection(diagnostics, 1, "duplicate");
  EXPECT_EQ(diagnostics.rejected_neighbors, "-2:offset; 1:duplicate");
  for (int i = 0; i < 40; ++i) uhd_source::RecordRejection(diagnostics, 1, "nonfinite-remap");
  EXPECT_EQ(diagnostics.rejected_neighbors.size(), 240u);
  const std::string full = diagnostics.rejected_neighbors;
  uhd_source::RecordRejection(diagnostics, 2, "geometry");
  EXPECT_EQ(diagnostics.rejected_neighbors, full);
  EXPECT_EQ(diagnostics.neighbors_rejected, 43);
}

}  // namespace
}  // namespace quorbelix
