#include "imaging/row_blocks.h"

#include <algorithm>

namespace quorbelix {

bool CancelRequested(const CancelCallback& cancel) noexcept {
  if (!cancel) return false;
  try {
    return cancel();
  } catch (...) {
    return true;
  }
}

bool ForRowBlocks(int rows, int columns, const CancelCallback& cancel,
                  const std::function<void(const cv::Range&)>& body) {
  const bool parallel = static_cast<std::int64_t>(rows) * columns >= kParallelPixelThreshold;
  for (int start = 0; start < rows; start += kRowBlockSize) {
    if (CancelRequested(cancel)) return false;
    const cv::Range block(start, std::min(rows, start + kRowBlockSize));
    if (parallel) {
      cv::parallel_for_(block, body);
    } else {
      body(block);
    }
  }
  return true;
}

}  // namespace quorbelix
