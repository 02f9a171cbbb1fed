#pragma once
// The keyframe motion fit: turns the raw dense flow between the current footage crop and a
// keyframe's footage crop into a trustworthy motion field. A parametric face motion (affine, or
// affine plus a depth-driven parallax term) is fitted by iteratively reweighted least squares
// on a 256 x 256 grid; a smooth, robustly filtered and hole-filled residual, at most 4 pixels
// long, is added back; and a per-pixel trust map is derived from the flow's confidence.
//
// Also the small image operations the keyframe code shares. All images are 512 x 512; a
// two-channel image holds (x, y) displacements: the current crop's point p corresponds to
// p + flow(p). Outputs are assigned only on success; row loops run through OpenCV's parallel row
// loop unless `serial` is set, and a serial run gives the same bits as a parallel one.

#include <opencv2/core/mat.hpp>

#include "core/status.h"
#include "imaging/stripe_filters.h"
#include "temporal/face_depth.h"
#include "temporal/keyframe_options.h"

namespace quorbelix {

// Written only on success. Jacobians are per pixel (model coefficient / 255.5).
struct KeyframeMotionDiagnostics {
  double jacobian_xx = 0.0;
  double jacobian_xy = 0.0;
  double jacobian_yx = 0.0;
  double jacobian_yy = 0.0;
  double translation_x = 0.0;  // model flow at the crop centre, pixels
  double translation_y = 0.0;
  double fit_weight = 0.0;        // total sample weight of the last fit pass
  double fit_confidence = 0.0;    // smoothstep((fit_weight - 2000) / 4000)
  double fit_residual_rms = 0.0;  // base-weighted rms of flow - model
  double correction_rms = 0.0;    // base-weighted rms of the added residual
  double support_mean = 0.0;      // mean residual gate, weighted by the support map when given
  double depth_coefficient_x = 0.0;
  double depth_coefficient_y = 0.0;
  double depth_reliability = 0.0;
  double depth_regularization = 0.0;  // lambda x fit_weight of the last depth fit
};

// flow CV_32FC2, finite; confidence CV_32FC1, finite, within [-0.0001, 1.0001]; support empty
// or like the confidence. regularized CV_32FC2 and trust CV_32FC1 in [0, 1]. The depth is used
// when given with a reliability above 0 and a non-empty field. Raises the calling thread's
// stabilizer scratch peak. 7 "Invalid keyframe motion inputs.", 7 "Invalid keyframe motion
// depth.", 8 "Too little trusted face motion for a keyframe fit.", 8 "Keyframe motion fit is
// degenerate.", 11 "Keyframe motion model is not finite.".
Status RegularizeKeyframeFlow(const cv::Mat& flow, const cv::Mat& confidence, const cv::Mat& support,
                              cv::Mat& regularized, cv::Mat& trust, KeyframeMotionDiagnostics* diagnostics,
                              const KeyframeExecutionOptions& options, const FaceDepth* depth);

// Minimum at least -0.0001 and maximum at most 1.0001.
bool UnitRange(const cv::Mat& image);

// A copy clamped to [0, 1].
cv::Mat ClampUnit(const cv::Mat& image);

}  // namespace quorbelix
