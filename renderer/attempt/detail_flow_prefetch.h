#pragma once
// Refined detail flows measured ahead, on tasks of their own (detail/dense_flow_tasks.h), while
// the render goes on with the steps before the one that needs them: the keyframes' motion steps
// while the keyframes are prepared in turn, the current frame's edit motion while the detail
// neighbours are walked. The step that needs a flow takes the one measured from the same two
// images (compared by content), or measures it itself when none was; the flow is the same either
// way, so only the time changes.
//
// Threading: Start and Take on one thread (the render worker's); the estimator and the
// cancellation callback must be safe on any thread.

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "core/status.h"
#include "detail/dense_flow_tasks.h"
#include "imaging/row_blocks.h"

namespace quorbelix::native {

// EstimateRefinedDetailFlow's call (from, to, forward, backward, cancel), for tests to replace.
using DetailFlowEstimator = std::function<Status(const cv::Mat& from, const cv::Mat& to, cv::Mat& forward,
                                                 cv::Mat& backward, const CancelCallback& cancel)>;

// Whether two images hold the same pixels: the same size, type and values.
bool SameImage(const cv::Mat& a, const cv::Mat& b);

class DetailFlowPrefetch {
 public:
  DetailFlowPrefetch() = default;
  ~DetailFlowPrefetch() = default;  // joins every measurement
  DetailFlowPrefetch(const DetailFlowPrefetch&) = delete;
  DetailFlowPrefetch& operator=(const DetailFlowPrefetch&) = delete;

  // Starts the flow from `from` to `to` with `estimate` (empty: EstimateRefinedDetailFlow) and
  // `cancel`, unless one from the same two images was started already. The images must not
  // change until the measurements are joined.
  void Start(const cv::Mat& from, const cv::Mat& to, const DetailFlowEstimator& estimate,
             const CancelCallback& cancel);
  // The flow measured from these two images, as copies (every measurement is joined first, on
  // this thread); false when none was started for them. A measurement that threw comes back as
  // its failure.
  bool Take(const cv::Mat& from, const cv::Mat& to, Status& status, cv::Mat& forward, cv::Mat& backward);
  std::size_t started() const { return entries_.size(); }

 private:
  struct Entry {
    cv::Mat from;
    cv::Mat to;
    Status status;
    cv::Mat forward;
    cv::Mat backward;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
  bool joined_ = false;
  DenseFlowTaskGroup tasks_;  // last: joined before the entries go
};

}  // namespace quorbelix::native
