#pragma once
// The reference fit of the source-only feature warps: a displacement map (CV_32FC2, output pixel
// p samples the source photograph at p + map(p)) that carries one source feature onto its moved
// geometry, the source landmarks moved by the edit. Runs on the caller's thread.

#include <opencv2/core.hpp>

#include "detail/features/uhd_feature_regions.h"

namespace quorbelix::uhd {

// Fits region index's map inside rect (which must lie inside the crop); out is a copy of base
// elsewhere. Eyes follow an affine pose fitted to base around them (written to pose when given;
// zeros when there is none) and a spline through their contour landmarks; the mouth uses a
// spline through its lip landmarks, blended with a two-pass lip model as the edit opens it
// beyond the photograph, or the automatic mouth map when use_automatic_mouth is set. False when
// a required landmark leaves the crop or strays too far from the pose, the mouth corners are
// less than 4 px apart, a solve fails, or on cancellation; out is then not to be used.
bool FitFeatureReference(const UhdFeatureGeometry& geometry, int index, const Region& region,
                         const cv::Rect& rect, const cv::Mat& base, cv::Mat& out,
                         const CancelCallback& cancel, bool use_automatic_mouth, cv::Matx23d* pose);

}  // namespace quorbelix::uhd
