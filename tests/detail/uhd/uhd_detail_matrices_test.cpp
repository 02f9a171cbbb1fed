/*
 * Pins down the matrices that map pixels of a decoded square crop back to the original image. The
 * general function accepts sides from 256 to 2048 and rescales the inverse of a 512 crop, with a
 * centre shift when the decoded side is smaller. The native variant gives the same matrix but
 * narrows the range to 512 and up. On refusal both must zero their output.
 */
#include "detail/uhd/uhd_detail_matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/float_images.h"

namespace quorbelix {
namespace {

using testing::ScaledCrop;

TEST(DecodedCropToOriginalMatrixTest, ScalesDecodedPixelsOntoCropPixelCentres) {
  const CropTransform crop = ScaledCrop(1.5, 100, 40);
  Matrix3 m;
  ASSERT_TRUE(DecodedCropToOriginalMatrix(crop, 512, m).ok());
  EXPECT_EQ(m, crop.inverse);

  // P = 256: decoded pixel (0, 0) covers crop pixels 0 and 1, so it lands on crop 0.5.
  ASSERT_TRUE(DecodedCropToOriginalMatrix(crop, 256, m).ok());
  // One decoded pixel spans 512 / 256 = 2 crop pixels, so the scale is 1.5 * 2 = 3. Its centre
  // lies half a crop pixel in, which adds 1.5 * 0.5 = 0.75 to each translation.
  const Matrix3 expected256 = {3.0, 0, 100 + 1.5 * 0.5, 0, 3.0, 40 + 1.5 * 0.5, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(m[i], expected256[i]) << i;

  // P = 1024 halves with no offset.
  ASSERT_TRUE(DecodedCropToOriginalMatrix(crop, 1024, m).ok());
  // The scale is 1.5 * 512 / 1024 = 0.75. The translation stays at 100 and 40, so the centre shift
  // of the 256 case must not be extended to larger sides.
  const Matrix3 expected1024 = {0.75, 0, 100, 0, 0.75, 40, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(m[i], expected1024[i]) << i;
}

TEST(DecodedCropToOriginalMatrixTest, RefusesBadSidesCropsAndMatricesWithZeroedOutput) {
  CropTransform not512 = ScaledCrop(1, 0, 0);
  not512.crop_size = 224;
  CropTransform infinite = ScaledCrop(1, 0, 0);
  infinite.inverse[2] = std::numeric_limits<double>::infinity();
  struct Case {
    CropTransform crop;
    int side;
  } cases[] = {{ScaledCrop(1, 0, 0), 255},
               {ScaledCrop(1, 0, 0), 128},
               {ScaledCrop(1, 0, 0), 2049},
               {not512, 512},
               {infinite, 512}};
  for (const Case& c : cases) {
    Matrix3 m;
    // Filled with a non-zero value so that a matrix left untouched on failure would be noticed.
    m.fill(7.0);
    const Status status = DecodedCropToOriginalMatrix(c.crop, c.side, m);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.side;
    EXPECT_EQ(status.message, "Decoded paste-back transform is invalid.");
    EXPECT_EQ(m, Matrix3{}) << c.side;
  }
  // Both ends of the range are inclusive, matching the refusals of 255 and 2049 above.
  Matrix3 m;
  EXPECT_TRUE(DecodedCropToOriginalMatrix(ScaledCrop(1, 0, 0), 256, m).ok());
  EXPECT_TRUE(DecodedCropToOriginalMatrix(ScaledCrop(1, 0, 0), 2048, m).ok());
}

TEST(UhdDetailCropToOriginalMatrixTest, NativeSidesOnlyThenTheDecodedRules) {
  const CropTransform crop = ScaledCrop(2.0, 10, 20);
  Matrix3 native;
  Matrix3 decoded;
  // 1000 shows that a native side need not be a power of two.
  for (const int side : {512, 1000, 2048}) {
    ASSERT_TRUE(UhdDetailCropToOriginalMatrix(crop, side, native).ok()) << side;
    ASSERT_TRUE(DecodedCropToOriginalMatrix(crop, side, decoded).ok());
    EXPECT_EQ(native, decoded) << side;
  }
  CropTransform not512 = crop;
  not512.crop_size = 256;
  // The message tells which check fired. A side outside 512 to 2048 is caught by the native check,
  // even 256, which the general function accepts. A bad crop with a valid side passes on to the
  // general function, whose own message is returned.
  const struct {
    CropTransform crop;
    int side;
    const char* message;
  } cases[] = {{crop, 511, "UHD detail native paste-back transform is invalid."},
               {crop, 256, "UHD detail native paste-back transform is invalid."},
               {crop, 2049, "UHD detail native paste-back transform is invalid."},
               {not512, 1024, "Decoded paste-back transform is invalid."}};
  for (const auto& c : cases) {
    native.fill(3.0);
    const Status status = UhdDetailCropToOriginalMatrix(c.crop, c.side, native);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.side;
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(native, Matrix3{}) << c.side;
  }
}

}  // namespace
}  // namespace quorbelix
