#pragma once
// Per-feature reference maps for following the photographed eyes and mouth through a clip: for
// each feature a pixel policy selects, a 512 x 512 CV_32FC2 map from a crop pixel to the source
// position it samples, and the CV_32F support (0..1) where that map applies. A feature that is
// unreliable (region reliability below 0.5) or cannot be fitted keeps both images empty; that is
// not an error. Callable from any thread concurrently on different inputs.

#include <array>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

struct UhdCoherentFeatureWarp {
  std::array<cv::Mat, 3> reference_maps;  // region index order; empty when not produced
  std::array<cv::Mat, 3> supports;        // empty exactly when the matching map is empty
};

// out is reset first and stays reset on failure. Code 7 for an invalid policy or an unmeasurable
// source feature; code 1 "UHD feature visibility cancelled." when cancelled.
Status BuildUhdFeatureReferenceMaps(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                    UhdCoherentFeatureWarp& out, const CancelCallback& cancel);

}  // namespace quorbelix
