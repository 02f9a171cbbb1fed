#pragma once
// A frame's two 512 x 512 crops in the common crop frame of reference, and how the attempt samples
// the first of them through the frame-edge fill.
//
// Threading: plain records; the sampler runs on the attempt's render worker thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "imaging/matrix3.h"
#include "temporal/frame_edge_fill_plan.h"

namespace quorbelix::native {

using EdgeFillPlanPtr = std::shared_ptr<const FrameEdgeFillPlan>;

// The frame's 512 crop sampled through the frame-edge fill and its antialiased 512 detail crop
// (empty unless sampled for feature detail).
struct CanonicalCrops {
  cv::Mat crop;
  cv::Mat detail_crop;
};

// A frame's crops as the canonical crop sampling left them for the enhanced-detail references:
// the crops, the frame's size, whether the frame was available and the status of obtaining it.
struct AnchorCrops {
  CanonicalCrops crops;
  std::int32_t frame_width = 0;
  std::int32_t frame_height = 0;
  bool available = false;
  Status status;
};

// The frame-edge fill plan of an offset in the attempt's table; null without an entry.
inline EdgeFillPlanPtr PlanForOffset(const std::map<std::int32_t, EdgeFillPlanPtr>& plans,
                                     std::int32_t offset) {
  const auto found = plans.find(offset);
  return found == plans.end() ? nullptr : found->second;
}

// A size x size face crop of a float RGB frame through the frame-to-crop matrix, filled beyond
// the frame edge from the plan's reference when there is a plan (may be null): the attempt binds
// its SampleEdgeFilledFaceCrop.
using EdgeFilledCropSampler =
    std::function<void(const cv::Mat& frame, const Matrix3& frame_to_crop, std::int32_t size,
                       const EdgeFillPlanPtr& plan, cv::Mat& out)>;

}  // namespace quorbelix::native
