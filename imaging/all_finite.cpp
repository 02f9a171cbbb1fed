#include "imaging/all_finite.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "imaging/row_blocks.h"

namespace quorbelix {

bool AllFinite(const cv::Mat& image) {
  if (image.dims != 2 || image.rows < 2) return cv::checkRange(image);
  std::atomic<bool> finite{true};
  ForRows(image.rows, static_cast<std::int64_t>(image.cols) * image.channels(), [&](const cv::Range& rows) {
    if (finite.load(std::memory_order_relaxed) && !cv::checkRange(image.rowRange(rows)))
      finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

bool AllFinite(std::span<const float> values) {
  constexpr std::size_t kBand = 4096;
  const std::size_t rows = values.size() / kBand;
  std::size_t tested = 0;
  if (rows >= 2 && rows <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    const cv::Mat bands(static_cast<int>(rows), static_cast<int>(kBand), CV_32FC1,
                        const_cast<float*>(values.data()));
    if (!AllFinite(bands)) return false;
    tested = rows * kBand;
  }
  return std::all_of(values.begin() + static_cast<std::ptrdiff_t>(tested), values.end(),
                     [](float v) { return std::isfinite(v); });
}

}  // namespace quorbelix
