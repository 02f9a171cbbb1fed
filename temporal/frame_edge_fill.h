#pragma once
// Turning a resolved edge-fill reference into pixels: the colour gain that matches the
// reference to the current frame where both show the face near the border, the immutable plan
// with its 64-bit identity, and the sampler that cuts a square crop out of the current frame and
// fills the part outside the frame from the replicated border and the gain-corrected reference.
//
// Images are CV_32FC3 frames; the current frame and the reference must match in size and type
// for a gain or a fill. Plans are immutable and shared read-only across stages and threads.

#include <array>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <span>

#include "imaging/pixel_views.h"
#include "temporal/edge_fill_reference.h"
#include "temporal/frame_edge_fill_plan.h"

namespace quorbelix {

// Per-channel gains in [0.8, 1.25] from the face's hull pixels in the border strips it comes
// near (a tenth of the face width wide); (1, 1, 1) when there is nothing to measure or 200
// counted pixels or fewer. `transform` maps reference pixels to current pixels; the landmarks
// are the current face's.
std::array<float, 3> MeasureEdgeFillGain(const cv::Mat& current, const cv::Mat& reference,
                                         const std::array<double, 9>& transform,
                                         std::span<const Point2d> landmarks);

// A plan from a valid reference and its gains, or null. Its identity hashes the reference
// identity, the transform, the gains and the strength, so equal content gives equal plans.
std::shared_ptr<const FrameEdgeFillPlan> MakeFrameEdgeFillPlan(const EdgeFillReference& reference,
                                                               const std::array<float, 3>& gains);

// A size x size crop of `frame` through frame_to_crop (3 x 3, any depth; frame pixels to crop
// pixels), bilinear with black outside the frame. When a crop corner leaves the frame and the
// plan has strength, crop pixels outside the frame blend the replicated border (at the edge)
// into the gain-corrected reference (24 pixels out and beyond), faded in over 3 pixels from the
// reference frame's own border. `out` is empty for an empty frame, a matrix that is not 3 x 3
// or a size below 1.
void SampleFrameEdgeFilledCrop(const cv::Mat& frame, const cv::Mat& reference, const FrameEdgeFillPlan& plan,
                               const cv::Mat& frame_to_crop, int size, cv::Mat& out);

}  // namespace quorbelix
