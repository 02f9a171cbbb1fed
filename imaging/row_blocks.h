#pragma once
// Long per-row stages run their rows in blocks of 64 so that a cancellation is noticed quickly:
// the callback is polled on the calling thread before each block, and each block's rows go
// through OpenCV's parallel loop once the image is large enough to pay for it.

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

// Runs body over [0, rows) in blocks of kRowBlockSize rows, polling cancel before each block.
// Within a block the rows run on OpenCV's parallel loop when rows x columns reaches
// kParallelPixelThreshold, else on the calling thread. Returns false when cancelled (the rows
// already run stay written). Exceptions from body propagate to the caller.
bool ForRowBlocks(int rows, int columns, const CancelCallback& cancel,
                  const std::function<void(const cv::Range&)>& body);

}  // namespace quorbelix
