#include "renderer/attempt/detail_flow_prefetch.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorbelix::native {
namespace {

cv::Mat Image(float value) { return cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(value)); }

TEST(DetailFlowPrefetch, AFlowIsTakenByContentMeasuredOnceAndHandedOutAsCopies) {
  std::atomic<int> measured{0};
  const DetailFlowEstimator estimate = [&measured](const cv::Mat& from, const cv::Mat& to, cv::Mat& forward,
                                                   cv::Mat& backward, const CancelCallback&) {
    ++measured;
    // The pair 0.1 and 0.3 gives a shift of about 0.2 and succeeds; 0.1 and 0.9 gives about 0.8,
    // above 0.5, and fails although both flows are filled.
    const float shift = to.at<cv::Vec3f>(0, 0)[0] - from.at<cv::Vec3f>(0, 0)[0];
    forward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(shift, 0.0));
    backward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(-shift, 0.0));
    return shift > 0.5F ? Status::Error(StatusCode::kOperationFailed, "stand-in") : Status();
  };
  DetailFlowPrefetch prefetch;
  prefetch.Start(Image(0.1F), Image(0.3F), estimate, {});
  prefetch.Start(Image(0.1F), Image(0.3F), estimate, {});  // the same pixels in other buffers
  prefetch.Start(Image(0.1F), Image(0.9F), estimate, {});
  EXPECT_EQ(prefetch.started(), 2u);

  Status status;
  cv::Mat forward;
  cv::Mat backward;
  EXPECT_FALSE(prefetch.Take(Image(0.1F), Image(0.4F), status, forward, backward));
  ASSERT_TRUE(prefetch.Take(Image(0.1F), Image(0.3F), status, forward, backward));
  EXPECT_TRUE(status.ok());
  EXPECT_FLOAT_EQ(forward.at<cv::Vec2f>(7, 9)[0], 0.3F - 0.1F);
  EXPECT_FLOAT_EQ(backward.at<cv::Vec2f>(7, 9)[0], 0.1F - 0.3F);
  forward.setTo(cv::Scalar::all(5.0));  // a copy: the next taker sees the measured flow
  cv::Mat again;
  ASSERT_TRUE(prefetch.Take(Image(0.1F), Image(0.3F), status, again, backward));
  EXPECT_FLOAT_EQ(again.at<cv::Vec2f>(7, 9)[0], 0.3F - 0.1F);
  // A failed measurement comes back as its failure.
  ASSERT_TRUE(prefetch.Take(Image(0.1F), Image(0.9F), status, forward, backward));
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(measured.load(), 2);
}

TEST(DetailFlowPrefetch, SameImageComparesPixelsNotBuffers) {
  const cv::Mat a = Image(0.25F);
  EXPECT_TRUE(SameImage(a, a));
  EXPECT_TRUE(SameImage(a, a.clone()));
  cv::Mat changed = a.clone();
  // The change is in the last channel of the last pixel, so a comparison that stops early or skips
  // a channel would miss it.
  changed.at<cv::Vec3f>(511, 511)[2] = 0.5F;
  EXPECT_FALSE(SameImage(a, changed));
  EXPECT_FALSE(SameImage(a, cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.25))));
  EXPECT_FALSE(SameImage(a, cv::Mat()));
  EXPECT_TRUE(SameImage(cv::Mat(), cv::Mat()));
}

}  // namespace
}  // namespace quorbelix::native
