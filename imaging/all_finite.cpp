#include "imaging/all_finite.h"

#include <atomic>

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

}  // namespace quorbelix
