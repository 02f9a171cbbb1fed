#pragma once
// Carrying up to four keyframes' results into the current 512 x 512 crop and blending them: the
// generated faces, the per-pixel amount of keyframe influence, displacement fields and edit
// flows (turned into current-crop pixels through each map's local Jacobian), and the
// restriction of a result to the stabilized region.
//
// A sample takes part at a pixel when its map position lies within [0, 511] on both axes; its
// factor there is weight x the mask clamped to [0, 1] (the weight alone without a mask) and it
// counts when that is above 0. Weights must sum to at most 1.000001. Samples only refer to the
// caller's images; nothing is kept. Rows run through the shared row loop unless `serial`
// is set.

#include <opencv2/core/mat.hpp>
#include <span>

#include "core/status.h"
#include "temporal/keyframe_options.h"

namespace quorbelix {

struct KeyframeSample {
  const cv::Mat* generation = nullptr;  // the keyframe's image in its own crop
  cv::Mat map;                          // CV_32FC2: current crop -> keyframe crop positions
  cv::Mat mask;                         // CV_32FC1 or empty (1)
  double weight = 0.0;                  // finite, >= 0
};

struct KeyframeEditFlowSample {
  const cv::Mat* first = nullptr;  // CV_32FC2 displacement fields of the keyframe's edit
  const cv::Mat* second = nullptr;
  cv::Mat map;
  cv::Mat mask;
  double weight = 0.0;
};

struct KeyframeDisplacementSample {
  const cv::Mat* displacement = nullptr;  // CV_32FC2, in keyframe-crop pixels
  cv::Mat map;
  cv::Mat mask;
  double weight = 0.0;
};

// base: the frame's own result, CV_32F with 1..4 channels, 512 x 512; amount in [0, 1]. Where
// samples take part the base moves min(G, 1) x amount of the way to their weighted mean. out is
// untouched on failure. 7 "Invalid keyframe interpolation inputs.", 7 "Invalid keyframe
// sample.", 7 "Keyframe weights must sum to at most one.", 11 "Keyframe interpolation is not
// finite.", or a resampling failure unchanged.
Status InterpolateKeyframeGenerations(std::span<const KeyframeSample> samples, const cv::Mat& base,
                                      double amount, cv::Mat& out, const KeyframeExecutionOptions& options);

// min(G, 1) x amount per pixel (CV_32FC1), 0 where no sample takes part. 7 "Invalid keyframe
// amount inputs.", 7 "Invalid keyframe sample.", 7 "Keyframe weights must sum to at most one.".
Status KeyframeGenerationAmount(std::span<const KeyframeSample> samples, double amount, cv::Mat& out,
                                const KeyframeExecutionOptions& options);

// The factor-weighted mean of the warped displacements in current-crop pixels (CV_32FC2) and
// min(S, 1) x amount (CV_32FC1); a sample whose map folds or degenerates at a pixel is left out
// there. 7 "Invalid keyframe displacement inputs.", 7 "Invalid keyframe displacement sample.",
// 7 "Keyframe weights must sum to at most one.", 11 "Keyframe displacement is not finite.".
Status InterpolateKeyframeDisplacement(std::span<const KeyframeDisplacementSample> samples, double amount,
                                       cv::Mat& displacement, cv::Mat& weight,
                                       const KeyframeExecutionOptions& options);

// Both edit flows through InterpolateKeyframeDisplacement; the weight is the first run's.
// 7 "Invalid keyframe edit flow inputs.", 7 "Invalid keyframe edit flow sample.".
Status InterpolateKeyframeEditFlow(std::span<const KeyframeEditFlowSample> samples, double amount,
                                   cv::Mat& first, cv::Mat& second, cv::Mat& weight);

// out = a + m x (b - a), m the clamped region mask (CV_32FC1 512 x 512 in [-0.0001, 1.0001]),
// area-averaged to a's size. a: CV_32F with 1..4 channels, square, at most 512 wide; b like a.
// out untouched on failure: 7 "Invalid keyframe region inputs.".
Status ApplyKeyframeRegion(const cv::Mat& a, const cv::Mat& b, const cv::Mat& region, cv::Mat& out);

}  // namespace quorbelix
