#include "imaging/stripe_blur.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

constexpr int kStripeRows = 32;

// Rows the kernel reads on either side of a row, plus two: OpenCV derives a kernel from sigma
// with a radius of 3 sigma for 8-bit images and 4 sigma otherwise.
int Margin(cv::Size kernel, double sigma) {
  if (kernel.height > 0) return kernel.height / 2 + 2;
  return static_cast<int>(std::ceil(4.0 * sigma)) + 2;
}

}  // namespace

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, cv::Size kernel, double sigma,
                        int border_type, bool serial) {
  if (serial || source.rows < 64) {
    cv::GaussianBlur(source, destination, kernel, sigma, sigma, border_type);
    return;
  }
  const int margin = Margin(kernel, sigma);
  cv::Mat out(source.size(), source.type());
  const int stripes = (source.rows + kStripeRows - 1) / kStripeRows;
  ForRows(stripes, static_cast<std::int64_t>(kStripeRows) * source.cols, [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) {
      const int first = s * kStripeRows;
      const int last = std::min(source.rows, first + kStripeRows);
      const int read_first = std::max(0, first - margin);
      const int read_last = std::min(source.rows, last + margin);
      cv::Mat part;
      // Extrapolating only at the image's own edges makes every stripe row equal to the same row
      // of the whole-image blur.
      cv::GaussianBlur(source.rowRange(read_first, read_last), part, kernel, sigma, sigma,
                       border_type | cv::BORDER_ISOLATED);
      part.rowRange(first - read_first, last - read_first).copyTo(out.rowRange(first, last));
    }
  });
  destination = out;
}

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int border_type,
                        bool serial) {
  StripeGaussianBlur(source, destination, cv::Size(0, 0), sigma, border_type, serial);
}

}  // namespace quorbelix
