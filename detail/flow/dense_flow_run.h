#pragma once
// Internal to the dense-flow operations (dense_flow_pair.cpp, refined_detail_flow.cpp): the CPU
// pair of flows (with the Farneback parameter sets of farneback_cpu.h), and the one way every flow call uses
// the GPU accelerator: one lease per call, the whole call repeated once on the CPU when the GPU attempt ends
// with a code of 2 or more, and one result recorded in the thread's dense-flow scope.

#include <functional>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/flow/farneback_cpu.h"
#include "detail/gpu/dense_flow_accelerator.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// Forward flow from prev to next and the backward flow from next to prev, with the same settings,
// computed together on every core (farneback_cpu.h); the callback is polled between stages
// (answering `cancelled`). With the refine set the two flows hold their seeds on entry. OpenCV's
// exceptions propagate.
Status FarnebackPairCpu(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                        const FarnebackSettings& settings, const CancelCallback& cancel,
                        const Status& cancelled);
// The same from the two images' expansions made beforehand (farneback_cpu.h), the outputs made
// with `output_allocator` when one is given.
Status FarnebackPairCpu(const FarnebackExpansion& prev, const FarnebackExpansion& next, cv::Mat& forward,
                        cv::Mat& backward, const FarnebackSettings& settings, const CancelCallback& cancel,
                        const Status& cancelled, cv::MatAllocator* output_allocator = nullptr);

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
