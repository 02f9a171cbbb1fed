/*
 * Checks the tests that decide whether two detail crops show the same source, and the mask product
 * used for pasting back. Agreement is the share of sampled pixels whose luma bins the two crops
 * have in common, from 0 to 1, with -1 for crops that fail validation; a match needs at least one
 * half. The constant images are chosen so that the expected shares can be worked out by hand.
 */
#include "detail/detail_agreement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

TEST(CombinedDetailPasteBackMaskTest, MultipliesQualifyingMasks) {
  const cv::Mat a(4, 5, CV_32FC1, cv::Scalar(0.5));
  const cv::Mat b(4, 5, CV_32FC1, cv::Scalar(0.5));
  const cv::Mat product = CombinedDetailPasteBackMask(a, b);
  ASSERT_EQ(product.size(), a.size());
  ASSERT_EQ(product.type(), CV_32FC1);
  // 0.5 * 0.5 = 0.25 is exact in binary floating point, so no tolerance is needed.
  EXPECT_EQ(cv::norm(product, cv::Mat(4, 5, CV_32FC1, cv::Scalar(0.25)), cv::NORM_INF), 0.0);
}

TEST(CombinedDetailPasteBackMaskTest, EmptyWhenTheMasksDoNotQualify) {
  const cv::Mat good(4, 5, CV_32FC1, cv::Scalar(1));
  // The clone matters: a plain cv::Mat copy shares its pixels, and the NaN would end up in the
  // good mask too.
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

cv::Mat Grey(float value, int side = 512) { return cv::Mat(side, side, CV_32FC3, cv::Scalar::all(value)); }

TEST(DetailSourceAgreementTest, IdenticalAgreeAndBlackAgainstWhiteDoNot) {
  cv::Mat textured(512, 512, CV_32FC3);
  cv::randu(textured, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(DetailSourceAgreement(textured, textured), 1.0);
  EXPECT_TRUE(DetailSourcesMayMatch(textured, textured));
  // Here 0 is a valid result, no sample in common, and differs from the -1 given for invalid
  // crops.
  EXPECT_DOUBLE_EQ(DetailSourceAgreement(Grey(0.0f), Grey(1.0f)), 0.0);
  EXPECT_FALSE(DetailSourcesMayMatch(Grey(0.0f), Grey(1.0f)));
}

TEST(DetailSourceAgreementTest, HalfTheSamplesInCommonIsAMatch) {
  // The right half of the second crop is brighter by a whole bin, so exactly half the samples agree.
  const cv::Mat first = Grey(0.3f);
  cv::Mat second = first.clone();
  second(cv::Rect(256, 0, 256, 512)).setTo(cv::Scalar::all(0.6f));
  EXPECT_DOUBLE_EQ(DetailSourceAgreement(first, second), 0.5);
  EXPECT_TRUE(DetailSourcesMayMatch(first, second));
  // Samples lie on every fourth column, 128 in all. Column 252 is one of them, so 65 now differ
  // and the agreement falls to 63 / 128, about 0.492.
  second(cv::Rect(252, 0, 4, 512)).setTo(cv::Scalar::all(0.6f));  // one more sample column differs
  EXPECT_LT(DetailSourceAgreement(first, second), 0.5);
  EXPECT_FALSE(DetailSourcesMayMatch(first, second));
}

TEST(DetailSourceAgreementTest, ColoursCompareByTheirLuma) {
  // Green 0.485 has luma 0.3469 (bin 11), as does grey 0.359; red or blue of that luma too.
  const cv::Mat green(512, 512, CV_32FC3, cv::Scalar(0.0, 0.485, 0.0));
  // Channel 0 is red with weight 0.2126, so this needs a value of about 1.63. Values above 1 are
  // finite and accepted.
  const cv::Mat red(512, 512, CV_32FC3, cv::Scalar(0.3469 / 0.2126, 0.0, 0.0));
  // The three weights add up to 1, so the grey part gives 0.3 and the extra blue adds 0.0722 *
  // 0.817 = 0.059, together 0.359.
  const cv::Mat blue_grey(512, 512, CV_32FC3, cv::Scalar(0.3, 0.3, 0.3 + (0.359 - 0.3) / 0.0722));
  EXPECT_DOUBLE_EQ(DetailSourceAgreement(green, Grey(0.359f)), 1.0);
  EXPECT_DOUBLE_EQ(DetailSourceAgreement(red, Grey(0.359f)), 1.0);
  EXPECT_DOUBLE_EQ(DetailSourceAgreement(blue_grey, Grey(0.359f)), 1.0);
  EXPECT_DOUBLE_EQ(DetailSourceAgreement(green, Grey(0.3f)), 0.0);  // bin 9
}

TEST(DetailSourceAgreementTest, InvalidCropsGiveMinusOne) {
  cv::Mat with_nan = Grey(0.5f);
  // Row 7 and column 9 are not on the sampling grid, so this passes only if validation looks at
  // every pixel and not just at the samples.
  with_nan.at<cv::Vec3f>(7, 9)[2] = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat narrow(512, 511, CV_32FC3, cv::Scalar::all(0.5));
  const cv::Mat cases[][2] = {{Grey(0.5f), narrow},
                              {narrow, Grey(0.5f)},
                              {with_nan, Grey(0.5f)},
                              {Grey(0.5f), cv::Mat(512, 512, CV_32FC1)}};
  for (const auto& c : cases) {
    EXPECT_EQ(DetailSourceAgreement(c[0], c[1]), -1.0);
    EXPECT_FALSE(DetailSourcesMayMatch(c[0], c[1]));
  }
}

TEST(HistogramAgreementTest, SamplesEveryFourthRowAndColumnOfTheFirstGrid) {
  const cv::Mat zeroth_bin(8, 8, CV_32FC3, cv::Scalar(0, 0, 0));
  // Sampling every fourth row and column of an 8 x 8 image reads 4 pixels; a change between
  // samples is not seen, a change on a sample is.
  cv::Mat second = zeroth_bin.clone();
  second.at<cv::Vec3f>(1, 1) = cv::Vec3f(1, 1, 1);
  EXPECT_DOUBLE_EQ(HistogramAgreement(zeroth_bin, second), 1.0);
  // Row 4, column 0 is one of the four samples, so three of four still agree.
  second.at<cv::Vec3f>(4, 0) = cv::Vec3f(1, 1, 1);
  EXPECT_DOUBLE_EQ(HistogramAgreement(zeroth_bin, second), 0.75);
  // The grid is the first image's: a larger second image is read only there.
  cv::Mat larger(16, 16, CV_32FC3, cv::Scalar::all(1));
  larger(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar::all(0));
  EXPECT_DOUBLE_EQ(HistogramAgreement(zeroth_bin, larger), 1.0);
  // A second image smaller than the first gives 0 although the colours are equal, because the
  // first image's grid would reach outside it.
  EXPECT_EQ(HistogramAgreement(zeroth_bin, cv::Mat(4, 4, CV_32FC3, cv::Scalar::all(0))), 0.0);
}

TEST(ValidImageTest, TypeSideAndFiniteness) {
  const cv::Mat good(64, 64, CV_32FC1, cv::Scalar(0.5));
  EXPECT_TRUE(ValidImage(good, CV_32FC1, 64));
  EXPECT_FALSE(ValidImage(good, CV_32FC3, 64));
  // The side must be exact: an image larger than asked for is refused too.
  EXPECT_FALSE(ValidImage(good, CV_32FC1, 63));
  EXPECT_FALSE(ValidImage(cv::Mat(64, 63, CV_32FC1, cv::Scalar(0)), CV_32FC1, 64));
  cv::Mat inf = good.clone();
  inf.at<float>(3, 3) = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(ValidImage(inf, CV_32FC1, 64));
}

}  // namespace
}  // namespace quorbelix
