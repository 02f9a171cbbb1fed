#include "imaging/stripe_filters.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

constexpr int kStripeRows = 32;

// The bytes from the first to the last element of a 2-D image.
struct ByteSpan {
  const uchar* begin = nullptr;
  const uchar* end = nullptr;
};

ByteSpan BytesOf(const cv::Mat& image) {
  if (image.empty()) return {};
  return {image.data, image.data + (image.rows - 1) * image.step[0] + image.cols * image.elemSize()};
}

bool Overlap(const ByteSpan& a, const ByteSpan& b) {
  return a.begin != nullptr && b.begin != nullptr && a.begin < b.end && b.begin < a.end;
}

// True when destination.create(size, type) keeps a buffer that holds some of source's bytes.
bool WritesOverSource(const cv::Mat& source, const cv::Mat& destination, int type) {
  const bool kept = destination.dims <= 2 && destination.rows == source.rows &&
                    destination.cols == source.cols && destination.type() == type;
  return kept && Overlap(BytesOf(source), BytesOf(destination));
}

// filter(input, output, border) on stripes of `source`, each written straight into its rows of
// an image of `type`. The stripes are views into a header over source's own bytes, so a filter
// given a border without cv::BORDER_ISOLATED reads the real rows above and below a stripe and
// extrapolates only at source's own edges (never into an image source is a view of): each
// stripe row is that row of the whole-image filter with the isolated border. A destination that
// holds some of source's bytes is replaced by a new image, as the stripes would otherwise read
// rows another stripe has already written. With `then`, each stripe's rows go to it once written.
void FilterStripes(const cv::Mat& source, cv::Mat& destination, int type, int border_type,
                   const std::function<void(const cv::Mat&, cv::Mat&, int)>& filter,
                   const StripeRowsCallback* then = nullptr) {
  const cv::Mat input = OwnBytesHeader(source);
  cv::Mat out;
  if (WritesOverSource(source, destination, type)) {
    out.create(source.size(), type);
  } else {
    destination.create(source.size(), type);
    out = destination;
  }
  const int border = border_type & ~cv::BORDER_ISOLATED;
  // Each stripe filters the rows the kernel reaches beyond it along the first pass, so a tall
  // image is cut into some two stripes for every thread of a loop rather than into more, thinner
  // ones; never thinner than kStripeRows.
  const int split = 2 * std::max(1, cv::getNumThreads());
  const int stripe_rows = std::max(kStripeRows, (source.rows + split - 1) / split);
  const int stripes = (source.rows + stripe_rows - 1) / stripe_rows;
  ForRows(stripes, static_cast<std::int64_t>(stripe_rows) * source.cols, [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) {
      const cv::Range rows(s * stripe_rows, std::min(source.rows, (s + 1) * stripe_rows));
      cv::Mat stripe = out.rowRange(rows);
      filter(input.rowRange(rows), stripe, border);
      if (then != nullptr) (*then)(rows, stripe);
    }
  });
  destination = out;
}

}  // namespace

cv::Mat OwnBytesHeader(const cv::Mat& image) {
  return cv::Mat(image.rows, image.cols, image.type(), image.data, image.step[0]);
}

namespace {

void GaussianBlurThen(const cv::Mat& source, cv::Mat& destination, cv::Size kernel, double sigma,
                      int border_type, bool serial, const StripeRowsCallback* then) {
  const auto blur = [&](const cv::Mat& in, cv::Mat& out, int border) {
    cv::GaussianBlur(in, out, kernel, sigma, sigma, border);
  };
  const auto whole_then = [&] {
    if (then != nullptr) (*then)(cv::Range(0, destination.rows), destination);
  };
  if (serial || source.rows < 64) {
    blur(source, destination, border_type);
    whole_then();
    return;
  }
  // OpenCV blurs 8- and 16-bit views without the isolated border in floating point rather than
  // in its fixed point, so those depths take one whole-image call.
  if (source.depth() == CV_8U || source.depth() == CV_16U) {
    cv::Mat out;
    blur(source, out, border_type | cv::BORDER_ISOLATED);
    destination = out;
    whole_then();
    return;
  }
  FilterStripes(source, destination, source.type(), border_type, blur, then);
}

}  // namespace

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, cv::Size kernel, double sigma,
                        int border_type, bool serial) {
  GaussianBlurThen(source, destination, kernel, sigma, border_type, serial, nullptr);
}

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int border_type,
                        bool serial) {
  GaussianBlurThen(source, destination, cv::Size(0, 0), sigma, border_type, serial, nullptr);
}

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int border_type,
                        bool serial, const StripeRowsCallback& then) {
  GaussianBlurThen(source, destination, cv::Size(0, 0), sigma, border_type, serial, &then);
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
  FilterStripes(source, destination, CV_MAKETYPE(depth < 0 ? source.depth() : depth, source.channels()),
                border_type, sobel);
}

void StripeAreaReduce(const cv::Mat& source, cv::Mat& destination, cv::Size size) {
  cv::Mat out;
  const bool whole_blocks = size.width >= 1 && size.height >= 2 && source.cols % size.width == 0 &&
                            source.rows % size.height == 0 && source.cols >= size.width &&
                            source.rows >= size.height;
  if (!whole_blocks) {
    cv::resize(source, out, size, 0.0, 0.0, cv::INTER_AREA);
    destination = out;
    return;
  }
  const int block = source.rows / size.height;
  out.create(size, source.type());
  ForRows(size.height, static_cast<std::int64_t>(block) * source.cols, [&](const cv::Range& range) {
    cv::Mat rows = out.rowRange(range);
    cv::resize(source.rowRange(range.start * block, range.end * block), rows, rows.size(), 0.0, 0.0,
               cv::INTER_AREA);
  });
  destination = out;
}

}  // namespace quorbelix
