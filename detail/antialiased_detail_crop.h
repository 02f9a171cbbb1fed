#pragma once
// The one way the detail stages read footage at a chosen resolution: a square crop of side
// 64..2048 cut out of a float RGB frame through a face crop transform, prefiltered so that a
// crop smaller than its footprint in the frame does not alias.
//
// Only a window of the frame around the crop's footprint (padded by the prefilter radius and one
// pixel) is blurred and resampled, never the whole frame; the reduction is limited to 64 frame
// pixels per crop pixel, so the work is bounded by the crop's footprint.
//
// Stateless: the frame is only read and the output is the caller's, so concurrent calls with
// different outputs do not interfere. The resampler and OpenCV's filters may use their parallel
// row loops.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "imaging/task_group.h"

namespace quorbelix {

enum class DetailCropBorder : std::int32_t {
  kConstant = 0,   // outside the frame the crop is black
  kReplicate = 1,  // the frame's edge pixels are repeated
};

enum class DetailCropKernel : std::int32_t {
  kBilinear = 0,    // bilinear perspective warp; any value other than 1 behaves like this
  kPhotograph = 1,  // the photograph-shaped cubic resampler
};

// Where a prefiltered bilinear crop takes the plane it blurs its window into, and gives it back once
// the crop is made, so that the blur writes into pages already mapped rather than into tens of
// megabytes of fresh ones: `take` answers a continuous CV_32FC1 block of at least the floats asked
// for (whatever values its last user left there: the blur writes every one), `give` takes the
// block back. Both may be called from any thread.
struct DetailCropWindowScratch {
  std::function<cv::Mat(std::size_t floats)> take;
  std::function<void(cv::Mat&& block)> give;
};

// Writes a side x side CV_32FC3 crop through crop.forward (frame to crop pixels, crop.crop_size
// the side it maps to). The output is released at entry and filled only on success. Failures
// (code 7): "Invalid antialiased detail crop" (frame, side outside 64..2048, crop size or
// footprint), "Unbounded detail crop reduction" (more than 64 frame pixels per output pixel),
// "Singular detail crop transform", "Unbounded detail crop transform" (a corner maps through the
// horizon), "Unbounded detail crop coordinates", "Nonfinite detail crop"; code 11 "Detail crop
// allocation failed" or OpenCV's text. A footprint wholly outside the frame gives zeros with the
// constant border and the repeated edge with the replicated one. With `release`, the filtered
// window (as large as the crop's footprint in the frame) is freed on a task of that group; with
// `scratch`, the bilinear kernel's filtered window is a block it lends instead, given back before
// the call returns (the crop is the same, byte for byte). With `allocator`, the crop of a window
// that is not empty is made by it.
Status SampleAntialiasedDetailCrop(const FloatRgbFrame& frame, const CropTransform& crop, int side,
                                   cv::Mat& out, DetailCropBorder border, DetailCropKernel kernel,
                                   TaskGroup* release = nullptr,
                                   const DetailCropWindowScratch* scratch = nullptr,
                                   cv::MatAllocator* allocator = nullptr);

}  // namespace quorbelix
