#pragma once
// Three 512 x 512 single-channel float maps (values 0..1) built from the eye and mouth geometry
// of a frame, in crop pixels:
// - the feature envelope: where the edit changed the eyes and mouth, feathered;
// - the generated-detail limit: how much generated detail may stay around the mouth (1 away from
//   it and inside the edited opening, 0 over the lips);
// - the source-only support: where the eye and mouth pixels come from the photograph alone.
// Failures: code 7 "Invalid UHD feature geometry or field." for an invalid policy, width, image
// or an unmeasurable source feature; code 1 "UHD feature visibility cancelled." when the callback
// fires. Pure; callable from any thread concurrently on different inputs.

#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

namespace uhd {
struct RegionShapes;
}  // namespace uhd

// neutral and edited are the 512 x 512 RGB float decodes. out is written only on success.
// shapes, when given, keeps what the geometry alone gives for a later call on the same geometry
// (uhd_feature_regions.h); the envelope is the same with or without it.
Status BuildUhdFeatureEnvelope(const UhdFeatureGeometry& geometry, const cv::Mat& neutral,
                               const cv::Mat& edited, cv::Mat& out, const CancelCallback& cancel,
                               uhd::RegionShapes* shapes = nullptr);

// out is released first and written on success.
Status BuildUhdGeneratedDetailLimit(const UhdFeatureGeometry& geometry, cv::Mat& out);

// mouth_edge_width: 0.5..8 px, the soft edge of the mouth interior. out is released first and
// stays empty when no feature is source-only (mouth 2, eyes 0).
Status BuildUhdSourceOnlySupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                 cv::Mat& out, const CancelCallback& cancel, double mouth_edge_width);

}  // namespace quorbelix
