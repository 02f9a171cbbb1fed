// Host frames as float sRGB matrices for the temporal stages, and the plain face crop.

#include "renderer/host_frame_conversion.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>

namespace quorbelix::native {
namespace {

// A 3 x 2 frame whose red sample is 10 * host row + column and whose green is 0.5.
std::unique_ptr<RenderImage> Frame(std::int32_t components) {
  auto image = std::make_unique<RenderImage>();
  image->bounds = {0, 0, 3, 2};
  image->frame_rect = image->bounds;
  image->components = components;
  // Filling with 1.0 first gives a four-component frame a fourth sample of 1, since the loop below
  // writes just the first three samples of each pixel.
  image->owned_pixels.assign(static_cast<std::size_t>(3 * 2 * components), 1.0f);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      float* p = image->owned_pixels.data() + (y * 3 + x) * components;
      // Dividing by 100 keeps red between 0 and 1 while each pixel stays recognisable: host row 1,
      // column 2 gives (10 + 2) / 100 = 0.12, and host row 0, column 1 gives 0.01.
      p[0] = (10.0f * y + x) / 100.0f;
      p[1] = 0.5f;
      p[2] = 0.25f;
    }
  }
  // The image points into its own vector, so this must follow the assign. Later code may overwrite
  // samples but must not resize owned_pixels, or data would dangle.
  image->data = image->owned_pixels.data();
  // Rows are packed without padding: four components give 3 * 4 * 4 = 48 bytes.
  image->row_bytes = 3 * components * 4;
  return image;
}

TEST(HostFrameConversion, TopRowFirstCountedOnceAndObsoleteKeepsPixels) {
  HostConversionDiagnostics diagnostics;
  RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, {});
  bool obsolete = false;
  // The callback captures obsolete by reference, so setting the flag further down changes the
  // answer this same conversion object gives.
  HostFrameConversion conversion{HostEncoding::kSrgb, [&] { return obsolete; }, &diagnostics, &telemetry};
  auto image = Frame(4);
  cv::Mat matrix;
  ASSERT_TRUE(ConvertHostFrameToRgb(conversion, *image, matrix, true).ok());
  ASSERT_EQ(matrix.rows, 2);
  ASSERT_EQ(matrix.cols, 3);
  // Row 0 of the matrix is the last host row.
  EXPECT_FLOAT_EQ(matrix.at<cv::Vec3f>(0, 2)[0], 0.12f);
  // Matrix row 1 is host row 0, so column 1 holds (0 + 1) / 100 = 0.01. Together with the check
  // above, this fails if rows are not flipped or if columns are mirrored.
  EXPECT_FLOAT_EQ(matrix.at<cv::Vec3f>(1, 1)[0], 0.01f);
  EXPECT_FLOAT_EQ(matrix.at<cv::Vec3f>(1, 1)[1], 0.5f);
  // The last argument picks the counter: true counts in primary_count, false in temporal_count.
  EXPECT_EQ(diagnostics.primary_count, 1u);
  EXPECT_GE(telemetry.StageMilliseconds(RenderHotPathStage::kHostConversion), 0.0);

  // A filled matrix is left alone and counts nothing.
  ASSERT_TRUE(ConvertHostFrameToRgb(conversion, *image, matrix, true).ok());
  EXPECT_EQ(diagnostics.primary_count, 1u);

  // An attempt that turns obsolete reports kCancelled, yet it still fills the matrix and still
  // counts, so callers must go by the status and not by whether the matrix is empty.
  obsolete = true;
  cv::Mat neighbour;
  const Status late = ConvertHostFrameToRgb(conversion, *Frame(3), neighbour, false);
  EXPECT_EQ(late.code, StatusCode::kCancelled);
  EXPECT_EQ(late.message, "Host-frame conversion became obsolete.");
  EXPECT_FALSE(neighbour.empty());
  EXPECT_EQ(diagnostics.temporal_count, 1u);
}

TEST(HostFrameConversion, AFreedMatrixServesTheNextFrameOfItsSizeWithThatFramesValues) {
  // Kept blocks belong to no object a test holds, so earlier conversions in the same process may
  // have left some. Emptying the store first makes the byte counts below exact.
  ReleaseKeptHostConversions();
  const HostFrameConversion conversion{};
  cv::Mat first;
  ASSERT_TRUE(ConvertHostFrameToRgb(conversion, *Frame(4), first, true).ok());
  // This address is kept for comparison and is not read through after the release.
  const uchar* block = first.data;
  first.release();
  // The matrix has three channels even though the frame has four components: 3 * 2 * 3 floats of 4
  // bytes are 72 bytes.
  EXPECT_EQ(KeptHostConversionBytes(), 3u * 2u * 3u * sizeof(float));

  // Another frame of that size lands in the block, and reads as a conversion into fresh memory.
  auto other = Frame(3);
  // Inverting every sample makes this frame differ from the first one, so pixels left over in the
  // reused block would show. Red at host row 1, column 2 turns from 0.12 into 0.88.
  for (float& value : other->owned_pixels) value = 1.0f - value;
  cv::Mat reused;
  ASSERT_TRUE(ConvertHostFrameToRgb(conversion, *other, reused, false).ok());
  EXPECT_EQ(reused.data, block);
  EXPECT_EQ(KeptHostConversionBytes(), 0u);
  cv::Mat fresh;
  // The reused matrix still holds the kept block, so this conversion has to get other memory and
  // can serve as the reference.
  ASSERT_TRUE(ConvertHostFrameToRgb(conversion, *other, fresh, false).ok());
  EXPECT_NE(fresh.data, block);
  ASSERT_EQ(reused.size(), fresh.size());
  EXPECT_EQ(cv::norm(reused, fresh, cv::NORM_INF), 0.0);
  EXPECT_FLOAT_EQ(reused.at<cv::Vec3f>(0, 2)[0], 0.88f);

  reused.release();
  fresh.release();
  // Two matrices were freed here, but the test asks just for a non-zero total, leaving open how
  // many blocks are kept.
  EXPECT_GT(KeptHostConversionBytes(), 0u);
  ReleaseKeptHostConversions();
  EXPECT_EQ(KeptHostConversionBytes(), 0u);
}

TEST(HostFrameConversion, RefusedFramesAreCounted) {
  HostConversionDiagnostics diagnostics;
  // The obsolete callback is empty and the telemetry pointer is null, so a conversion has to work
  // without either.
  HostFrameConversion conversion{HostEncoding::kSrgb, {}, &diagnostics, nullptr};
  struct Case {
    std::int32_t components;
    std::int32_t sample_type;
    RenderRect bounds;
    StatusCode code;
    const char* message;
    bool unaddressable_rows = false;
  };
  for (const Case& c :
       {Case{2,
             kRenderSampleFloat32,
             {0, 0, 3, 2},
             StatusCode::kInvalidArgument,
             "Temporal source image has unsupported components."},
        Case{4, 2, {0, 0, 3, 2}, StatusCode::kInvalidArgument, "Temporal source image is not 32-bit float."},
        Case{4,
             kRenderSampleFloat32,
             {0, 0, 0, 2},
             StatusCode::kInvalidLayout,
             "Temporal source image has invalid bounds."},
        Case{4,
             kRenderSampleFloat32,
             {0, 0, 3, 2},
             StatusCode::kInvalidLayout,
             "Temporal source image contains an inaccessible row.",
             true}}) {
    // Each case starts from the same valid frame and overrides its description while the pixel
    // storage stays as it was, so the refusal must come from the changed fields.
    auto image = Frame(4);
    image->components = c.components;
    image->sample_type = c.sample_type;
    image->bounds = c.bounds;
    // The bounds in this case are valid, so the refusal has to come from the row addressing, which
    // the most negative 64-bit stride makes impossible.
    if (c.unaddressable_rows) image->row_bytes = std::numeric_limits<std::int64_t>::min();
    cv::Mat matrix;
    const Status status = ConvertHostFrameToRgb(conversion, *image, matrix, true);
    EXPECT_EQ(status.code, c.code) << c.message;
    EXPECT_EQ(status.message, c.message);
  }
  // All four attempts fail, and each one still counts as a primary conversion.
  EXPECT_EQ(diagnostics.primary_count, 4u);
}

TEST(HostFrameConversion, AConversionAheadCountsNothingUntilTakenAndThenAsInPlace) {
  HostConversionDiagnostics in_place;
  HostConversionDiagnostics ahead;
  bool obsolete = false;
  // Diagnostics are held by pointer and the flag by reference, so both must outlive the conversion
  // returned here.
  const auto counted_in = [&](HostConversionDiagnostics& d) {
    return HostFrameConversion{HostEncoding::kSrgb, [&] { return obsolete; }, &d, nullptr};
  };
  auto image = Frame(4);
  // This is the green sample of the first stored pixel. It gives both paths exactly one non-finite
  // sample to count.
  image->owned_pixels[1] = std::numeric_limits<float>::quiet_NaN();
  cv::Mat expected;
  ASSERT_TRUE(ConvertHostFrameToRgb(counted_in(in_place), *image, expected, false).ok());

  // The constructor gets no diagnostics. Counting waits for AdoptHostFrameConversion, which
  // receives them.
  HostFrameConversionAhead conversion(HostEncoding::kSrgb, *image);
  PendingHostFrameConversion pending = conversion.Take();
  EXPECT_EQ(ahead.temporal_count, 0u);
  cv::Mat matrix;
  ASSERT_TRUE(AdoptHostFrameConversion(counted_in(ahead), std::move(pending), matrix, false).ok());
  ASSERT_EQ(matrix.size(), expected.size());
  EXPECT_EQ(cv::norm(matrix, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(ahead.temporal_count, 1u);
  EXPECT_EQ(ahead.non_finite_temporal, in_place.non_finite_temporal);
  EXPECT_EQ(ahead.non_finite_temporal, 1u);

  // A refusal and an obsolete attempt surface where the conversion is taken.
  image->components = 2;
  HostFrameConversionAhead refused(HostEncoding::kSrgb, *image);
  cv::Mat none;
  const Status status = AdoptHostFrameConversion(counted_in(ahead), refused.Take(), none, false);
  EXPECT_EQ(status.message, "Temporal source image has unsupported components.");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ahead.temporal_count, 2u);
  image->components = 4;
  HostFrameConversionAhead late(HostEncoding::kSrgb, *image);
  // The flag is raised after the conversion was created and is noticed at adoption. As with
  // conversion in place, the pixels are handed over despite the failing status.
  obsolete = true;
  const Status outdated = AdoptHostFrameConversion(counted_in(ahead), late.Take(), none, false);
  EXPECT_EQ(outdated.message, "Host-frame conversion became obsolete.");
  EXPECT_FALSE(none.empty());
}

TEST(HostFrameConversion, FaceCropIsBlackOutsideTheFrame) {
  // With a uniform 0.5 frame, a zero in the crop can come just from outside the frame and not from
  // its content.
  cv::Mat frame(4, 4, CV_32FC3, cv::Scalar::all(0.5));
  cv::Mat crop;
  // Crop pixel (u, v) reads frame pixel (u + 2, v): columns 2 and 3 inside, the rest outside.
  SampleFaceCrop(frame, {1, 0, -2, 0, 1, 0, 0, 0, 1}, 4, crop);
  ASSERT_EQ(crop.rows, 4);
  EXPECT_FLOAT_EQ(crop.at<cv::Vec3f>(1, 0)[0], 0.5f);
  EXPECT_FLOAT_EQ(crop.at<cv::Vec3f>(1, 1)[0], 0.5f);
  // Crop column 3 reads frame column 5, past the last column 3, and must give zero rather than a
  // repeated edge pixel.
  EXPECT_FLOAT_EQ(crop.at<cv::Vec3f>(1, 3)[0], 0.0f);
}

}  // namespace
}  // namespace quorbelix::native
