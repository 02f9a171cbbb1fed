#include "imaging/stripe_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quorbelix {
namespace {

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

cv::Mat RandomFrame(int rows, int cols, int type) {
  cv::Mat frame(rows, cols, type);
  if (CV_MAT_DEPTH(type) == CV_8U) {
    cv::randu(frame, 0, 256);
  } else {
    cv::randu(frame, -1.0f, 2.0f);
  }
  return frame;
}

// The depths, channel counts and borders the callers blur with: views into a larger frame blurred
// with the isolated border (as the detail crop sampler blurs one, with an explicit kernel) and
// whole images, with kernels given or derived from sigma, for heights that leave a short last
// stripe (down to one row), a tall image cut into stripes of more rows, and kernels that reach
// past a stripe and past the whole image.
TEST(StripeFilters, BlurEqualsTheWholeImageBlur) {
  struct Case {
    int type;
    cv::Rect area;
    cv::Size kernel;
    double sigma;
    int border;
  };
  const Case cases[] = {
      {CV_32FC3, {13, 21, 601, 555}, {9, 9}, 1.1, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED},
      {CV_32FC3, {0, 0, 650, 700}, {41, 41}, 5.0, cv::BORDER_REPLICATE},
      {CV_32FC3, {0, 0, 650, 97}, {0, 0}, 1.8, cv::BORDER_REPLICATE},
      {CV_32FC3, {0, 0, 650, 700}, {0, 0}, 0.8, cv::BORDER_REFLECT_101},
      {CV_32FC3, {7, 3, 64, 64}, {0, 0}, 2.5, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED},
      {CV_32FC1, {0, 0, 512, 512}, {7, 7}, 1.0, cv::BORDER_CONSTANT},
      {CV_32FC1, {0, 0, 512, 512}, {15, 15}, 3.0, cv::BORDER_REPLICATE},
      {CV_32FC1, {0, 0, 300, 65}, {0, 0}, 12.0, cv::BORDER_REPLICATE},
      {CV_32FC1, {40, 30, 500, 129}, {0, 0}, 1.5, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED},
      {CV_32FC2, {0, 0, 512, 512}, {0, 0}, 2.0, cv::BORDER_REPLICATE},
      {CV_8UC1, {5, 6, 300, 200}, {0, 0}, 1.2, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED},
      {CV_32FC3, {3, 2, 160, 1505}, {0, 0}, 3.6, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED},
  };
  for (const Case& c : cases) {
    const cv::Mat frame = RandomFrame(1510, 650, c.type);
    const bool whole_frame = (c.border & cv::BORDER_ISOLATED) == 0;
    const cv::Mat source = whole_frame ? frame(c.area).clone() : frame(c.area);
    cv::Mat whole;
    cv::GaussianBlur(source, whole, c.kernel, c.sigma, c.sigma, c.border);
    cv::Mat striped;
    StripeGaussianBlur(source, striped, c.kernel, c.sigma, c.border);
    EXPECT_TRUE(SameBytes(whole, striped)) << c.type << " " << c.area << " " << c.kernel << " " << c.sigma;
  }
}

// A pass given to the blur sees each row once, already final, on rows no other call sees: a
// pass that negates them gives the negated whole-image blur, striped, serial, short or 8-bit.
TEST(StripeFilters, APassAfterEachStripeSeesEveryFinalRowOnce) {
  struct Case {
    int rows;
    int type;
    bool serial;
  };
  const Case cases[] = {
      {700, CV_32FC3, false}, {700, CV_32FC3, true}, {40, CV_32FC1, false}, {300, CV_8UC1, false}};
  for (const Case& c : cases) {
    const cv::Mat source = RandomFrame(c.rows, 333, c.type);
    cv::Mat whole;
    cv::GaussianBlur(source, whole, cv::Size(0, 0), 2.2, 2.2, cv::BORDER_REPLICATE);
    cv::Mat negated = ~whole;
    std::vector<int> seen(static_cast<std::size_t>(c.rows), 0);
    cv::Mat striped;
    StripeGaussianBlur(source, striped, 2.2, cv::BORDER_REPLICATE, c.serial,
                       [&](const cv::Range& rows, cv::Mat& written) {
                         ASSERT_EQ(written.rows, rows.size());
                         EXPECT_TRUE(SameBytes(written, whole.rowRange(rows)));
                         cv::bitwise_not(written, written);
                         for (int y = rows.start; y < rows.end; ++y) ++seen[static_cast<std::size_t>(y)];
                       });
    EXPECT_TRUE(SameBytes(striped, negated)) << c.rows << " " << c.type << " " << c.serial;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c.rows);
  }
}

// Both derivatives, on a grey image and on a view with the isolated border, with both borders the
// callers use, equal the whole-image Sobel.
TEST(StripeFilters, SobelEqualsTheWholeImageSobel) {
  const cv::Mat frame = RandomFrame(300, 260, CV_32FC1);
  for (const bool view : {false, true}) {
    const cv::Mat source = view ? frame(cv::Rect(5, 9, 200, 251)) : frame;
    for (const int base : {cv::BORDER_REFLECT_101, cv::BORDER_REPLICATE}) {
      const int border = base | (view ? cv::BORDER_ISOLATED : 0);
      for (const int dx : {0, 1}) {
        cv::Mat whole;
        cv::Sobel(source, whole, CV_32F, dx, 1 - dx, 3, 0.125, 0.0, border);
        cv::Mat striped;
        StripeSobel(source, striped, CV_32F, dx, 1 - dx, 3, 0.125, 0.0, border);
        EXPECT_TRUE(SameBytes(whole, striped)) << view << " " << base << " " << dx;
      }
    }
  }
}

// A destination of the right size is written where it lies; one that shares the source's bytes
// (the source itself, or another header of them) is given new bytes, so the result is the blur
// of the untouched source and every other header of the old bytes keeps them.
TEST(StripeFilters, DestinationsAreWrittenInPlaceUnlessTheyShareTheSource) {
  const cv::Mat original = RandomFrame(300, 200, CV_32FC1);
  cv::Mat whole;
  cv::GaussianBlur(original, whole, cv::Size(0, 0), 4.0, 4.0, cv::BORDER_REPLICATE);

  cv::Mat allocated(original.size(), original.type());
  const uchar* bytes = allocated.data;
  StripeGaussianBlur(original, allocated, 4.0, cv::BORDER_REPLICATE, false);
  EXPECT_EQ(allocated.data, bytes);
  EXPECT_TRUE(SameBytes(whole, allocated));

  cv::Mat in_place = original.clone();
  const cv::Mat other_header = in_place;
  StripeGaussianBlur(in_place, in_place, 4.0, cv::BORDER_REPLICATE, false);
  EXPECT_TRUE(SameBytes(whole, in_place));
  EXPECT_TRUE(SameBytes(original, other_header));

  cv::Mat frame = RandomFrame(400, 200, CV_32FC1);
  const cv::Mat frame_before = frame.clone();
  const cv::Mat lower = frame.rowRange(100, 400);
  cv::Mat overlapping = frame.rowRange(0, 300);
  cv::Mat lower_whole;
  cv::GaussianBlur(lower, lower_whole, cv::Size(0, 0), 4.0, 4.0, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  StripeGaussianBlur(lower, overlapping, 4.0, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED, false);
  EXPECT_TRUE(SameBytes(lower_whole, overlapping));
  EXPECT_TRUE(SameBytes(frame_before, frame));
}

// Reductions by whole blocks (the frame sizes the temporal histograms reduce, a view into a
// larger frame, one channel) go by stripes; small sizes that do not divide, and a one-row
// destination, take the whole-image call; larger float reductions by scales that are not whole
// (a crop to the refinement's 1024 grid, a view, one channel, whole along the rows only, one pixel
// less) are computed row by row. Every one gives OpenCV's bytes.
TEST(StripeFilters, AreaReductionEqualsTheWholeImageResize) {
  struct Case {
    cv::Size source;
    cv::Size size;
    int type;
    bool view;
  };
  const Case cases[] = {
      {{3840, 2160}, {64, 36}, CV_32FC3, false},     {{1920, 1080}, {64, 36}, CV_32FC3, false},
      {{640, 360}, {64, 36}, CV_32FC3, true},        {{1000, 700}, {64, 36}, CV_32FC3, false},
      {{1280, 720}, {64, 36}, CV_32FC1, true},       {{600, 97}, {60, 1}, CV_32FC3, false},
      {{1024, 999}, {64, 37}, CV_32FC3, false},      {{1282, 1282}, {1024, 1024}, CV_32FC3, false},
      {{1339, 1201}, {1024, 918}, CV_32FC3, true},   {{1500, 1500}, {1024, 1024}, CV_32FC1, false},
      {{2048, 1282}, {1024, 1024}, CV_32FC3, false}, {{1025, 1025}, {1024, 1024}, CV_32FC3, false},
  };
  for (const Case& c : cases) {
    const cv::Mat frame = RandomFrame(c.source.height + 8, c.source.width + 8, c.type);
    const cv::Mat source =
        c.view ? frame(cv::Rect({5, 3}, c.source)) : frame(cv::Rect({0, 0}, c.source)).clone();
    cv::Mat whole;
    cv::resize(source, whole, c.size, 0.0, 0.0, cv::INTER_AREA);
    cv::Mat striped = source;
    StripeAreaReduce(source, striped, c.size);
    EXPECT_TRUE(SameBytes(whole, striped)) << c.source << " -> " << c.size;
  }
}

}  // namespace
}  // namespace quorbelix
