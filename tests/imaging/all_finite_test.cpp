#include "imaging/all_finite.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <vector>

namespace quorbelix {
namespace {

// One value that is not finite, in the first, a middle or the last row of a large image (so the
// rows are split over the loop's threads), is found; a view leaves out what lies around it.
TEST(AllFinite, AnswersAsTheRangeCheck) {
  cv::Mat image(1200, 900, CV_32FC3);
  cv::randu(image, -1e6f, 1e6f);
  EXPECT_TRUE(AllFinite(image));
  EXPECT_TRUE(AllFinite(cv::Mat()));
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    for (const int row : {0, 611, 1199}) {
      cv::Mat copy = image.clone();
      copy.at<cv::Vec3f>(row, 450)[2] = bad;
      EXPECT_FALSE(AllFinite(copy)) << row << " " << bad;
      EXPECT_TRUE(AllFinite(copy.rowRange(0, row))) << row;
    }
  }
  cv::Mat flow(600, 700, CV_32FC2, cv::Scalar(1.0f, -2.0f));
  flow.at<cv::Vec2f>(599, 699)[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(AllFinite(flow));
  EXPECT_TRUE(AllFinite(flow(cv::Rect(0, 0, 699, 600))));
}

// A run of floats: a value that is not finite is found in the first or the last whole band and in
// the tail past the bands, for runs too short to band, and a prefix that stops before it passes.
TEST(AllFinite, FindsAValueOfARunInItsBandsAndItsTail) {
  EXPECT_TRUE(AllFinite(std::span<const float>()));
  for (const std::size_t size : {std::size_t{5}, std::size_t{4096}, std::size_t{600} * 600 * 3 + 17}) {
    std::vector<float> values(size, 0.5f);
    EXPECT_TRUE(AllFinite(values)) << size;
    for (const std::size_t at : {std::size_t{0}, size / 4096 * 4096 - 1, size - 1}) {
      if (at >= size) continue;
      std::vector<float> copy = values;
      copy[at] = std::numeric_limits<float>::quiet_NaN();
      EXPECT_FALSE(AllFinite(copy)) << size << " " << at;
      copy[at] = -std::numeric_limits<float>::infinity();
      EXPECT_FALSE(AllFinite(copy)) << size << " " << at;
      EXPECT_TRUE(AllFinite(std::span<const float>(copy).first(at))) << size << " " << at;
    }
  }
}

}  // namespace
}  // namespace quorbelix
