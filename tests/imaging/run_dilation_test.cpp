#include "imaging/run_dilation.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace quorbelix {
namespace {

cv::Mat OpenCvDilate(const cv::Mat& source, const cv::Mat& element) {
  cv::Mat out;
  cv::dilate(source, out, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  return out;
}

// An antialiased filled polygon that reaches past the image's edges, with scattered bright dots.
cv::Mat Mask(cv::Size size, int seed) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  const std::vector<cv::Point> hull = {{size.width / 5, -10},
                                       {size.width + 8, size.height / 3},
                                       {size.width * 3 / 4, size.height - 2},
                                       {-6, size.height * 2 / 3}};
  cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_AA, 0);
  cv::RNG rng(seed);
  for (int i = 0; i < 40; ++i) {
    mask.at<std::uint8_t>(rng.uniform(0, size.height), rng.uniform(0, size.width)) =
        static_cast<std::uint8_t>(rng.uniform(1, 256));
  }
  return mask;
}

// The bytes of OpenCV's dilation for ellipses, discs and rectangles of several sizes, on masks
// larger and smaller than the element and with dots on the edges; in place as well. Elements this
// one does not take (a cross, an even width, a run off the centre) and other types are OpenCV's own.
TEST(DilateByRowRuns, GivesOpenCvsBytes) {
  cv::Mat off_centre = cv::Mat::zeros(5, 5, CV_8UC1);
  off_centre(cv::Rect(2, 0, 3, 5)).setTo(1);
  struct Case {
    std::string name;
    cv::Mat element;
  };
  const std::vector<Case> elements = {
      {"ellipse 49", cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(49, 49))},
      {"ellipse 9", cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9))},
      {"ellipse 3", cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3))},
      {"ellipse 15 x 7", cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 7))},
      {"rectangle 1 x 1", cv::Mat::ones(1, 1, CV_8UC1)},
      {"rectangle 5 x 3", cv::Mat::ones(3, 5, CV_8UC1)},
      {"cross 7", cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(7, 7))},
      {"rectangle 4 x 4", cv::Mat::ones(4, 4, CV_8UC1)},
      {"off centre", off_centre},
  };
  const std::vector<cv::Size> sizes = {{512, 512}, {37, 20}, {1, 60}, {70, 1}};
  for (const Case& c : elements) {
    for (const cv::Size size : sizes) {
      const cv::Mat mask = Mask(size, size.width * 31 + size.height);
      const cv::Mat expected = OpenCvDilate(mask, c.element);
      cv::Mat out;
      DilateByRowRuns(mask, out, c.element);
      ASSERT_EQ(out.size(), expected.size()) << c.name;
      EXPECT_EQ(cv::countNonZero(out != expected), 0) << c.name << " " << size;
      cv::Mat in_place = mask.clone();
      DilateByRowRuns(in_place, in_place, c.element);
      EXPECT_EQ(cv::countNonZero(in_place != expected), 0) << c.name << " in place " << size;
    }
  }
  cv::Mat floats;
  Mask({64, 48}, 5).convertTo(floats, CV_32F, 1.0 / 255.0);
  const cv::Mat ellipse = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9));
  cv::Mat out;
  DilateByRowRuns(floats, out, ellipse);
  EXPECT_EQ(cv::countNonZero(out != OpenCvDilate(floats, ellipse)), 0);
}

}  // namespace
}  // namespace quorbelix
