#include "detail/detail_agreement.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorbelix {
namespace {

TEST(CombinedDetailPasteBackMaskTest, MultipliesQualifyingMasks) {
  const cv::Mat a(4, 5, CV_32FC1, cv::Scalar(0.5));
  const cv::Mat b(4, 5, CV_32FC1, cv::Scalar(0.5));
  const cv::Mat product = CombinedDetailPasteBackMask(a, b);
  ASSERT_EQ(product.size(), a.size());
  ASSERT_EQ(product.type(), CV_32FC1);
  EXPECT_EQ(cv::norm(product, cv::Mat(4, 5, CV_32FC1, cv::Scalar(0.25)), cv::NORM_INF), 0.0);
}

TEST(CombinedDetailPasteBackMaskTest, EmptyWhenTheMasksDoNotQualify) {
  const cv::Mat good(4, 5, CV_32FC1, cv::Scalar(1));
  cv::Mat with_nan = good.clone();
  with_nan.at<float>(2, 3) = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat cases[][2] = {
      {cv::Mat(), cv::Mat()},
      {cv::Mat(), good},
      {good, cv::Mat(4, 6, CV_32FC1, cv::Scalar(1))},
      {good, cv::Mat(4, 5, CV_64FC1, cv::Scalar(1))},
      {cv::Mat(4, 5, CV_32FC2, cv::Scalar(1)), cv::Mat(4, 5, CV_32FC2, cv::Scalar(1))},
      {good, with_nan},
      {with_nan, good},
  };
  for (const auto& c : cases) EXPECT_TRUE(CombinedDetailPasteBackMask(c[0], c[1]).empty());
}

}  // namespace
}  // namespace quorbelix
