#include "detail/antialiased_detail_crop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>

#include "tests/detail/detail_test_images.h"

namespace quorbelix {
namespace {

using testing::CentredCrop;

FloatRgbFrame View(const cv::Mat& image) { return testing::FrameOf(image); }

cv::Mat Ramp(int width, int height) {
  cv::Mat image(height, width, CV_32FC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3f>(y, x) =
          cv::Vec3f(static_cast<float>(x) / width, static_cast<float>(y) / height, 0.5f);
    }
  }
  return image;
}

TEST(SampleAntialiasedDetailCropTest, SideLimits) {
  const cv::Mat frame = Ramp(640, 480);
  const CropTransform crop = CentredCrop(320, 240, 400);
  struct Case {
    int side;
    bool accepted;
  };
  for (const Case c : {Case{63, false}, Case{64, true}, Case{2048, true}, Case{2049, false}}) {
    cv::Mat out(3, 3, CV_32FC3);
    const Status status = SampleAntialiasedDetailCrop(
        View(frame), crop, c.side, out, DetailCropBorder::kReplicate, DetailCropKernel::kPhotograph);
    SCOPED_TRACE(c.side);
    if (c.accepted) {
      ASSERT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(out.size(), cv::Size(c.side, c.side));
      EXPECT_EQ(out.type(), CV_32FC3);
    } else {
      EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message, "Invalid antialiased detail crop");
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(SampleAntialiasedDetailCropTest, EnlargingCropMatchesTheFrameAtPixelCentres) {
  // u = 0.5: no prefilter; with a pure scale of 2 every other output pixel lands on a frame pixel.
  const cv::Mat frame = Ramp(300, 300);
  const CropTransform crop = CentredCrop(150, 150, 256);  // side 512 -> half a frame pixel per output pixel
  for (const DetailCropKernel kernel : {DetailCropKernel::kBilinear, DetailCropKernel::kPhotograph}) {
    cv::Mat out;
    ASSERT_TRUE(
        SampleAntialiasedDetailCrop(View(frame), crop, 512, out, DetailCropBorder::kConstant, kernel).ok());
    // Output (2i, 2j) maps to frame (22 + i, 22 + j).
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(100, 40), cv::Point(510, 510)}) {
      const cv::Vec3f expected = frame.at<cv::Vec3f>(22 + p.y / 2, 22 + p.x / 2);
      const cv::Vec3f got = out.at<cv::Vec3f>(p.y, p.x);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 1e-5);
    }
  }
}

// A footprint a hair above the side, as the native-side crops have, makes a prefilter of one tap,
// which OpenCV answers with a copy of its source (signed zeros and subnormals included): the crop
// then reads the frame itself, and must read nothing beyond it. A frame inside a larger image of
// NaNs gives the bytes of the crop of its standalone copy.
TEST(SampleAntialiasedDetailCropTest, AOneTapPrefilterReadsOnlyTheFrame) {
  cv::Mat frame = Ramp(300, 260);
  frame.at<cv::Vec3f>(10, 10) = cv::Vec3f(-0.0f, std::numeric_limits<float>::denorm_min(), 0.0f);
  cv::Mat blurred;
  cv::GaussianBlur(frame, blurred, cv::Size(1, 1), 0.01, 0.01, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  ASSERT_EQ(std::memcmp(blurred.ptr(), frame.ptr(), frame.total() * frame.elemSize()), 0);

  cv::Mat padded(276, 316, CV_32FC3, cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
  const cv::Mat inner = padded(cv::Rect(8, 8, 300, 260));
  frame.copyTo(inner);
  const CropTransform crop = CentredCrop(150, 130, 280.05);  // beyond the frame's top and bottom
  for (const DetailCropBorder border : {DetailCropBorder::kConstant, DetailCropBorder::kReplicate}) {
    for (const DetailCropKernel kernel : {DetailCropKernel::kBilinear, DetailCropKernel::kPhotograph}) {
      SCOPED_TRACE(static_cast<int>(border) * 2 + static_cast<int>(kernel));
      cv::Mat from_inner;
      cv::Mat from_copy;
      ASSERT_TRUE(SampleAntialiasedDetailCrop(View(inner), crop, 280, from_inner, border, kernel).ok());
      ASSERT_TRUE(SampleAntialiasedDetailCrop(View(frame), crop, 280, from_copy, border, kernel).ok());
      ASSERT_EQ(from_inner.size(), from_copy.size());
      EXPECT_EQ(std::memcmp(from_inner.ptr(), from_copy.ptr(), from_copy.total() * from_copy.elemSize()), 0);
    }
  }
}

TEST(SampleAntialiasedDetailCropTest, CropWhollyOutsideTheFrame) {
  const cv::Mat frame = Ramp(200, 100);
  const CropTransform crop = CentredCrop(5000, 5000, 300);  // far below and to the right
  cv::Mat black;
  ASSERT_TRUE(SampleAntialiasedDetailCrop(View(frame), crop, 128, black, DetailCropBorder::kConstant,
                                          DetailCropKernel::kPhotograph)
                  .ok());
  EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
  for (const DetailCropKernel kernel : {DetailCropKernel::kBilinear, DetailCropKernel::kPhotograph}) {
    cv::Mat edge;
    ASSERT_TRUE(
        SampleAntialiasedDetailCrop(View(frame), crop, 128, edge, DetailCropBorder::kReplicate, kernel).ok());
    // The nearest frame pixel is the bottom-right corner (its ramp is 199/200, 99/100, 0.5);
    // the prefilter blurs over the repeated edge only.
    const cv::Vec3f corner = frame.at<cv::Vec3f>(99, 199);
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(127, 127), cv::Point(64, 3)}) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(edge.at<cv::Vec3f>(p)[c], corner[c], 0.02);
    }
  }
}

TEST(SampleAntialiasedDetailCropTest, RefusalsLeaveTheOutputEmpty) {
  const cv::Mat frame = Ramp(320, 240);
  cv::Mat with_nan = frame.clone();
  with_nan.at<cv::Vec3f>(120, 160)[1] = std::numeric_limits<float>::quiet_NaN();

  // Frame to output w = 0.01 x + 1, so the output's horizon runs through its columns.
  CropTransform horizon = CentredCrop(160, 120, 200);
  horizon.forward = {2, 0, 0, 0, 2, 0, 0.01, 0, 1};
  CropTransform singular = CentredCrop(160, 120, 200);
  singular.forward[4] = 0.0;
  singular.forward[5] = 0.0;
  CropTransform huge = CentredCrop(160, 120, 64.0 * 64.0 + 1.0);  // u above 64 at side 64
  CropTransform not_finite = CentredCrop(160, 120, 200);
  not_finite.forward[2] = std::numeric_limits<double>::infinity();
  CropTransform no_size = CentredCrop(160, 120, 200);
  no_size.size = 0.0;

  struct Case {
    const char* name;
    cv::Mat image;
    CropTransform crop;
    int side;
    const char* message;
  };
  const Case cases[] = {
      {"horizon", frame, horizon, 256, "Unbounded detail crop transform"},
      {"singular", frame, singular, 256, "Singular detail crop transform"},
      {"reduction", frame, huge, 64, "Unbounded detail crop reduction"},
      {"nonfinite matrix", frame, not_finite, 256, "Invalid antialiased detail crop"},
      {"zero footprint", frame, no_size, 256, "Invalid antialiased detail crop"},
      {"nan pixel", with_nan, CentredCrop(160, 120, 200), 256, "Nonfinite detail crop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const DetailCropKernel kernel : {DetailCropKernel::kBilinear, DetailCropKernel::kPhotograph}) {
      cv::Mat out(2, 2, CV_32FC3, cv::Scalar::all(1));
      const Status status = SampleAntialiasedDetailCrop(View(c.image), c.crop, c.side, out,
                                                        DetailCropBorder::kReplicate, kernel);
      EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message, c.message);
      EXPECT_TRUE(out.empty());
    }
  }
  cv::Mat out;
  FloatRgbFrame short_stride = View(frame);
  short_stride.row_stride = 3 * 320 - 1;
  EXPECT_EQ(SampleAntialiasedDetailCrop(short_stride, CentredCrop(160, 120, 200), 256, out,
                                        DetailCropBorder::kConstant, DetailCropKernel::kBilinear)
                .message,
            "Invalid antialiased detail crop");
}

// Deviation from the checkerboard's mean grey: what aliasing leaves in a reduced crop.
double Aliasing(const cv::Mat& crop) {
  cv::Mat grey;
  cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(grey, mean, deviation);
  return deviation[0] + std::abs(mean[0] - 0.5);
}

TEST(SampleAntialiasedDetailCropTest, ReducedCheckerboardAliasesLessThanABareWarp) {
  // One-pixel squares, reduced about 7.4 times.
  cv::Mat frame(1600, 1600, CV_32FC3);
  for (int y = 0; y < frame.rows; ++y) {
    for (int x = 0; x < frame.cols; ++x)
      frame.at<cv::Vec3f>(y, x) = cv::Vec3f::all(((x + y) & 1) ? 1.0f : 0.0f);
  }
  const CropTransform crop = CentredCrop(800, 800, 1500);
  const int side = 203;
  cv::Matx33d to_output(crop.forward.data());
  for (int c = 0; c < 3; ++c) {
    to_output(0, c) *= side / 512.0;
    to_output(1, c) *= side / 512.0;
  }
  cv::Mat bare;
  cv::warpPerspective(frame, bare, to_output, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  const double bare_aliasing = Aliasing(bare);
  ASSERT_GT(bare_aliasing, 0.1);
  for (const DetailCropKernel kernel : {DetailCropKernel::kBilinear, DetailCropKernel::kPhotograph}) {
    cv::Mat reduced;
    ASSERT_TRUE(
        SampleAntialiasedDetailCrop(View(frame), crop, side, reduced, DetailCropBorder::kReplicate, kernel)
            .ok());
    EXPECT_LT(Aliasing(reduced), 0.02) << static_cast<int>(kernel);
    EXPECT_LT(Aliasing(reduced), bare_aliasing / 5.0);
  }
}

// The filtered window of a reducing bilinear crop is freed on the release group; the crop is the same bytes,
// and a one-tap crop, whose window is the frame itself, gives the group nothing.
TEST(SampleAntialiasedDetailCropTest, AReleaseGroupFreesOnlyTheFilteredWindow) {
  const cv::Mat frame = Ramp(600, 560);
  struct Case {
    const char* name;
    double crop_size;
    int side;
    std::size_t tasks;
  };
  const Case cases[] = {{"reducing", 560.0, 128, 1}, {"one tap", 280.05, 280, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CropTransform crop = CentredCrop(300, 280, c.crop_size);
    cv::Mat here;
    cv::Mat beside;
    TaskGroup release;
    ASSERT_TRUE(SampleAntialiasedDetailCrop(View(frame), crop, c.side, here, DetailCropBorder::kReplicate,
                                            DetailCropKernel::kBilinear)
                    .ok());
    ASSERT_TRUE(SampleAntialiasedDetailCrop(View(frame), crop, c.side, beside, DetailCropBorder::kReplicate,
                                            DetailCropKernel::kBilinear, &release)
                    .ok());
    release.Wait();
    EXPECT_EQ(release.threaded(), c.tasks);
    ASSERT_EQ(here.size(), beside.size());
    EXPECT_EQ(std::memcmp(here.ptr(), beside.ptr(), here.total() * here.elemSize()), 0);
  }
}

// A crop turned by `angle` radians about its centre, of `size` frame pixels.
CropTransform TurnedCrop(double cx, double cy, double size, double angle) {
  const double s = size / 512.0;
  const double c = std::cos(angle) * s;
  const double n = std::sin(angle) * s;
  const cv::Matx33d to_frame(c, -n, cx - 256.0 * (c - n), n, c, cy - 256.0 * (n + c), 0.0, 0.0, 1.0);
  const cv::Matx33d to_crop = to_frame.inv();
  CropTransform crop;
  std::copy(to_crop.val, to_crop.val + 9, crop.forward.begin());
  std::copy(to_frame.val, to_frame.val + 9, crop.inverse.begin());
  crop.center_x = cx;
  crop.center_y = cy;
  crop.size = size;
  crop.angle = angle;
  return crop;
}

// A window blurred into a lent block gives the bytes of one blurred into fresh memory, whatever the
// block held; the prefiltered bilinear crop takes one block of the window's floats and gives it
// back, other crops take none, and a block too small is refused.
TEST(SampleAntialiasedDetailCropTest, ALentWindowGivesTheCropOfAFreshOne) {
  cv::Mat frame = Ramp(900, 800);
  cv::Mat texture(frame.size(), CV_32FC3);
  cv::randu(texture, cv::Scalar::all(0.0), cv::Scalar::all(0.3));
  frame += texture;
  struct Case {
    const char* name;
    CropTransform crop;
    int side;
    DetailCropBorder border;
    DetailCropKernel kernel;
    int takes;
  };
  const Case cases[] = {
      {"upright", CentredCrop(450, 400, 700), 512, DetailCropBorder::kConstant, DetailCropKernel::kBilinear,
       1},
      {"turned", TurnedCrop(430, 410, 650, 0.21), 512, DetailCropBorder::kConstant,
       DetailCropKernel::kBilinear, 1},
      {"partly outside", TurnedCrop(800, 90, 500, -0.35), 256, DetailCropBorder::kReplicate,
       DetailCropKernel::kBilinear, 1},
      {"one tap", CentredCrop(450, 400, 512.02), 512, DetailCropBorder::kConstant,
       DetailCropKernel::kBilinear, 0},
      {"photograph", CentredCrop(450, 400, 700), 512, DetailCropBorder::kConstant,
       DetailCropKernel::kPhotograph, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int takes = 0;
    int gives = 0;
    std::size_t asked = 0;
    const float* lent = nullptr;
    DetailCropWindowScratch scratch;
    scratch.take = [&](std::size_t floats) {
      ++takes;
      asked = floats;
      cv::Mat block(1, static_cast<int>(floats + 5), CV_32FC1,
                    cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
      lent = block.ptr<float>();
      return block;
    };
    scratch.give = [&](cv::Mat&& block) {
      ++gives;
      EXPECT_EQ(block.ptr<float>(), lent);
    };
    cv::Mat fresh;
    cv::Mat with_lent;
    ASSERT_TRUE(SampleAntialiasedDetailCrop(View(frame), c.crop, c.side, fresh, c.border, c.kernel).ok());
    ASSERT_TRUE(SampleAntialiasedDetailCrop(View(frame), c.crop, c.side, with_lent, c.border, c.kernel,
                                            nullptr, &scratch)
                    .ok());
    EXPECT_EQ(takes, c.takes);
    EXPECT_EQ(gives, c.takes);
    if (c.takes > 0) {
      EXPECT_GT(asked, static_cast<std::size_t>(c.side) * c.side * 3);
    }
    ASSERT_EQ(fresh.size(), with_lent.size());
    EXPECT_EQ(std::memcmp(fresh.ptr(), with_lent.ptr(), fresh.total() * fresh.elemSize()), 0);
  }

  DetailCropWindowScratch short_blocks;
  short_blocks.take = [](std::size_t floats) { return cv::Mat(1, static_cast<int>(floats - 1), CV_32FC1); };
  short_blocks.give = [](cv::Mat&&) {};
  cv::Mat out = cv::Mat::ones(4, 4, CV_32FC3);
  const Status refused = SampleAntialiasedDetailCrop(View(frame), CentredCrop(450, 400, 700), 512, out,
                                                     DetailCropBorder::kConstant, DetailCropKernel::kBilinear,
                                                     nullptr, &short_blocks);
  EXPECT_EQ(refused.message, "Detail crop allocation failed");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorbelix
