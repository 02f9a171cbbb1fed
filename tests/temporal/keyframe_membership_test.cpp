// Keyframe memberships and the generation map: the size, association and appearance ramps at
// their worked points, the map through identical and shifted crops, and every refused input.

#include "temporal/keyframe_membership.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>

namespace quorbelix {
namespace {

// Checks scalar ramps that turn a size, a distance with a scale ratio, or an agreement into a
// share from 0 to 1, and then the map between two crops. The map takes a current crop pixel, with
// the flow added in crop pixels, through the current crop's inverse into the frame and through the
// keyframe crop's forward matrix into the keyframe crop. A failed map call must return an empty
// map, whatever the caller passed in.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(KeyframeMembership, RampsAtTheirWorkedPoints) {
  struct Case {
    double got;
    double want;
    const char* what;
  };
  // The size ramp climbs from 512 to 576, so 544 gives 32 / 64 = 0.5. Scale ratios of 1.4 and 1 /
  // 1.4 both end at 0, so a face that grew is treated like one that shrank. NaN and infinite
  // inputs must give 0, because a NaN share would spread into every weight built from it, and the
  // small-face flag does not override that.
  const Case cases[] = {
      {KeyframeStabilizerSizeShare(512, false), 0.0, "size 512"},
      {KeyframeStabilizerSizeShare(544, false), 0.5, "size 544"},
      {KeyframeStabilizerSizeShare(576, false), 1.0, "size 576"},
      {KeyframeStabilizerSizeShare(100, true), 1.0, "small faces"},
      {KeyframeStabilizerSizeShare(kInf, true), 0.0, "infinite size"},
      {KeyframeStabilizerSizeShare(kNan, true), 0.0, "nan size"},
      {KeyframeAssociationMembership(0.15, 1.0), 0.5, "half way apart"},
      {KeyframeAssociationMembership(0.0, 1.25), 0.469984, "scale 1.25"},
      {KeyframeAssociationMembership(0.0, 0.0), 0.0, "zero ratio"},
      {KeyframeAssociationMembership(-0.01, 1.0), 0.0, "negative distance"},
      {KeyframeAssociationMembership(0.0, 1.4), 0.0, "scale 1.4"},
      {KeyframeAssociationMembership(0.0, 1.0 / 1.4), 0.0, "scale 1/1.4"},
      {KeyframeAssociationMembership(0.05, 1.1), 1.0, "close and similar"},
      {KeyframeAssociationMembership(kNan, 1.0), 0.0, "nan distance"},
      {KeyframeAppearanceMembership(0.5), 0.5, "agreement 0.5"},
      {KeyframeAppearanceMembership(0.7), 1.0, "agreement 0.7"},
      {KeyframeAppearanceMembership(-0.1), 0.0, "negative agreement"},
      {KeyframeAppearanceMembership(kNan), 0.0, "nan agreement"},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, 1e-6) << c.what;
}

CropTransform Crop(double scale, double tx, double ty) {
  CropTransform t;
  // Row-major 3x3 matrices; forward leads from the frame to the crop. With scale 0.5 and offset
  // (10, 20), frame point (100, 100) goes to (60, 70), and the inverse returns 60 / 0.5 - 10 / 0.5
  // = 100 for x. Both must be set together, as nothing here derives one from the other.
  t.forward = {scale, 0, tx, 0, scale, ty, 0, 0, 1};
  t.inverse = {1 / scale, 0, -tx / scale, 0, 1 / scale, -ty / scale, 0, 0, 1};
  t.crop_size = 512;
  return t;
}

TEST(KeyframeMembership, MapCarriesCurrentPixelsIntoTheKeyframeCrop) {
  const CropTransform current = Crop(0.5, 10, 20);
  cv::Mat map;
  // With the same crop on both sides and no flow, the two matrices cancel and each pixel maps to
  // itself, up to rounding.
  ASSERT_TRUE(KeyframeGenerationMap(current, current, cv::Mat(), map, {}).ok());
  ASSERT_EQ(map.type(), CV_32FC2);
  cv::Mat expected(512, 512, CV_32FC2);
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j) expected.at<cv::Vec2f>(i, j) = cv::Vec2f(float(j), float(i));
  EXPECT_LE(cv::norm(map, expected, cv::NORM_INF), 1e-3);

  // A unit flow in x reads one pixel further right; a keyframe crop shifted by 7 frame pixels
  // at half scale moves every entry by 3.5 crop pixels; serial and parallel agree bit for bit.
  cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(1, 0));
  const CropTransform shifted = Crop(0.5, 10 - 3.5, 20);
  cv::Mat parallel;
  cv::Mat serial;
  ASSERT_TRUE(KeyframeGenerationMap(current, shifted, flow, parallel, {}).ok());
  ASSERT_TRUE(KeyframeGenerationMap(current, shifted, flow, serial, {true, false}).ok());
  EXPECT_EQ(cv::norm(parallel, serial, cv::NORM_INF), 0.0);
  // Traced for x = 100: the flow gives 101, the frame position is (101 - 10) / 0.5 = 182, and the
  // keyframe crop has it at 0.5 * 182 + 6.5 = 97.5, which is 100 + 1 - 3.5.
  const cv::Mat moved = expected + cv::Scalar(1 - 3.5, 0);
  EXPECT_LE(cv::norm(parallel, moved, cv::NORM_INF), 1e-3);
}

TEST(KeyframeMembership, MapRefusesBadInputsAndLeavesTheOutputEmpty) {
  const CropTransform good = Crop(1, 0, 0);
  CropTransform nan_inverse = good;
  // The fault is placed in the matrix the map really uses: the inverse for the current crop here,
  // the forward matrix for the keyframe crop below.
  nan_inverse.inverse[4] = kNan;
  CropTransform small = good;
  small.crop_size = 256;
  CropTransform infinite_forward = good;
  infinite_forward.forward[2] = kInf;
  CropTransform vanishing = good;  // every crop point projects to infinity
  // All entries are finite, so the input check passes. The zero bottom row makes the homogeneous
  // divisor 0, and only the check of the finished map can notice.
  vanishing.inverse = {1, 0, 0, 0, 1, 0, 0, 0, 0};
  cv::Mat bad_flow(512, 512, CV_32FC2, cv::Scalar(0, 0));
  bad_flow.at<cv::Vec2f>(3, 4)[1] = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat one_channel(512, 512, CV_32FC1, cv::Scalar(0));
  const cv::Mat wrong_size(256, 512, CV_32FC2, cv::Scalar(0, 0));
  const char* invalid = "Invalid keyframe generation map inputs.";
  struct Case {
    CropTransform current;
    CropTransform keyframe;
    cv::Mat flow;
    const char* message;
  };
  const Case cases[] = {
      {nan_inverse, good, cv::Mat(), invalid},
      {good, infinite_forward, cv::Mat(), invalid},
      {small, good, cv::Mat(), invalid},
      {good, small, cv::Mat(), invalid},
      {good, good, bad_flow, invalid},
      {good, good, one_channel, invalid},
      {good, good, wrong_size, invalid},
      {vanishing, good, cv::Mat(), "Keyframe generation map is not finite."},
  };
  for (const Case& c : cases) {
    cv::Mat map(4, 4, CV_32FC2, cv::Scalar(9, 9));
    const Status s = KeyframeGenerationMap(c.current, c.keyframe, c.flow, map, {});
    // The non-finite map shares this code with the refused inputs, so only the message tells the
    // two apart.
    EXPECT_EQ(s.code, StatusCode::kInvalidArgument) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_TRUE(map.empty()) << c.message;
  }
}

}  // namespace
}  // namespace quorbelix
