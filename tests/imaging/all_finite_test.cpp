#include "imaging/all_finite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// Every kind of float the range check tells apart (NaNs of either sign and any payload, the
// infinities, the largest finite values, whose positive one the range check refuses, subnormals
// and zeros) gets the range check's answer wherever it sits in a row: the first value, inside a
// tested chunk, or among the last few values a row tests one at a time. A double image, and a run
// of floats in its bands and its tail, answer the same.
TEST(AllFinite, AgreesWithTheRangeCheckOnEveryKindOfValue) {
  const std::uint32_t kinds[] = {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u, 0x7f800001u,
                                 0xffffffffu, 0x7f7fffffu, 0xff7fffffu, 0x7f7ffffeu, 0x00000001u,
                                 0x80000001u, 0x00000000u, 0x80000000u, 0xbf800000u};
  // Rows of 1031 x 3 values: more than a chunk, and not a multiple of the vector width.
  cv::Mat image(70, 1031, CV_32FC3);
  cv::randu(image, -1e30f, 1e30f);
  const int row_values = image.cols * 3;
  for (const std::uint32_t kind : kinds) {
    float value = 0.0f;
    std::memcpy(&value, &kind, sizeof(value));
    for (const cv::Point at : {cv::Point(0, 0), cv::Point(1500, 35), cv::Point(row_values - 3, 69),
                               cv::Point(row_values - 1, 12)}) {
      cv::Mat copy = image.clone();
      copy.ptr<float>(at.y)[at.x] = value;
      const bool expected = cv::checkRange(copy);
      EXPECT_EQ(AllFinite(copy), expected) << std::hex << kind << std::dec << " at " << at;
      const std::span<const float> run(copy.ptr<float>(), copy.total() * 3);
      EXPECT_EQ(AllFinite(run), expected) << std::hex << kind << std::dec << " run at " << at;
      EXPECT_EQ(AllFinite(run.last(7)),
                cv::checkRange(cv::Mat(1, 7, CV_32FC1, copy.ptr<float>(69) + row_values - 7)))
          << std::hex << kind;
    }
    cv::Mat doubles(40, 300, CV_64FC1, cv::Scalar(2.0));
    doubles.at<double>(39, 299) = static_cast<double>(value);
    EXPECT_EQ(AllFinite(doubles), cv::checkRange(doubles)) << std::hex << kind;
  }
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
