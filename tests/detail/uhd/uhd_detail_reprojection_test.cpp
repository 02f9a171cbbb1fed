/*
 * Tests the building blocks of detail reprojection separately: the one-line timing report, the
 * image samplers, the finite-value check, the row runner and the relaxation that fills marked pull
 * cells. The sampler tests use images whose values encode position, so a wrong coordinate shows up
 * as a wrong colour. The runner and the fill also take a cancel callback, and the tests fix how
 * each one reports a stop: a status from the runner, false from the fill.
 */
#include "detail/uhd/uhd_detail_reprojection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

namespace quorbelix {
namespace {

TEST(UhdDetailReprojectionTimings, PrintsEveryKeyInOrderWithFixedDecimals) {
  UhdDetailReprojectionDiagnostics d;
  d.optical_flow_ms = 1.23456;
  d.parallel_row_stages = 5;
  d.source_preserving = true;
  d.motion_blur_ms = 99.0;  // not printed
  // Per-region values are joined with commas and no spaces, because whitespace separates one pair
  // from the next.
  d.region_reliability = {0.5f, 1.0f, 0.25f};
  d.region_gates = {UhdShapeGate::kNone, UhdShapeGate::kInnerLip, UhdShapeGate::kWidth};
  d.automatic_contact_exclusion = 0.75;
  const std::string line = FormatUhdDetailReprojectionTimings(d);
  // The order is part of the contract: the loop below compares keys by position, so a new field in
  // the report must be added here at the same place.
  const std::vector<std::string> keys = {"optical_flow_ms",
                                         "resize_ms",
                                         "detail_fusion_ms",
                                         "output_copy_ms",
                                         "total_ms",
                                         "parallel_row_stages",
                                         "flow_abort_stall_ms",
                                         "enhanced_detail_coverage",
                                         "enhanced_fine_coverage",
                                         "source_preserving",
                                         "feature_visibility_ms",
                                         "active_feature_regions",
                                         "fallback_feature_regions",
                                         "rejected_feature_pixels",
                                         "guided_iris_pixels",
                                         "source_only_mouth",
                                         "source_only_eyes",
                                         "source_only_guided_regions",
                                         "source_only_rejected_regions",
                                         "head_pose_coverage",
                                         "automatic_mouth_fallback",
                                         "automatic_mouth_distortion",
                                         "automatic_mouth_generated_cells",
                                         "automatic_detail_mean_weight",
                                         "source_only_boundary_carried_regions",
                                         "unreliable_source_regions",
                                         "region_reliability",
                                         "region_gates",
                                         "automatic_contact_exclusion"};
  std::istringstream in(line);
  std::map<std::string, std::string> values;
  std::string pair;
  std::size_t index = 0;
  while (in >> pair) {
    const auto eq = pair.find('=');
    ASSERT_NE(eq, std::string::npos) << pair;
    // Must stop the test before the lookup below, since an additional key in the report would
    // index past the end of the list.
    ASSERT_LT(index, keys.size());
    EXPECT_EQ(pair.substr(0, eq), keys[index++]);
    values[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  // Catches a report that ends early, which the loop alone would accept.
  EXPECT_EQ(index, keys.size());
  EXPECT_EQ(values["optical_flow_ms"], "1.235");
  EXPECT_EQ(values["parallel_row_stages"], "5");
  EXPECT_EQ(values["source_preserving"], "1");
  // A field left at its default still appears, and this one prints as a plain 0 rather than with
  // three decimals.
  EXPECT_EQ(values["head_pose_coverage"], "0");
  EXPECT_EQ(values["region_reliability"], "0.500,1.000,0.250");
  EXPECT_EQ(values["region_gates"], "none,inner-lip,width");
  EXPECT_EQ(values["automatic_contact_exclusion"], "0.750");
}

// Channel 0 encodes the column and channel 1 the row, so a sample reveals the position it was read
// from.
cv::Mat Ramp3(int size) {
  cv::Mat m(size, size, CV_32FC3);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) m.at<cv::Vec3f>(y, x) = cv::Vec3f(0.01f * x, 0.02f * y, 0.5f);
  return m;
}

TEST(UhdDetailSamplers, BilinearClampsIndexAndFraction) {
  cv::Mat m(4, 4, CV_32FC2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      m.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(10 * y));
  struct Case {
    float x, y;
    cv::Vec2f expected;
  };
  // Since the image holds (x, 10y), the expected value is the clamped position itself. The point
  // (9, 3.5) gives (3, 30), the last pixel, instead of extrapolating to (9, 35).
  const Case cases[] = {{1.5f, 2.25f, {1.5f, 22.5f}},
                        {-5.0f, -1.0f, {0.0f, 0.0f}},
                        {9.0f, 3.5f, {3.0f, 30.0f}},
                        {3.0f, 0.0f, {3.0f, 0.0f}},
                        {2.999f, 0.5f, {2.999f, 5.0f}}};
  for (const Case& c : cases) {
    const cv::Vec2f v = Bilinear(m, c.x, c.y);
    EXPECT_NEAR(v[0], c.expected[0], 1e-4) << c.x << "," << c.y;
    EXPECT_NEAR(v[1], c.expected[1], 1e-4) << c.x << "," << c.y;
  }
  // Channel 1 does not vary with x, so any valid column gives 10. A NaN carried into the
  // horizontal fraction would have spoiled this channel too.
  EXPECT_EQ(Bilinear(m, std::numeric_limits<float>::quiet_NaN(), 1.0f)[1], 10.0f);
}

TEST(UhdDetailSamplers, CubicSamplersHitPixelsClampRangeAndEdges) {
  const cv::Mat ramp = Ramp3(16);
  // At whole coordinates a cubic kernel gives its centre tap full weight, so both samplers must
  // return the pixel itself, 5 * 0.01 and 7 * 0.02.
  for (const cv::Vec3f& v : {SampleSourceRgb(ramp, 5.0f, 7.0f), SampleDecodedRgbCubic(ramp, 5.0, 7.0)}) {
    EXPECT_NEAR(v[0], 0.05f, 1e-6);
    EXPECT_NEAR(v[1], 0.14f, 1e-6);
  }
  // Far outside: the edge pixel.
  EXPECT_NEAR(SampleSourceRgb(ramp, -100.0f, 3.0f)[0], 0.0f, 1e-6);
  // Row 500 is held at the last row, 15, and 15 * 0.02 = 0.30.
  EXPECT_NEAR(SampleSourceRgb(ramp, 3.0f, 500.0f)[1], 0.30f, 1e-6);
  EXPECT_NEAR(SampleDecodedRgbCubic(ramp, 40.0, -3.0)[0], 0.15f, 1e-6);
  // A hard step overshoots with a cubic kernel; both samplers keep it inside their range.
  cv::Mat step(8, 8, CV_32FC3, cv::Scalar::all(0.0));
  step.colRange(4, 8).setTo(cv::Scalar::all(1.0));
  // The step of 0.125 is exact in binary, so the walk across the edge between columns 3 and 4
  // visits exact eighths of a pixel.
  for (float x = 2.0f; x < 6.0f; x += 0.125f) {
    const cv::Vec3f s = SampleSourceRgb(step, x, 3.5f);
    const cv::Vec3f d = SampleDecodedRgbCubic(step, x, 3.5);
    for (int c = 0; c < 3; ++c) {
      EXPECT_GE(s[c], 0.0f);
      EXPECT_LE(s[c], 1.0f);
      EXPECT_GE(d[c], 0.0f);
      EXPECT_LE(d[c], 1.0f);
    }
  }
  // The decoded sampler clamps to [0, 1] even where the taps go beyond it.
  cv::Mat bright(8, 8, CV_32FC3, cv::Scalar::all(3.0));
  EXPECT_EQ(SampleDecodedRgbCubic(bright, 3.3, 4.1)[2], 1.0f);
  // The source sampler has no ceiling at 1, so values above the display range survive unchanged.
  EXPECT_EQ(SampleSourceRgb(bright, 3.3f, 4.1f)[2], 3.0f);
}

// Each channel of the source sampler is the sample of that channel alone: an image whose three
// channels all hold it gives the same bits (negative zeros included), and a
// not-a-number in one channel's tap stays in that channel.
TEST(UhdDetailSamplers, SourceSamplerChannelsAreIndependent) {
  cv::Mat planes[3];
  cv::RNG rng(5);
  for (cv::Mat& plane : planes) {
    plane.create(9, 9, CV_32FC1);
    rng.fill(plane, cv::RNG::UNIFORM, -0.25, 1.25);
  }
  planes[1].at<float>(4, 4) = std::numeric_limits<float>::quiet_NaN();
  // Negative zero compares equal to zero, so a lost sign is visible only in the bits.
  planes[2].setTo(-0.0f);
  cv::Mat image;
  cv::merge(planes, 3, image);
  for (int k = 0; k < 60; ++k) {
    // The range extends past the 9 x 9 image on both sides, so clamped taps are compared as well.
    const float x = rng.uniform(-3.0f, 12.0f);
    const float y = rng.uniform(-3.0f, 12.0f);
    const cv::Vec3f all = SampleSourceRgb(image, x, y);
    for (int c = 0; c < 3; ++c) {
      cv::Mat alone;
      cv::merge(std::vector<cv::Mat>(3, planes[c]), alone);
      const float expected = SampleSourceRgb(alone, x, y)[c];
      // Compared as bytes because == would accept 0 for -0 and would reject a NaN that matches
      // itself.
      EXPECT_EQ(std::memcmp(&all[c], &expected, sizeof(float)), 0) << x << "," << y << " channel " << c;
    }
  }
  // Halfway between pixels 4 and 5 in both directions, the NaN at (4, 4) is one of the taps with
  // non-zero weight.
  const cv::Vec3f at_nan = SampleSourceRgb(image, 4.5f, 4.5f);
  EXPECT_TRUE(std::isnan(at_nan[1]));
  EXPECT_FALSE(std::isnan(at_nan[0]) || std::isnan(at_nan[2]));
}

TEST(UhdDetailSamplers, FiniteMatrixRejectsNanAndInfinity) {
  // 1e30 is finite, but its square overflows a float, so a check built on squared values would
  // wrongly refuse this matrix.
  cv::Mat m(3, 3, CV_32FC2, cv::Scalar::all(1e30));
  EXPECT_TRUE(FiniteMatrix(m));
  m.at<cv::Vec2f>(2, 1)[1] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(FiniteMatrix(m));
  m.at<cv::Vec2f>(2, 1)[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(FiniteMatrix(m));
  // Images large enough for the row loop, a bad value in the first, a middle or the last row, and
  // a view whose bad value lies outside it.
  for (const int type : {CV_32FC3, CV_64FC2}) {
    cv::Mat large(1000, 900, type, cv::Scalar::all(-1e30));
    EXPECT_TRUE(FiniteMatrix(large));
    for (const int row : {0, 517, 999}) {
      cv::Mat bad = large.clone();
      bad.row(row).col(899).setTo(cv::Scalar::all(std::numeric_limits<double>::infinity()));
      EXPECT_FALSE(FiniteMatrix(bad)) << "row " << row;
      // The view leaves out the bad last column but keeps the parent's row stride. A scan that
      // treated the memory as one continuous run would step into the excluded value.
      EXPECT_TRUE(FiniteMatrix(bad(cv::Rect(0, 0, 899, 1000)))) << "row " << row;
    }
  }
}

TEST(UhdGeneratorRows, VisitsEachRowOnceAndCountsParallelStages) {
  for (const bool serial : {true, false}) {
    UhdDetailExecutionOptions options;
    options.serial_rows = serial;
    // Atomic because the parallel run may call the row function from several threads at once.
    std::vector<std::atomic<int>> visits(kUhdDetailGrid);
    std::int32_t stages = 0;
    ASSERT_TRUE(ForGeneratorRows(options, &stages, [&](int row) { ++visits[row]; }).ok());
    for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
    // The counter goes up once for a whole parallel pass, not once per row or thread, and a serial
    // pass leaves it alone.
    EXPECT_EQ(stages, serial ? 0 : 1);
  }
}

TEST(UhdGeneratorRows, CancelStopsBetweenBlocksAndThrowingCancelCounts) {
  UhdDetailExecutionOptions options;
  int polls = 0;
  // The first three polls let work proceed and the fourth stops it. With one poll ahead of each
  // block of 64 rows, exactly 192 rows run. The plain int counter also relies on polls not
  // overlapping.
  options.cancel = [&] { return ++polls > 3; };
  std::atomic<int> rows{0};
  std::int32_t stages = 0;
  Status status = ForGeneratorRows(options, &stages, [&](int) { ++rows; });
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "UHD detail processing was cancelled.");
  EXPECT_EQ(rows.load(), 3 * 64);

  // An exception from the callback is taken as a request to stop and does not reach the caller.
  // The null stage counter is allowed.
  options.cancel = []() -> bool { throw std::runtime_error("host gone"); };
  status = ForGeneratorRows(options, nullptr, [&](int) { ++rows; });
  EXPECT_EQ(status.code, StatusCode::kCancelled);
}

TEST(FillGeneratedPullCells, SmallFieldsAndCancelledRuns) {
  // A 2 x 2 field is all border, so there is nothing to relax even though each cell is marked, and
  // the call still succeeds.
  cv::Mat small(2, 2, CV_32FC2, cv::Scalar(1.0, 2.0));
  const cv::Mat before = small.clone();
  EXPECT_TRUE(FillGeneratedPullCells(small, cv::Mat(2, 2, CV_32FC1, cv::Scalar(1.0)), {}));
  EXPECT_EQ(cv::norm(small, before, cv::NORM_INF), 0.0);

  cv::Mat field(8, 8, CV_32FC2, cv::Scalar::all(0.0));
  EXPECT_FALSE(FillGeneratedPullCells(field, cv::Mat(8, 8, CV_32FC1, cv::Scalar(1.0)), [] { return true; }));
}

TEST(FillGeneratedPullCells, RelaxesMarkedCellsToTheSurroundingRamp) {
  // A linear ramp is harmonic: marked cells whose values were spoiled relax back to it, cells
  // with weight 0.999 or less and the border stay as they are.
  const int n = 24;
  cv::Mat field(n, n, CV_32FC2);
  cv::Mat weight(n, n, CV_32FC1, cv::Scalar(0.0));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) field.at<cv::Vec2f>(y, x) = cv::Vec2f(0.5f * x, -0.25f * y);
  // Needs a deep copy, since the writes to the hole below go through a view of the same pixels.
  const cv::Mat ramp = field.clone();
  cv::Rect hole(8, 6, 6, 5);
  field(hole).setTo(cv::Scalar(40.0, 40.0));
  weight(hole).setTo(1.0f);
  // Spoiled as well, but its weight sits exactly on the threshold, so the strict comparison must
  // leave it at 9.
  field.at<cv::Vec2f>(3, 3) = cv::Vec2f(9.0f, 9.0f);
  weight.at<float>(3, 3) = 0.999f;
  ASSERT_TRUE(FillGeneratedPullCells(field, weight, {}));
  // On a ramp each cell equals the mean of its four neighbours: at x = 10, (4.5 + 5.5 + 5 + 5) / 4
  // = 5. The unmarked cells around the hole therefore pull it back to the original values, and the
  // tolerance allows for an iteration that stops close to the limit.
  EXPECT_LT(cv::norm(field(hole), ramp(hole), cv::NORM_INF), 1e-3);
  EXPECT_EQ(field.at<cv::Vec2f>(3, 3), cv::Vec2f(9.0f, 9.0f));
}

}  // namespace
}  // namespace quorbelix
