#include "imaging/stripe_filters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

namespace quorbelix {
namespace {

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

// Views into a larger frame blurred with the isolated border (as the detail crop sampler blurs
// one, with an explicit kernel) and whole images, with kernels given or derived from sigma, for
// heights that leave a short last stripe and kernels that reach past a stripe.
TEST(StripeFilters, BlurEqualsTheWholeImageBlur) {
  cv::Mat frame(700, 650, CV_32FC3);
  cv::randu(frame, -1.0f, 2.0f);
  struct Case {
    cv::Rect area;
    cv::Size kernel;
    double sigma;
    int border;
  };
  const Case cases[] = {
      {{13, 21, 601, 555}, {9, 9}, 1.1, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED},
      {{0, 0, 650, 700}, {41, 41}, 5.0, cv::BORDER_REPLICATE},
      {{0, 0, 650, 97}, {0, 0}, 1.8, cv::BORDER_REPLICATE},
      {{0, 0, 650, 700}, {0, 0}, 0.8, cv::BORDER_REFLECT_101},
      {{7, 3, 64, 64}, {0, 0}, 2.5, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED},
  };
  for (const Case& c : cases) {
    const bool whole_frame = (c.border & cv::BORDER_ISOLATED) == 0;
    const cv::Mat source = whole_frame ? frame(c.area).clone() : frame(c.area);
    cv::Mat whole;
    cv::GaussianBlur(source, whole, c.kernel, c.sigma, c.sigma, c.border);
    cv::Mat striped;
    StripeGaussianBlur(source, striped, c.kernel, c.sigma, c.border);
    EXPECT_TRUE(SameBytes(whole, striped)) << c.area << " " << c.kernel << " " << c.sigma;
  }
}

// Both derivatives, on a grey image and on a view with the isolated border, equal the whole-image
// Sobel.
TEST(StripeFilters, SobelEqualsTheWholeImageSobel) {
  cv::Mat frame(300, 260, CV_32FC1);
  cv::randu(frame, 0.0f, 1.0f);
  for (const bool view : {false, true}) {
    const cv::Mat source = view ? frame(cv::Rect(5, 9, 200, 251)) : frame;
    const int border = cv::BORDER_REFLECT_101 | (view ? cv::BORDER_ISOLATED : 0);
    for (const int dx : {0, 1}) {
      cv::Mat whole;
      cv::Sobel(source, whole, CV_32F, dx, 1 - dx, 3, 0.125, 0.0, border);
      cv::Mat striped;
      StripeSobel(source, striped, CV_32F, dx, 1 - dx, 3, 0.125, 0.0, border);
      EXPECT_TRUE(SameBytes(whole, striped)) << view << " " << dx;
    }
  }
}

}  // namespace
}  // namespace quorbelix
