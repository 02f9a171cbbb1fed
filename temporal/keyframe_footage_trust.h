#pragma once
// Where the current footage and the motion-compensated keyframe footage agree in their local
// structure. Per pixel, the locally averaged squared difference of the two images' gradients is
// compared with their local gradient energy: trust = exp(-sharpness x difference / (floor +
// energy)), 1 where the gradients match, falling with their relative difference independent of
// contrast, and 0 where the flow leads outside the second image.
//
// Stateless; rows run through the shared row loop unless `serial` is set.

#include <opencv2/core/mat.hpp>

#include "core/status.h"
#include "temporal/keyframe_options.h"

namespace quorbelix {

struct KeyframeFootageTrustParameters {
  double presmooth_sigma = 1.5;  // finite, >= 0; 0 skips the pre-blur
  double window_sigma = 8.0;     // finite, > 0
  double energy_floor = 1e-4;    // finite, > 0
  double sharpness = 10.0;       // finite, >= 0
};

// first and second: CV_32FC1 or CV_32FC3 (the same), 512 x 512, finite. flow: empty or CV_32FC2
// 512 x 512, finite; p of the first image corresponds to p + flow(p) in the second. trust:
// CV_32FC1, assigned only on success; mean (may be null): 0 at entry, the mean trust on
// success. 7 "Invalid keyframe footage trust inputs.", 11 "Keyframe footage trust is not
// finite.".
Status KeyframeFootageTrust(const cv::Mat& first, const cv::Mat& second, const cv::Mat& flow, cv::Mat& trust,
                            double* mean, const KeyframeFootageTrustParameters& parameters,
                            const KeyframeExecutionOptions& options);

}  // namespace quorbelix
