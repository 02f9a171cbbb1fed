/*
 * Checks the two halves of the generated coverage path: preparing a square coverage source from a
 * frame size, a crop and landmarks, and carrying such a source through an edit into a 512 x 512
 * map. The first test prepares sources without frame pixels, so the face alignment has to come in
 * through the options. The second fills a source by hand and borrows the other inputs from the
 * reprojection scene. Output objects are reused between calls, so a refusal or an empty result
 * also has to clear what an earlier call left.
 */
#include "detail/uhd/uhd_generated_coverage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/float_images.h"
#include "tests/support/uhd_reprojection_scene.h"

namespace quorbelix {
namespace {

constexpr std::size_t kCells = 512 * 512;

// A crop of side `size` frame pixels at (100, 80) and the synthetic face's landmarks in frame pixels.
struct Framing {
  CropTransform crop;
  std::vector<Point2d> landmarks;
  std::vector<float> neutral = std::vector<float>(kCells * 3, 0.5f);

  // The crop and the landmarks share one scale and offset, so they describe the same face. With
  // size 1500, a landmark at (256, 256) lands at (850, 830).
  explicit Framing(double size) : crop(testing::ScaledCrop(size / 512.0, 100.0, 80.0)) {
    const double scale = size / 512.0;
    for (const Point2d& p : testing::SyntheticFaceLandmarks())
      landmarks.push_back({p.x * scale + 100.0, p.y * scale + 80.0});
  }
};

TEST(PrepareUhdGeneratedCoverageSource, FrameSizeFormNeedsTheAlignmentAndReadsNoPixels) {
  const Framing framing(1500.0);
  UhdGeneratedCoverageSource out;
  // A stale value: the refusal has to reset it to 0.
  out.dimension = 700;
  UhdDetailExecutionOptions options;
  // Width 0 gets the same message as 1920, so the missing alignment is reported ahead of the bad
  // width.
  for (const int width : {1920, 0}) {
    const Status s = PrepareUhdGeneratedCoverageSource(width, 1080, framing.crop, framing.landmarks,
                                                       framing.neutral, out, options);
    EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message, "UHD coverage preparation from a frame size needs the face alignment.");
    EXPECT_EQ(out.dimension, 0);
    EXPECT_TRUE(out.coverage.empty());
  }
  // A precomputed shift of 4 is beyond the 3-pixel bound: the shift is 0 and the preparation runs.
  const NeutralAlignmentResult alignment{4.0, 1.0, 0.95, true};
  options.neutral_alignment = &alignment;
  ASSERT_TRUE(PrepareUhdGeneratedCoverageSource(1920, 1080, framing.crop, framing.landmarks, framing.neutral,
                                                out, options)
                  .ok());
  EXPECT_EQ(out.alignment_dx, 0.0);
  EXPECT_EQ(out.alignment_dy, 0.0);
  EXPECT_EQ(out.dimension, 1500);
  EXPECT_EQ(out.coverage.size(), 2250000u);
  EXPECT_TRUE(out.valid());
  // An accepted shift is kept as it is, neither rounded nor averaged.
  const NeutralAlignmentResult accepted{1.03, -0.51, 0.95, true};
  options.neutral_alignment = &accepted;
  const Framing small(100.0);
  ASSERT_TRUE(
      PrepareUhdGeneratedCoverageSource(1920, 1080, small.crop, small.landmarks, small.neutral, out, options)
          .ok());
  // The side does not follow the crop below 512: a 100-pixel crop still gives 512, while 1500
  // above stayed 1500.
  EXPECT_EQ(out.dimension, 512);
  EXPECT_EQ(out.alignment_dx, 1.03);
  EXPECT_EQ(out.alignment_dy, -0.51);

  UhdGeneratedCoverageSource moved = std::move(out);
  EXPECT_TRUE(out.coverage.empty());
  EXPECT_EQ(moved.coverage.size(), 512u * 512u);
}

TEST(ReprojectUhdGeneratedCoverage, RefusesBadSourcesAndMapsTheEditedCoverage) {
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  const testing::ReprojectionScene scene(edit, 512);
  UhdDetailReprojectionInput in = scene.Input();
  in.source = nullptr;  // the coverage source stands in for it
  // Negative zero equals zero, so it is in range, unlike the -0.5 below.
  in.activation = -0.0;
  in.pixel_policy = {2, 0, false};

  UhdGeneratedCoverageSource source;
  // 600 x 600 would need 360000 values, but the coverage holds 262144.
  source.dimension = 600;
  source.coverage.assign(kCells, 1.0f);
  std::vector<float> out(3, 1.0f);
  UhdDetailReprojectionDiagnostics diagnostics;
  Status s = ReprojectUhdGeneratedCoverage(in, source, out, &diagnostics, {});
  EXPECT_EQ(s.message, "UHD generated coverage received invalid inputs.");
  EXPECT_TRUE(out.empty());
  EXPECT_GT(diagnostics.total_ms, 0.0);

  source.dimension = 512;
  in.activation = -0.5;
  EXPECT_EQ(ReprojectUhdGeneratedCoverage(in, source, out, nullptr, {}).code, StatusCode::kInvalidArgument);
  in.activation = -0.0;
  ASSERT_TRUE(ReprojectUhdGeneratedCoverage(in, source, out, &diagnostics, {}).ok());
  ASSERT_EQ(out.size(), kCells);
  EXPECT_TRUE(diagnostics.source_preserving);
  // The range check alone would accept a map of zeros, so the largest value must also be above 0.
  float largest = 0.0f;
  for (const float v : out) {
    ASSERT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f);
    largest = std::max(largest, v);
  }
  EXPECT_GT(largest, 0.0f);

  // No edit: success without a map.
  in.edited_decode = &scene.neutral;
  in.current_edited_decode = &scene.neutral;
  ASSERT_TRUE(ReprojectUhdGeneratedCoverage(in, source, out, nullptr, {}).ok());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorbelix
