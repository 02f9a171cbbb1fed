#pragma once
// Internal to the dense-flow operations (dense_flow_pair.cpp, refined_detail_flow.cpp): the two
// Farneback parameter sets, the CPU pair of flows, and the one way every flow call uses the GPU
// accelerator: one lease per call, the whole call repeated once on the CPU when the GPU attempt
// ends with a code of 2 or more, and one result recorded in the thread's dense-flow scope.

#include <functional>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/gpu/dense_flow_accelerator.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// cv::calcOpticalFlowFarneback's parameters.
struct FarnebackSettings {
  double pyramid_scale;
  int levels;
  int window;
  int iterations;
  int poly_n;
  double poly_sigma;
  int flags;
};

// The plain flow: pyramid 0.5 x 4, window 31, Gaussian window.
inline constexpr FarnebackSettings kCoarseFarneback = {0.5, 4, 31, 5, 7, 1.5, 256};
// The seeded refinement: window 15, starting from the flows the outputs hold on entry.
inline constexpr FarnebackSettings kRefineFarneback = {0.5, 4, 15, 5, 7, 1.5, 260};

// Forward flow from prev to next, then the backward flow from next to prev, with the same
// settings; the callback is asked between the two (answering `cancelled`). With the refine set the
// two flows hold their seeds on entry. OpenCV's exceptions propagate.
Status FarnebackPairCpu(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                        const FarnebackSettings& settings, const CancelCallback& cancel,
                        const Status& cancelled);

// One flow call on a width x height job. Asks the accelerator for a lease as the calling thread's
// scope allows, answers `cancelled` when the callback is set after that, and runs body with the
// lease (or null for the CPU). A GPU attempt ending with a code of 2 or more is counted as a
// transient fallback, its message becomes the reason, the accelerator's idle devices are
// released and, unless cancelled now, body runs once more on the CPU. Unless the final code is 1,
// one result is recorded: the backend that produced it, the lease's scratch size, the time from
// the request and the reason. Exceptions from body propagate after the lease is returned; the
// bodies catch what OpenCV and the devices throw.
Status RunDenseFlow(int width, int height, const CancelCallback& cancel, const Status& cancelled,
                    const std::function<Status(AcceleratedDenseFlow* lease)>& body);

}  // namespace quorbelix
