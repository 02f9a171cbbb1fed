#pragma once
// The plain forward and backward dense optical flow between two grey images, and the
// process-wide cache of such flow pairs.
//
// EstimateDenseFlowPair computes Farneback flow (pyramid 0.5 x 4 levels, window 31, 5
// iterations, poly_n 7, poly_sigma 1.5, Gaussian window) both ways, on a GPU device leased for the
// call when the calling thread's dense-flow scope allows it (dense_flow_scope.h) and on the CPU
// otherwise; a GPU failure is repeated once on the CPU and never reaches the caller. Every call
// that is not cancelled records one result in the thread's scope.
//
// Images: CV_32FC1 grey levels on a 0..255 scale, both of one size, width and height each in
// 32..2048, every value finite. Flows: CV_32FC2 of that size; forward(p) is the displacement from
// pixel p of the first image to its match in the second, backward the same from the second.
//
// DenseFlowPairCache is a byte-budgeted least-recently-used store of flow pairs under an exact
// key. Every operation holds the cache's one mutex for its whole body, so any thread may call.
// Stored flows are deep copies; a hit shares them, and callers treat shared flows as read-only.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "core/status.h"
#include "detail/dense_flow_scope.h"
#include "imaging/matrix3.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// Releases both outputs, then fills them only on success. Failures: code 1 "Flow cancelled"
// (before the work or between its steps; not recorded), code 7 "Invalid dense flow inputs", code
// 11 "Nonfinite dense flow" or with OpenCV's text.
Status EstimateDenseFlowPair(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                             const CancelCallback& cancel);

// Ordered as a tuple in field order: strings by bytes, numbers by value. A key whose transform
// holds a NaN has no place in that order: it is never stored and never found.
struct DenseFlowPairKey {
  std::string first_identity;   // must not be empty to be stored
  std::string second_identity;  // must not be empty to be stored
  Matrix3 transform{};
  std::int32_t crop_size = 0;
  std::int32_t caller_flag = 0;
  std::int32_t format = 1;  // always 1
  DenseFlowBackend backend = DenseFlowBackend::kCpu;
  std::int32_t device = 0;

  friend bool operator<(const DenseFlowPairKey& a, const DenseFlowPairKey& b);
};

struct DenseFlowPairValue {
  cv::Mat forward;
  cv::Mat backward;
};

class DenseFlowPairCache {
 public:
  explicit DenseFlowPairCache(std::uint64_t budget_bytes);
  ~DenseFlowPairCache();
  DenseFlowPairCache(const DenseFlowPairCache&) = delete;
  DenseFlowPairCache& operator=(const DenseFlowPairCache&) = delete;

  // On a hit the entry becomes the most recently used and value shares its two flows.
  bool Lookup(const DenseFlowPairKey& key, DenseFlowPairValue& value);
  // Stores deep copies under the key as the most recently used entry, then drops least recently
  // used entries until the bytes fit the budget. False, changing nothing, when a flow is empty, an
  // identity is empty, the transform holds a NaN, the pair alone exceeds the budget, the key is
  // already present (an entry is never replaced) or memory runs out.
  bool Publish(const DenseFlowPairKey& key, const cv::Mat& forward, const cv::Mat& backward);
  // Drops every entry; the budget stays.
  void Clear();
  std::uint64_t Bytes() const;
  std::size_t Count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 96 MiB: 24 pairs of 512 x 512 flows.
inline constexpr std::uint64_t kProcessDenseFlowPairBudget = 100663296;

// The process-wide cache with kProcessDenseFlowPairBudget, created on first use and never
// destroyed, so a purge after exit has destroyed the statics still finds it; the renderer's purge
// clears it.
DenseFlowPairCache& ProcessDenseFlowPairCache();

}  // namespace quorbelix
