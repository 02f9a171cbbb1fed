#include "imaging/stripe_filters.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <vector>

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

namespace {

// One entry of an area reduction's table along one axis: a source sample, the destination sample
// it falls in (both as element offsets) and the share of that destination cell it covers.
struct AreaShare {
  int source;
  int destination;
  float weight;
};

// The shares of a reduction of `source` samples to `destination` by `scale` (source / destination)
// in the order OpenCV's area reduction lists them: for each destination sample, the partly covered
// source sample before its first whole one, the whole ones, then the partly covered one after.
std::vector<AreaShare> AreaShares(int source, int destination, int channels, double scale) {
  std::vector<AreaShare> shares;
  shares.reserve(2 * static_cast<std::size_t>(source));
  for (int d = 0; d < destination; ++d) {
    const double begin = d * scale;
    const double end = begin + scale;
    const double cell = std::min(scale, source - begin);
    int first = cvCeil(begin);
    int last = cvFloor(end);
    last = std::min(last, source - 1);
    first = std::min(first, last);
    if (first - begin > 1e-3) {
      shares.push_back({(first - 1) * channels, d * channels, static_cast<float>((first - begin) / cell)});
    }
    for (int s = first; s < last; ++s)
      shares.push_back({s * channels, d * channels, static_cast<float>(1.0 / cell)});
    if (end - last > 1e-3) {
      shares.push_back({last * channels, d * channels,
                        static_cast<float>(std::min(std::min(end - last, 1.0), cell) / cell)});
    }
  }
  return shares;
}

// A float reduction by scales that are not whole on both sides: each destination row is the
// weighted sum, in the tables' order, of its source rows each first reduced along the row, every
// value rounded as OpenCV's area reduction rounds it, so the rows can be made on the row loop.
void ReduceAreaRows(const cv::Mat& source, cv::Mat& out, double scale_x, double scale_y) {
  const int channels = source.channels();
  const std::vector<AreaShare> across = AreaShares(source.cols, out.cols, channels, scale_x);
  const std::vector<AreaShare> down = AreaShares(source.rows, out.rows, 1, scale_y);
  std::vector<std::size_t> first_share(static_cast<std::size_t>(out.rows) + 1, down.size());
  for (std::size_t k = down.size(); k-- > 0;) first_share[static_cast<std::size_t>(down[k].destination)] = k;
  const int width = out.cols * channels;
  ForRows(out.rows, static_cast<std::int64_t>(source.cols) * 3, [&](const cv::Range& rows) {
    // A source row shared by two consecutive destination rows is reduced along the row once.
    std::vector<float> reduced(static_cast<std::size_t>(width));
    int reduced_row = -1;
    for (int y = rows.start; y < rows.end; ++y) {
      float* sum = out.ptr<float>(y);
      const std::size_t end = first_share[static_cast<std::size_t>(y) + 1];
      for (std::size_t j = first_share[static_cast<std::size_t>(y)]; j < end; ++j) {
        if (down[j].source != reduced_row) {
          const float* row = source.ptr<float>(down[j].source);
          std::fill(reduced.begin(), reduced.end(), 0.0f);
          for (const AreaShare& share : across) {
            for (int c = 0; c < channels; ++c)
              reduced[static_cast<std::size_t>(share.destination + c)] +=
                  row[share.source + c] * share.weight;
          }
          reduced_row = down[j].source;
        }
        const float beta = down[j].weight;
        if (j == first_share[static_cast<std::size_t>(y)]) {
          for (int x = 0; x < width; ++x) sum[x] = beta * reduced[static_cast<std::size_t>(x)];
        } else {
          for (int x = 0; x < width; ++x) sum[x] += beta * reduced[static_cast<std::size_t>(x)];
        }
      }
    }
  });
}

}  // namespace

void StripeAreaReduce(const cv::Mat& source, cv::Mat& destination, cv::Size size) {
  cv::Mat out;
  const bool whole_blocks = size.width >= 1 && size.height >= 2 && source.cols % size.width == 0 &&
                            source.rows % size.height == 0 && source.cols >= size.width &&
                            source.rows >= size.height;
  if (!whole_blocks) {
    // OpenCV's scales, and its own path for whole ones on both sides.
    const double scale_x = 1.0 / (static_cast<double>(size.width) / source.cols);
    const double scale_y = 1.0 / (static_cast<double>(size.height) / source.rows);
    const auto whole = [](double scale) {
      return std::abs(scale - cv::saturate_cast<int>(scale)) < DBL_EPSILON;
    };
    const bool reduced = size.width >= 1 && size.height >= 1 && scale_x >= 1.0 && scale_y >= 1.0 &&
                         !(whole(scale_x) && whole(scale_y));
    if (reduced && source.depth() == CV_32F && source.dims == 2 &&
        RowsRunInParallel(size.height, source.cols)) {
      out.create(size, source.type());
      ReduceAreaRows(source, out, scale_x, scale_y);
      destination = out;
      return;
    }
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
