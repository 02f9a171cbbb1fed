#include "imaging/stripe_filters.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

constexpr int kStripeRows = 32;

// filter(input, output, border) on stripes of `source` that read `reach` rows beyond themselves,
// into a new image of `type`.
void FilterStripes(const cv::Mat& source, cv::Mat& destination, int type, int reach, int border_type,
                   const std::function<void(const cv::Mat&, cv::Mat&, int)>& filter) {
  const int margin = reach + 2;
  cv::Mat out(source.size(), type);
  const int stripes = (source.rows + kStripeRows - 1) / kStripeRows;
  ForRows(stripes, static_cast<std::int64_t>(kStripeRows) * source.cols, [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) {
      const int first = s * kStripeRows;
      const int last = std::min(source.rows, first + kStripeRows);
      const int read_first = std::max(0, first - margin);
      const int read_last = std::min(source.rows, last + margin);
      // Extrapolating only at the image's own edges makes every stripe row equal to the same row
      // of the whole-image filter.
      cv::Mat part;
      filter(source.rowRange(read_first, read_last), part, border_type | cv::BORDER_ISOLATED);
      part.rowRange(first - read_first, last - read_first).copyTo(out.rowRange(first, last));
    }
  });
  destination = out;
}

}  // namespace

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, cv::Size kernel, double sigma,
                        int border_type, bool serial) {
  const auto blur = [&](const cv::Mat& in, cv::Mat& out, int border) {
    cv::GaussianBlur(in, out, kernel, sigma, sigma, border);
  };
  if (serial || source.rows < 64) {
    blur(source, destination, border_type);
    return;
  }
  // OpenCV derives a kernel from sigma with a reach of 3 sigma for 8-bit images, 4 otherwise.
  const int reach = kernel.height > 0 ? kernel.height / 2 : static_cast<int>(std::ceil(4.0 * sigma));
  FilterStripes(source, destination, source.type(), reach, border_type, blur);
}

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int border_type,
                        bool serial) {
  StripeGaussianBlur(source, destination, cv::Size(0, 0), sigma, border_type, serial);
}

void StripeSobel(const cv::Mat& source, cv::Mat& destination, int depth, int dx, int dy, int kernel,
                 double scale, double delta, int border_type, bool serial) {
  const auto sobel = [&](const cv::Mat& in, cv::Mat& out, int border) {
    cv::Sobel(in, out, depth, dx, dy, kernel, scale, delta, border);
  };
  if (serial || source.rows < 64) {
    sobel(source, destination, border_type);
    return;
  }
  // A kernel of 1 is 3 taps along the derivative's axis; -1 (Scharr) is 3 x 3.
  const int reach = std::max(kernel, 3) / 2;
  FilterStripes(source, destination, CV_MAKETYPE(depth < 0 ? source.depth() : depth, source.channels()),
                reach, border_type, sobel);
}

}  // namespace quorbelix
