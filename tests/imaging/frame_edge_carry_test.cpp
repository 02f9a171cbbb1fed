/*
 * Checks how CarryFaceAcrossFrameEdges rewrites a face image in place where its crop runs past the
 * border of the frame. Each test builds a source and a face, passes them with a crop shift, a
 * region position and a margin, then compares the face with a copy taken beforehand or with values
 * worked out by hand. The source goes in as a const view, so the face carries the result. Refused
 * calls have to report a fixed status code and message.
 */
#include "imaging/frame_edge_carry.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/support/float_images.h"

namespace quorbelix {
namespace {

using Image = testing::OwnedFloatImage;

// One crop pixel per frame pixel, the crop's origin at (tx, ty).
CropTransform ShiftCrop(double tx, double ty) { return testing::ScaledCrop(1.0, tx, ty); }

// Source value x / 100 per channel; the face adds a column-dependent edit.
void Fill(Image& source, Image& face, int region_x, int region_y) {
  // The source is filled first because the face loop below reads it. Its values run from 0.3 in
  // column 0 to 0.999 in column 699, inside 0..1.
  for (int y = 0; y < source.height; ++y)
    for (int x = 0; x < source.width; ++x)
      for (int c = 0; c < source.channels; ++c) source.at(x, y)[c] = 0.3f + 0.001f * x;
  // The edit grows by 0.01 per column, 0.01 in column 0 and 0.03 in column 2, so a carried edit
  // reveals the column it came from.
  for (int y = 0; y < face.height; ++y)
    for (int x = 0; x < face.width; ++x)
      for (int c = 0; c < 3; ++c)
        face.at(x, y)[c] = source.at(region_x + x, region_y + y)[c] + 0.01f * (x + 1);
}

TEST(FrameEdgeCarryTest, CropInsideTheFrameLeavesTheFaceUnchanged) {
  Image source(700, 600, 3), face(40, 30, 3);
  Fill(source, face, 10, 10);
  const std::vector<float> before = face.pixels;
  ASSERT_TRUE(CarryFaceAcrossFrameEdges(source.cview(), HostEncoding::kSrgb, ShiftCrop(20, 20), 0, 0, 10, 10,
                                        face.view(), 2.0)
                  .ok());
  EXPECT_EQ(face.pixels, before);
}

TEST(FrameEdgeCarryTest, LeftEdgeColumnsAreRebuiltFromTheFirstSafeColumn) {
  Image source(700, 600, 4), face(10, 5, 3);
  Fill(source, face, 0, 100);
  const std::vector<float> before = face.pixels;
  ASSERT_TRUE(CarryFaceAcrossFrameEdges(source.cview(), HostEncoding::kSrgb, ShiftCrop(-30, 50), 0, 0, 0, 100,
                                        face.view(), 2.0)
                  .ok());
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 10; ++x) {
      // The margin of 2 makes column 2 the first safe one. Column 0 therefore becomes 0.3 + 0.03 =
      // 0.33 instead of keeping its own 0.31.
      const float expected =
          x >= 2 ? before[(y * 10 + x) * 3] : source.at(x, 100 + y)[0] + 0.03f;  // column 2's edit
      EXPECT_FLOAT_EQ(face.at(x, y)[0], expected) << x << "," << y;
    }
  }
}

TEST(FrameEdgeCarryTest, RegionBeyondTheSafeRectangleAndOverRangeSources) {
  // The safe rectangle starts at column 2 and the region ends at column 1: they do not meet, so
  // nothing changes.
  Image source(700, 600, 3), face(2, 2, 3);
  Fill(source, face, 0, 0);
  const std::vector<float> before = face.pixels;
  ASSERT_TRUE(CarryFaceAcrossFrameEdges(source.cview(), HostEncoding::kSrgb, ShiftCrop(-30, 50), 0, 0, 0, 0,
                                        face.view(), 2.0)
                  .ok());
  EXPECT_EQ(face.pixels, before);

  // Over-range source: the rebuilt value may reach the source's 1.3 but no further.
  Image bright(700, 600, 3, 1.3f), bright_face(4, 1, 3, 1.6f);
  bright.at(0, 0)[0] = 1.3f;
  // Column 2 holds an edit of 1.6 - 1.3 = 0.3. Adding it to 1.3 would give 1.6 again, so the cap
  // decides the result.
  ASSERT_TRUE(CarryFaceAcrossFrameEdges(bright.cview(), HostEncoding::kSrgb, ShiftCrop(-30, 0), 0, 0, 0, 0,
                                        bright_face.view(), 2.0)
                  .ok());
  EXPECT_FLOAT_EQ(bright_face.at(0, 0)[0], 1.3f);
  Image dim(700, 600, 3, 0.9f), dim_face(4, 1, 3, 1.6f);
  // Here the edit is 1.6 - 0.9 = 0.7, and the sum of 1.6 is cut to 1.0 because the source itself
  // is below 1.
  ASSERT_TRUE(CarryFaceAcrossFrameEdges(dim.cview(), HostEncoding::kSrgb, ShiftCrop(-30, 0), 0, 0, 0, 0,
                                        dim_face.view(), 2.0)
                  .ok());
  EXPECT_FLOAT_EQ(dim_face.at(0, 0)[1], 1.0f);  // within 0..1 the result stays within 0..1
  EXPECT_FLOAT_EQ(dim_face.at(3, 0)[1], 1.6f);  // the safe pixel itself is only read
}

TEST(FrameEdgeCarryTest, RefusesBadTransformsAndLayouts) {
  Image source(100, 100, 3), face(10, 10, 3), four(10, 10, 4);
  const double inf = std::numeric_limits<double>::infinity();
  CropTransform singular = ShiftCrop(0, 0);
  // The first two rows are equal, so the determinant is zero.
  singular.inverse = {1, 1, 0, 1, 1, 0, 0, 0, 1};
  // Each case spoils one argument: a negative margin, an infinite ox, a singular inverse, or an
  // encoding value outside the enumerators.
  struct Case {
    CropTransform crop;
    double ox, margin;
    HostEncoding encoding;
  } transform_cases[] = {{ShiftCrop(-5, 0), 0, -1, HostEncoding::kSrgb},
                         {ShiftCrop(-5, 0), inf, 2, HostEncoding::kSrgb},
                         {singular, 0, 2, HostEncoding::kSrgb},
                         {ShiftCrop(-5, 0), 0, 2, HostEncoding(6)}};
  for (const Case& c : transform_cases) {
    const Status status =
        CarryFaceAcrossFrameEdges(source.cview(), c.encoding, c.crop, c.ox, 0, 0, 0, face.view(), c.margin);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid frame-edge carry transform.");
  }
  // A stride of 300 floats is one row of the 100-pixel, 3-channel source, so this view covers the
  // source's own top-left block.
  const MutableFloatImageView aliasing{source.pixels.data(), 10, 10, 3, 300};
  // The cases are a four-channel face, a region ending at 95 + 10 = 105 in a 100-wide source,
  // overlapping storage, and a negative position.
  for (const auto& [view, x] : {std::pair{four.view(), 0}, std::pair{face.view(), 95}, std::pair{aliasing, 0},
                                std::pair{face.view(), -1}}) {
    const Status status =
        CarryFaceAcrossFrameEdges(source.cview(), HostEncoding::kSrgb, ShiftCrop(-5, 0), 0, 0, x, 0, view, 2);
    EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
    EXPECT_EQ(status.message, "Invalid frame-edge carry layout.");
  }
}

}  // namespace
}  // namespace quorbelix
