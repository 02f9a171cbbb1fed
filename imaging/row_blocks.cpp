/*
 * Runs a row body in one pass or, when it can be cancelled, in blocks with a poll before each, on
 * the calling thread or the row pool.
 */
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

bool RowsRunInParallel(std::int64_t rows, std::int64_t columns, RowParallelism parallelism) {
  if (parallelism == RowParallelism::kSerial || rows <= 1 || columns <= 0) return false;
  // The threshold divided by columns, rounded up, instead of a product that could overflow: 1000
  // columns need 66 rows.
  return rows >= kParallelPixelThreshold / columns + (kParallelPixelThreshold % columns != 0 ? 1 : 0);
}

bool ForRows(int rows, std::int64_t columns, const std::function<void(const cv::Range&)>& body,
             const CancelCallback& cancel, RowParallelism parallelism) {
  if (rows <= 0) return true;
  // Judged on the whole image, not on each 64-row block.
  const bool parallel = RowsRunInParallel(rows, columns, parallelism);
  const auto run = [&](const cv::Range& range) {
    if (parallel) {
      ParallelForRows(range, body);
    } else {
      body(range);
    }
  };
  if (!cancel) {
    run(cv::Range(0, rows));
    return true;
  }
  for (int start = 0; start < rows; start += kRowBlockSize) {
    if (CancelRequested(cancel)) return false;
    run(cv::Range(start, std::min(rows, start + kRowBlockSize)));
  }
  return true;
}

}  // namespace quorbelix
