/*
 * Reduces an image to a normalised 32-bin brightness histogram and measures how much two such
 * histograms share, which lets images of different sizes be compared.
 */
#include "tracking/primitives/luma_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorbelix {

LumaHistogram LumaHistogram32(const FloatImageView& image) {
  LumaHistogram histogram{};
  if (image.data == nullptr || image.width < 1 || image.height < 1 || image.channels < 3 ||
      image.row_stride < static_cast<std::int64_t>(image.width) * image.channels) {
    return histogram;
  }
  std::int64_t counted = 0;
  for (std::int32_t y = 0; y < image.height; ++y) {
    const float* pixel = image.data + y * image.row_stride;
    for (std::int32_t x = 0; x < image.width; ++x, pixel += image.channels) {
      const double luma = 0.2126 * pixel[0] + 0.7152 * pixel[1] + 0.0722 * pixel[2];
      if (!std::isfinite(luma)) continue;
      // Luma 0.5 falls in bin 16; luma 1 would give 32, so it is held in the last bin.
      const int bin = std::min(static_cast<int>(std::clamp(luma, 0.0, 1.0) * 32.0), 31);
      histogram[bin] += 1.0;
      ++counted;
    }
  }
  if (counted > 0) {
    // Only finite pixels are in the divisor, so skipped ones do not lower the sum below 1.
    for (double& bin : histogram) bin /= static_cast<double>(counted);
  }
  return histogram;
}

double HistogramIntersection(const LumaHistogram& a, const LumaHistogram& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += std::min(a[k], b[k]);
  return sum > 0.0 ? std::min(sum, 1.0) : 0.0;
}

}  // namespace quorbelix
