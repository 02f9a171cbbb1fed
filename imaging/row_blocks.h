#pragma once
// The one row loop of the per-pixel stages. Rows of an image go through OpenCV's parallel loop
// once the image is large enough to pay for it (kParallelPixelThreshold pixels), else they run on
// the calling thread. A stage that can be cancelled passes a callback: its rows then run in
// blocks of kRowBlockSize, and the callback is polled on the calling thread before each block so
// that a cancellation is noticed quickly. Without a callback the rows run in one pass.
//
// Nothing fans out twice: a body that runs the loop again runs it on its own worker thread, as
// OpenCV's parallel loop does with nested calls.

#include <cstdint>
#include <functional>
#include <opencv2/core/utility.hpp>

namespace quorbelix {

// Answers true to stop. A callback that throws counts as a request to stop.
using CancelCallback = std::function<bool()>;

// True when the callback is set and asks to stop (or fails).
bool CancelRequested(const CancelCallback& cancel) noexcept;

inline constexpr int kRowBlockSize = 64;
// Per-pixel loops go parallel from this many pixels.
inline constexpr std::int64_t kParallelPixelThreshold = 65536;

enum class RowParallelism {
  kAuto,    // parallel from kParallelPixelThreshold pixels
  kSerial,  // always on the calling thread
};

// True when ForRows would run rows x columns pixels on the parallel loop.
bool RowsRunInParallel(std::int64_t rows, std::int64_t columns,
                       RowParallelism parallelism = RowParallelism::kAuto);

// Runs body over [0, rows) for an image `columns` pixels wide, as the header describes. Returns
// false when cancelled (the rows already run stay written). Exceptions from body propagate to
// the caller.
bool ForRows(int rows, std::int64_t columns, const std::function<void(const cv::Range&)>& body,
             const CancelCallback& cancel = {}, RowParallelism parallelism = RowParallelism::kAuto);

// The cancellable form with the callback first, as the stages that poll it read best.
inline bool ForRowBlocks(int rows, std::int64_t columns, const CancelCallback& cancel,
                         const std::function<void(const cv::Range&)>& body) {
  return ForRows(rows, columns, body, cancel);
}

}  // namespace quorbelix
