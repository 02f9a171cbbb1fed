// Keyframe footage trust: matching footage, footage carried by a shift, flat footage, serial
// against parallel runs, and every refused input.

#include "temporal/keyframe_footage_trust.h"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/core.hpp>

namespace quorbelix {
namespace {

// Feeds noise, flat and shifted 512x512 images to KeyframeFootageTrust and checks the returned
// status, the trust map and its mean. This helper makes the noise: a fixed seed gives the same
// texture on every run, so one seed used twice means matching footage and two seeds mean unrelated
// footage. The pair goes in with an optional flow, and an empty flow compares each pixel with the
// same position. A refused call must also reset what the caller passed in, so the last test fills
// the outputs with stale values first.
cv::Mat Texture(int type, unsigned seed) {
  cv::Mat image(512, 512, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
  return image;
}

TEST(KeyframeFootageTrust, MatchingFootageIsTrusted) {
  const KeyframeFootageTrustParameters stabilizer;
  // Both channel counts must give a one-channel trust map, because the comparison below is against
  // a CV_32FC1 image.
  for (int type : {CV_32FC1, CV_32FC3}) {
    const cv::Mat footage = Texture(type, 3);
    cv::Mat trust;
    // Starts outside the expected value, so the check for 1.0 proves that the call wrote the mean.
    double mean = -1.0;
    ASSERT_TRUE(KeyframeFootageTrust(footage, footage, cv::Mat(), trust, &mean, stabilizer, {}).ok());
    EXPECT_EQ(cv::norm(trust, cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0f)), cv::NORM_INF), 0.0);
    EXPECT_EQ(mean, 1.0);
  }
  // A flat image has no gradients at all. Two equal ones must still give exactly 1 and neither 0
  // nor NaN. The mean pointer is null here, which the call has to accept.
  const cv::Mat flat(512, 512, CV_32FC1, cv::Scalar(0.4f));
  cv::Mat trust;
  ASSERT_TRUE(KeyframeFootageTrust(flat, flat, cv::Mat(), trust, nullptr, stabilizer, {}).ok());
  EXPECT_EQ(cv::norm(trust, cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0f)), cv::NORM_INF), 0.0);

  // Unrelated textures disagree everywhere.
  double mean = 1.0;
  // The mean enters as 1.0, so a call that left it alone would fail the bound below.
  ASSERT_TRUE(KeyframeFootageTrust(Texture(CV_32FC1, 3), Texture(CV_32FC1, 4), cv::Mat(), trust, &mean,
                                   stabilizer, {})
                  .ok());
  EXPECT_LT(mean, 0.05);
}

TEST(KeyframeFootageTrust, ShiftedFootageFollowsTheFlow) {
  const cv::Mat first = Texture(CV_32FC1, 5);
  cv::Mat second(512, 512, CV_32FC1, cv::Scalar(0.5f));
  // Columns 0 to 508 of the first image land on columns 3 to 511 of the second. Columns 0 to 2 of
  // the second keep the flat 0.5 and match nothing.
  first.colRange(0, 509).copyTo(second.colRange(3, 512));  // moved 3 pixels to the right
  // The flow leads from the first image to the second: column j of the first is found at column j
  // + 3 of the second.
  const cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(3, 0));
  cv::Mat parallel;
  cv::Mat serial;
  double mean = 0.0;
  ASSERT_TRUE(KeyframeFootageTrust(first, second, flow, parallel, &mean, {}, {}).ok());
  ASSERT_TRUE(KeyframeFootageTrust(first, second, flow, serial, nullptr, {}, {true, false}).ok());
  EXPECT_EQ(cv::norm(parallel, serial, cv::NORM_INF), 0.0);
  for (int i : {0, 255, 511}) {
    // Column 509 would be read at 509 + 3 = 512, one past the last column, so these three have no
    // counterpart and must be exactly 0.
    for (int j : {509, 510, 511}) EXPECT_EQ(parallel.at<float>(i, j), 0.0f) << i << " " << j;
    // Column 0 reads column 3, the first copied one, so the flat strip in the second image must
    // not lower its trust.
    for (int j : {0, 200, 450}) EXPECT_EQ(parallel.at<float>(i, j), 1.0f) << i << " " << j;
  }
  // If only the three lost columns counted as 0, the mean would be 509 / 512, about 0.994. A mean
  // of exactly 1 would mean the lost columns were ignored.
  EXPECT_GT(mean, 0.9);
  EXPECT_LT(mean, 1.0);
}

TEST(KeyframeFootageTrust, RefusedInputsLeaveNoTrust) {
  const cv::Mat grey = Texture(CV_32FC1, 1);
  const cv::Mat colour = Texture(CV_32FC3, 1);
  cv::Mat nan_grey = grey.clone();
  nan_grey.at<float>(9, 9) = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat small(256, 256, CV_32FC1, cv::Scalar(0));
  const cv::Mat one_channel_flow(512, 512, CV_32FC1, cv::Scalar(0));
  cv::Mat infinite_flow(512, 512, CV_32FC2, cv::Scalar(0, 0));
  infinite_flow.at<cv::Vec2f>(0, 0)[1] = std::numeric_limits<float>::infinity();
  // Each parameter set below changes one field and keeps the defaults elsewhere, so a refusal can
  // only come from that field.
  KeyframeFootageTrustParameters no_window;
  no_window.window_sigma = 0.0;
  KeyframeFootageTrustParameters negative_presmooth;
  negative_presmooth.presmooth_sigma = -1.0;
  KeyframeFootageTrustParameters no_floor;
  no_floor.energy_floor = 0.0;
  KeyframeFootageTrustParameters negative_sharpness;
  negative_sharpness.sharpness = -1.0;
  KeyframeFootageTrustParameters nan_sharpness;
  nan_sharpness.sharpness = std::numeric_limits<double>::quiet_NaN();
  // Finite footage whose squared gradients overflow.
  cv::Mat huge(512, 512, CV_32FC1);
  // The limits lie inside the float range of about 3.4e38, so the image passes the input check and
  // the call must fail later, with kInternal.
  cv::RNG(2).fill(huge, cv::RNG::UNIFORM, -3e38, 3e38);
  const char* invalid = "Invalid keyframe footage trust inputs.";
  struct Case {
    cv::Mat first, second, flow;
    KeyframeFootageTrustParameters parameters;
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {grey, colour, cv::Mat(), {}, StatusCode::kInvalidArgument, invalid},
      {grey, nan_grey, cv::Mat(), {}, StatusCode::kInvalidArgument, invalid},
      {small, small, cv::Mat(), {}, StatusCode::kInvalidArgument, invalid},
      {cv::Mat(512, 512, CV_64FC1, cv::Scalar(0)),
       cv::Mat(512, 512, CV_64FC1, cv::Scalar(0)),
       cv::Mat(),
       {},
       StatusCode::kInvalidArgument,
       invalid},
      {grey, grey, one_channel_flow, {}, StatusCode::kInvalidArgument, invalid},
      {grey, grey, infinite_flow, {}, StatusCode::kInvalidArgument, invalid},
      {grey, grey, cv::Mat(), no_window, StatusCode::kInvalidArgument, invalid},
      {grey, grey, cv::Mat(), negative_presmooth, StatusCode::kInvalidArgument, invalid},
      {grey, grey, cv::Mat(), no_floor, StatusCode::kInvalidArgument, invalid},
      {grey, grey, cv::Mat(), negative_sharpness, StatusCode::kInvalidArgument, invalid},
      {grey, grey, cv::Mat(), nan_sharpness, StatusCode::kInvalidArgument, invalid},
      {huge, grey, cv::Mat(), {}, StatusCode::kInternal, "Keyframe footage trust is not finite."},
  };
  for (const Case& c : cases) {
    // Stale outputs of the wrong size: after a failure the map must be empty and the mean 0, so a
    // caller cannot go on with an earlier result.
    cv::Mat trust(3, 3, CV_32FC1);
    double mean = 0.5;
    const Status s = KeyframeFootageTrust(c.first, c.second, c.flow, trust, &mean, c.parameters, {});
    EXPECT_EQ(s.code, c.code) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_TRUE(trust.empty());
    EXPECT_EQ(mean, 0.0);
  }
  // Without the pre-blur the call is valid.
  KeyframeFootageTrustParameters no_presmooth;
  // Zero is the edge of the accepted range, as -1 is refused above; window_sigma and energy_floor
  // refuse zero itself.
  no_presmooth.presmooth_sigma = 0.0;
  cv::Mat trust;
  EXPECT_TRUE(KeyframeFootageTrust(grey, grey, cv::Mat(), trust, nullptr, no_presmooth, {}).ok());
}

}  // namespace
}  // namespace quorbelix
