#include "detail/uhd/uhd_neighbour_crop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "tests/detail/detail_test_images.h"

namespace quorbelix {
namespace {

using testing::CentredCrop;
using testing::FrameOf;

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.ptr(), b.ptr(), a.total() * a.elemSize()) == 0;
}

cv::Mat Textured(int width, int height) {
  cv::Mat frame(height, width, CV_32FC3);
  cv::randu(frame, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
  return frame;
}

// A crop made ahead is the crop sampled in turn, and serves only the pixels and the crop it was
// made from.
TEST(UhdNeighbourCropAheadTest, ServesItsOwnFrameAndCropWithTheSampledCrop) {
  const cv::Mat frame = Textured(900, 800);
  const CropTransform crop = CentredCrop(450, 400, 700);
  UhdNeighbourCrop sampled;
  SampleUhdNeighbourCrop(FrameOf(frame), crop, sampled);
  ASSERT_TRUE(sampled.status.ok());
  ASSERT_TRUE(sampled.finite);

  const std::shared_ptr<UhdNeighbourCropAhead> ahead = UhdNeighbourCropAhead::Start(frame, crop);
  ASSERT_NE(ahead, nullptr);
  const UhdNeighbourCrop made = ahead->Made();
  EXPECT_TRUE(made.status.ok());
  EXPECT_TRUE(made.finite);
  EXPECT_FALSE(made.error);
  EXPECT_TRUE(SameBytes(made.crop_512, sampled.crop_512));
  EXPECT_TRUE(SameBytes(made.grey, sampled.grey));

  EXPECT_TRUE(ahead->Serves(FrameOf(frame), crop));
  const cv::Mat copy = frame.clone();
  EXPECT_FALSE(ahead->Serves(FrameOf(copy), crop));
  EXPECT_FALSE(ahead->Serves(FrameOf(frame(cv::Rect(0, 0, 899, 800))), crop));
  CropTransform moved = crop;
  moved.forward[2] += 0.5;
  EXPECT_FALSE(ahead->Serves(FrameOf(frame), moved));
  CropTransform turned = crop;
  turned.angle = 0.01;
  EXPECT_FALSE(ahead->Serves(FrameOf(frame), turned));

  EXPECT_EQ(UhdNeighbourCropAhead::Start(cv::Mat(), crop), nullptr);
  EXPECT_EQ(UhdNeighbourCropAhead::Start(cv::Mat(800, 900, CV_8UC3), crop), nullptr);
}

// A frame with a value that is not finite is sampled as the stage reads it: refused by the
// sampler, without a grey.
TEST(UhdNeighbourCropAheadTest, ANonfiniteFrameGivesTheSamplersRefusal) {
  cv::Mat frame = Textured(900, 800);
  frame.at<cv::Vec3f>(400, 450)[1] = std::numeric_limits<float>::infinity();
  const std::shared_ptr<UhdNeighbourCropAhead> ahead =
      UhdNeighbourCropAhead::Start(frame, CentredCrop(450, 400, 700));
  ASSERT_NE(ahead, nullptr);
  const UhdNeighbourCrop made = ahead->Made();
  EXPECT_EQ(made.status.message, "Nonfinite detail crop");
  EXPECT_FALSE(made.finite);
  EXPECT_TRUE(made.grey.empty());
}

// The windows' blocks are kept between crops: a window a little larger than the last one takes the
// same block, and a release empties the store.
TEST(UhdNeighbourCropAheadTest, WindowBlocksAreKeptAndReused) {
  ReleaseUhdCropWindows();
  const DetailCropWindowScratch& scratch = UhdCropWindowScratch();
  cv::Mat block = scratch.take(1000000);
  ASSERT_GE(block.total(), 1000000u);
  const float* first = block.ptr<float>();
  scratch.give(std::move(block));
  EXPECT_GE(UhdCropWindowBytesHeld(), 4000000u);
  cv::Mat again = scratch.take(1030000);
  EXPECT_EQ(again.ptr<float>(), first);
  EXPECT_EQ(UhdCropWindowBytesHeld(), 0u);
  scratch.give(std::move(again));
  ReleaseUhdCropWindows();
  EXPECT_EQ(UhdCropWindowBytesHeld(), 0u);
}

}  // namespace
}  // namespace quorbelix
